#pragma once

#include "app/router.h"
#include "core/state/registry.h"
#include "core/ui/app_scope.h"

#include <QObject>
#include <QPointer>

class QQmlEngine;
class QJSEngine;

namespace tarnvale {

class AuthNotifier;

// What QML reaches as the singleton `App`: the router, the notices and the registry scope
// that view models read their holders from.
class AppContext : public AppScope {
    Q_OBJECT
    Q_PROPERTY(tarnvale::Router *router READ router CONSTANT)
    Q_PROPERTY(tarnvale::Notices *notices READ notices CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    // The developer option that replaces the real tunnel with one that carries no traffic.
    Q_PROPERTY(bool simulatedTunnel READ simulatedTunnel CONSTANT)
public:
    explicit AppContext(state::Registry &registry, QObject *parent = nullptr);
    ~AppContext() override;

    [[nodiscard]] Router *router() const { return m_router; }
    [[nodiscard]] QString title() const { return QStringLiteral("VPN Client"); }
    [[nodiscard]] bool simulatedTunnel() const;

    void go(const QString &path) override { m_router->go(path); }
    void push(const QString &path) override { m_router->push(path); }
    void pop() override { m_router->pop(); }
    void leave(const QString &path) override { m_router->leave(path); }
    void pushFrom(const QString &page, const QString &path) override { m_router->pushFrom(page, path); }

    // The newest live context.
    static AppContext *current();
    // Makes `App` available to QML (once per process).
    static void registerQmlSingleton();

private:
    state::Subscription m_authWatch;
    Router *m_router;
};

} // namespace tarnvale
