/*
 * Builds each listed QML file in an engine of its own, gives it a size, runs the pending events
 * and fails if a warning was captured. One registry and one context serve the whole loop, while
 * the trap, engine, component and object are made anew per file, so a failure names the file being
 * built.
 */
#include "app/app_context.h"
#include "support/auth_scope.h"
#include "support/warning_trap.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>

#include <gtest/gtest.h>

using namespace tarnvale;
using tarnvale::testing::AuthScope;
using tarnvale::testing::WarningTrap;


// Every screen and shared control loads and instantiates without a single warning.
TEST(QmlLoad, EveryScreenLoadsWithoutWarnings) {
    AuthScope scope;
    AppContext context(scope.registry);
    // Done before the first engine exists, so that the singleton is known when the files are
    // compiled.
    AppContext::registerQmlSingleton();
    const QStringList files = {
        "app/MainShell.qml",
        "widgets/common/PlaceholderScreen.qml",
        "widgets/common/AppTextField.qml",
        "widgets/common/PrimaryButton.qml",
        "features/auth/screens/LoginScreen.qml",
        "features/auth/screens/RegisterScreen.qml",
        "features/auth/screens/PolicyScreen.qml",
        "features/auth/screens/OnboardingTutorial.qml",
        "features/auth/screens/AuthErrorBanner.qml",
        "features/devices/screens/DevicesScreen.qml",
        "features/vpn/screens/HomeScreen.qml",
        "features/vpn/screens/DevicePickerSheet.qml",
        "features/billing/screens/BillingScreen.qml",
        "features/profile/screens/ProfileScreen.qml",
    };
    for (const QString &file : files) {
        WarningTrap trap;
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Tarnvale/") + file));
        // A qrc file loads synchronously, so the component is ready or failed by now. A failure
        // here ends the whole test; a warning further down still lets the remaining files run.
        ASSERT_EQ(component.status(), QQmlComponent::Ready) << file.toStdString() << ": " << component.errorString().toStdString();
        std::unique_ptr<QObject> object(component.create());
        ASSERT_TRUE(object) << file.toStdString() << ": " << component.errorString().toStdString();
        if (auto *item = qobject_cast<QQuickItem *>(object.get())) {
            item->setSize(QSizeF(1000, 700));
        }
        QCoreApplication::processEvents();
        EXPECT_TRUE(WarningTrap::captured().isEmpty()) << file.toStdString() << ":\n"
                                                     << WarningTrap::captured().join('\n').toStdString();
    }
}
