/*
 * Connects a file sync screen to the registry. Both constructors lead to attach(), which listens
 * to two providers and queues a first reading on the event loop. From then on follow() keeps one
 * connection to the current notifier and passes its changes to syncStateChanged(), while device
 * changes go to localDeviceChanged(). Without a registry notifier() returns null, so derived
 * screens must check it before use; without notices or an app scope the notice and navigation
 * calls do nothing.
 */
#include "features/filesync/screens/filesync_view_base.h"

#include "core/logging/categories.h"
#include "core/ui/app_scope.h"
#include "features/devices/providers/devices_notifier.h"

#include <QTimer>

namespace tarnvale {

bool FileSyncViewBase::isDesktop(const QString &platform) {
    return platform == QStringLiteral("windows") || platform == QStringLiteral("linux") || platform == QStringLiteral("macos");
}

FileSyncViewBase::FileSyncViewBase(QObject *parent) : QObject(parent) {
    if (AppScope *scope = AppScope::current()) {
        attach(&scope->registry(), scope->notices());
    } else {
        qCWarning(lcFileSync) << "file sync screen created without an app scope";
    }
}

FileSyncViewBase::FileSyncViewBase(state::Registry &registry, Notices *notices, QObject *parent) : QObject(parent) {
    attach(&registry, notices);
}

void FileSyncViewBase::attach(state::Registry *registry, Notices *notices) {
    m_registry = registry;
    m_notices = notices;
    try {
        m_rebuilt = registry->listen(fileSyncProvider, [this] { follow(); });
        m_localWatch = registry->listen(localDeviceProvider, [this] {
            // The provider's value is itself an optional device, so there are two layers to
            // flatten. When no value is available here the cached device is cleared, whereas the
            // first reading below leaves it as it is.
            const auto local = m_registry ? m_registry->read(localDeviceProvider).valueOrNone() : std::nullopt;
            std::optional<Device> device = local ? *local : std::nullopt;
            if (device != m_localDevice) {
                m_localDevice = std::move(device);
                localDeviceChanged();
            }
        });
    } catch (const std::exception &e) {
        qCWarning(lcFileSync) << "file sync state unavailable:" << e.what();
    }
    // Derived screens are complete only after their constructor: the first reading waits.
    QTimer::singleShot(0, this, [this] {
        follow();
        if (m_registry) {
            // The listener may have stored the device before this runs; comparing first avoids a
            // second localDeviceChanged() for the same device.
            const auto local = m_registry->read(localDeviceProvider).valueOrNone();
            if (local && *local != m_localDevice) {
                m_localDevice = *local;
                localDeviceChanged();
            }
        }
    });
}

std::shared_ptr<FileSyncNotifier> FileSyncViewBase::notifier() const {
    return m_registry ? m_registry->read(fileSyncProvider) : nullptr;
}

void FileSyncViewBase::follow() {
    const std::shared_ptr<FileSyncNotifier> current = notifier();
    // The connection is moved only when the notifier object differs, so repeated calls never stack
    // connections and one state change gives one syncStateChanged().
    if (current.get() != m_followed.data()) {
        disconnect(m_followConnection);
        m_followed = current.get();
        if (current) {
            m_followConnection = connect(current.get(), &FileSyncNotifier::stateChanged, this, [this] { syncStateChanged(); });
        }
    }
    syncStateChanged();
}

void FileSyncViewBase::notify(const QString &message, bool isError, int durationMs) const {
    if (m_notices) {
        m_notices->show(message, isError, durationMs);
    }
}

void FileSyncViewBase::notifyTinted(const QString &message, const QString &tint, int durationMs) const {
    if (m_notices) {
        m_notices->showTinted(message, tint, durationMs);
    }
}

void FileSyncViewBase::pushFrom(const QString &page, const QString &path) const {
    if (AppScope *scope = AppScope::current()) {
        scope->pushFrom(page, path);
    }
}

void FileSyncViewBase::leave(const QString &page) const {
    if (AppScope *scope = AppScope::current()) {
        scope->leave(page);
    }
}

} // namespace tarnvale
