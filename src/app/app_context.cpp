/*
 * Ties the router to the registry's auth notifier and offers both to QML through the singleton
 * App. The constructor reads the notifier once, then listens so that a replaced one reaches the
 * router too. App resolves to current() when the engine asks for it.
 */
#include "app/app_context.h"

#include "features/auth/providers/auth_notifier.h"
#include "services/vpn/vpn_service_provider.h"

#include <QJSEngine>
#include <QQmlEngine>

namespace tarnvale {

AppContext::AppContext(state::Registry &registry, QObject *parent)
    : AppScope(registry, parent), m_router(new Router(registry.read(authProvider).get(), this)) {
    m_authWatch = registry.listen(authProvider, [this] { m_router->setAuth(this->registry().read(authProvider).get()); });
}

AppContext::~AppContext() = default;

bool AppContext::simulatedTunnel() const { return registry().read(tunnelChoiceProvider)->simulated; }

AppContext *AppContext::current() { return qobject_cast<AppContext *>(AppScope::current()); }

void AppContext::registerQmlSingleton() {
    static bool registered = false;
    if (registered) {
        return;
    }
    registered = true;
    qmlRegisterSingletonType<AppContext>("Tarnvale.App", 1, 0, "App", [](QQmlEngine *, QJSEngine *) -> QObject * {
        AppContext *context = AppContext::current();
        // The engine would otherwise own what this callback returns and delete it on shutdown,
        // while the context belongs to the C++ side.
        QJSEngine::setObjectOwnership(context, QJSEngine::CppOwnership);
        return context;
    });
    qmlRegisterUncreatableType<Router>("Tarnvale.App", 1, 0, "Router", QStringLiteral("reached through App.router"));
    qmlRegisterUncreatableType<Notices>("Tarnvale.App", 1, 0, "Notices", QStringLiteral("reached through App.notices"));
}

} // namespace tarnvale
