/*
 * Runs the GoogleTest suite inside a GUI application with the Material style and application names
 * of its own.
 */
#include <QGuiApplication>
#include <QQuickStyle>
#include <QStandardPaths>
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

Q_IMPORT_QML_PLUGIN(TarnvalePlugin)

// The screens need a GUI application; they render offscreen.
int main(int argc, char **argv) {
    // A platform chosen in the environment wins. This must precede the application object, which
    // reads the variable.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication::setOrganizationName(QStringLiteral("tarnvale-tests"));
    QGuiApplication::setApplicationName(QStringLiteral("tarnvale-tests"));
    QStandardPaths::setTestModeEnabled(true);
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
