#pragma once

#include "core/storage/key_value_store.h"

#include <QDBusConnection>
#include <QHash>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace tarnvale {

// Tells the user about repeated backup failures through the desktop's notification service,
// one notice per schedule that a newer one replaces. A desktop without the service only loses
// the notice (it is logged).
class SyncNotificationService {
public:
    // The session bus unless a test gives another connection. With `prefs`, the id the server gave
    // a schedule's notice is kept there, so a notice from another process (the next minute's
    // check, the app) replaces it too.
    explicit SyncNotificationService(std::optional<QDBusConnection> bus = std::nullopt, PrefsOpener prefs = {});

    QCoro::Task<> showFailure(QString targetName, QString message, QString scheduleId);

private:
    std::optional<QDBusConnection> m_bus; // opened on first use
    PrefsOpener m_prefs;
    // Our stable id of a schedule's notice → the id the notification server gave it.
    std::shared_ptr<QHash<int, uint>> m_shown = std::make_shared<QHash<int, uint>>();
};

} // namespace tarnvale
