#include <QGuiApplication>
#include <QQuickStyle>
#include <QStandardPaths>
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

Q_IMPORT_QML_PLUGIN(TarnvalePlugin)

// QML tests need a GUI application; they run on the offscreen platform unless told otherwise.
int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QGuiApplication::setOrganizationName(QStringLiteral("tarnvale-tests"));
    QGuiApplication::setApplicationName(QStringLiteral("tarnvale-tests"));
    QStandardPaths::setTestModeEnabled(true);
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
