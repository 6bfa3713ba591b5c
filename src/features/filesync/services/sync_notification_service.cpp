#include "features/filesync/services/sync_notification_service.h"

#include "core/logging/categories.h"
#include "features/filesync/services/sync_runtime_state.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QVariantMap>

#include <qcoro/qcorodbuspendingcall.h>

namespace tarnvale {

SyncNotificationService::SyncNotificationService(std::optional<QDBusConnection> bus) : m_bus(std::move(bus)) {}

QCoro::Task<> SyncNotificationService::showFailure(QString targetName, QString message, QString scheduleId) {
    if (!m_bus) {
        m_bus = QDBusConnection::sessionBus();
    }
    const SyncFailureNotice notice = SyncFailureNotice::of(targetName, message, scheduleId);
    auto shown = m_shown;
    if (!m_bus->isConnected()) {
        qCWarning(lcFileSync) << "no session bus for the failure notice of" << scheduleId;
        co_return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("tarnvale"));
    hints.insert(QStringLiteral("category"), QStringLiteral("transfer.error"));
    hints.insert(QStringLiteral("x-tarnvale-payload"), notice.payload);
    call << QStringLiteral("Tarnvale") << shown->value(notice.id, 0u) << QStringLiteral("tarnvale") << notice.title
         << notice.body << QStringList{QStringLiteral("default"), QStringLiteral("Open")} << hints << qint32(-1);
    QDBusPendingCall pending = m_bus->asyncCall(call);
    co_await pending;
    const QDBusPendingReply<uint> reply(pending);
    if (reply.isError()) {
        qCWarning(lcFileSync) << "the failure notice of" << scheduleId << "was not shown:" << reply.error().message();
        co_return;
    }
    shown->insert(notice.id, reply.value());
}

} // namespace tarnvale
