#pragma once

#include "app/notices.h"
#include "app/router.h"
#include "core/state/registry.h"

#include <QObject>
#include <QPointer>

class QQmlEngine;
class QJSEngine;

namespace tarnvale {

class AuthNotifier;

// What QML reaches as the singleton `App`: the router, the notices and the registry scope
// that view models read their holders from.
class AppContext : public QObject {
    Q_OBJECT
    Q_PROPERTY(tarnvale::Router *router READ router CONSTANT)
    Q_PROPERTY(tarnvale::Notices *notices READ notices CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
public:
    explicit AppContext(state::Registry &registry, QObject *parent = nullptr);
    ~AppContext() override;

    [[nodiscard]] state::Registry &registry() const { return *m_registry; }
    [[nodiscard]] Router *router() const { return m_router; }
    [[nodiscard]] Notices *notices() const { return m_notices; }
    [[nodiscard]] QString title() const { return QStringLiteral("VPN Client"); }

    // The context view models created from QML use; the newest live one.
    static AppContext *current();
    // Makes `App` available to QML (once per process).
    static void registerQmlSingleton();

private:
    QPointer<state::Registry> m_registry;
    state::Subscription m_authWatch;
    Router *m_router;
    Notices *m_notices;
};

} // namespace tarnvale
