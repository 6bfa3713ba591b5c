/*
 * Shows one desktop notice per failing schedule by calling Notify on the session bus, then
 * remembers the id the server answers with so that the next notice can take its place. The texts
 * and the stable id come from SyncFailureNotice::of; the server's id is kept in m_shown and, given
 * a store, under a key per schedule. Once the call is awaited, the coroutine uses only its own
 * copies and parameters, not members, so it no longer needs the service object.
 */
#include "features/filesync/services/sync_notification_service.h"

#include "core/logging/categories.h"
#include "features/filesync/services/sync_runtime_state.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QVariantMap>

#include <climits>

#include <qcoro/qcorodbuspendingcall.h>

namespace tarnvale {

namespace {
// SyncRuntimeState::removeSchedule spells out the same key to delete it, so the two strings must
// change together.
const QString noticeIdPrefix = QStringLiteral("sync_failure_notice_id_");
} // namespace

SyncNotificationService::SyncNotificationService(std::optional<QDBusConnection> bus, PrefsOpener prefs)
    : m_bus(std::move(bus)), m_prefs(std::move(prefs)) {}

QCoro::Task<> SyncNotificationService::showFailure(QString targetName, QString message, QString scheduleId) {
    if (!m_bus) {
        m_bus = QDBusConnection::sessionBus();
    }
    const SyncFailureNotice notice = SyncFailureNotice::of(targetName, message, scheduleId);
    auto shown = m_shown;
    const PrefsOpener prefs = m_prefs;
    uint replaces = shown->value(notice.id, 0U);
    if (prefs) {
        try {
            const std::shared_ptr<KeyValueStore> store = prefs();
            store->reload(); // another process may have shown one since
            // The kept id wins over the one from m_shown. Values outside 1 to UINT_MAX are
            // ignored: the cast would turn 4294967296 into 0, which asks for a new notice.
            if (const std::optional<qint64> kept = store->getInt(noticeIdPrefix + scheduleId);
                kept && *kept > 0 && *kept <= qint64(UINT_MAX)) {
                replaces = uint(*kept);
            }
        } catch (const std::exception &e) {
            qCInfo(lcFileSync) << "no kept notice id:" << e.what();
        }
    }
    if (!m_bus->isConnected()) {
        qCWarning(lcFileSync) << "no session bus for the failure notice of" << scheduleId;
        co_return;
    }
    // Notify takes its arguments by exact D-Bus type and order, hence the uint for the replaced id
    // and the qint32 for the timeout, where -1 leaves the duration to the server.
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("tarnvale"));
    hints.insert(QStringLiteral("category"), QStringLiteral("transfer.error"));
    hints.insert(QStringLiteral("x-tarnvale-payload"), notice.payload);
    // Notification servers read the body as markup: the agent's or the backend's message must not
    // become tags (an <img> would fetch an address of the sender's choosing).
    call << QStringLiteral("Tarnvale") << replaces << QStringLiteral("tarnvale") << notice.title
         << notice.body.toHtmlEscaped() << QStringList{QStringLiteral("default"), QStringLiteral("Open")} << hints << qint32(-1);
    QDBusPendingCall pending = m_bus->asyncCall(call);
    co_await pending;
    const QDBusPendingReply<uint> reply(pending);
    if (reply.isError()) {
        qCWarning(lcFileSync) << "the failure notice of" << scheduleId << "was not shown:" << reply.error().message();
        co_return;
    }
    shown->insert(notice.id, reply.value());
    if (prefs) {
        try {
            // A store failure here costs only the replacing across processes; m_shown already has
            // the id.
            prefs()->setInt(noticeIdPrefix + scheduleId, qint64(reply.value()));
        } catch (const std::exception &e) {
            qCInfo(lcFileSync) << "the notice id was not kept:" << e.what();
        }
    }
}

} // namespace tarnvale
