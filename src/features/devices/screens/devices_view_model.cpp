/*
 * Feeds the device list to QML and runs registration and reconnection from it. The model
 * subscribes to the devices and local device providers in attach, and follow ties it to whichever
 * notifier the registry currently gives. A fetch hands nothing back here: refresh starts it, the
 * notifier's stateChanged leads to follow, and follow emits changed so that QML reads the
 * properties again. While a reload is under way, m_lastList stands in for the missing list. The
 * coroutines registerAs and reconnectTo share m_busy and may outlive the model.
 */
#include "features/devices/screens/devices_view_model.h"

#include "core/async/clock_provider.h"
#include "core/async/detached.h"
#include "core/logging/categories.h"
#include "core/ui/app_scope.h"
#include "features/devices/providers/devices_notifier.h"

#include <QSysInfo>
#include <QTimer>
#include <QVariantMap>

namespace tarnvale {

// Without an app scope attach is not called, so notifier() stays null: status() remains "loading",
// devices() is empty and refresh() does nothing.
DevicesViewModel::DevicesViewModel(QObject *parent) : QObject(parent) {
    if (AppScope *scope = AppScope::current()) {
        attach(&scope->registry(), scope->notices());
    } else {
        qCWarning(lcDevices) << "devices screen created without an app scope";
    }
}

DevicesViewModel::DevicesViewModel(state::Registry &registry, Notices *notices, QObject *parent) : QObject(parent) {
    attach(&registry, notices);
}

DevicesViewModel::~DevicesViewModel() = default;

// The listeners go in before the first follow(), so a later rebuild of the notifier is noticed. An
// exception on the way is logged, and the object is still constructed with whatever was set up
// before the throw.
void DevicesViewModel::attach(state::Registry *registry, Notices *notices) {
    m_registry = registry;
    m_notices = notices;
    try {
        m_rebuilt = registry->listen(devicesProvider, [this] { follow(); });
        m_localWatch = registry->listen(localDeviceProvider, [this] {
            // There are two layers of optional: the outer one is empty when the provider has no
            // value, the inner one when there is no device. Both end up as nullopt, and changed is
            // emitted only if the result differs from the stored device.
            const auto local = m_registry ? m_registry->read(localDeviceProvider).valueOrNone() : std::nullopt;
            std::optional<Device> device = local ? *local : std::nullopt;
            if (device != m_localDevice) {
                m_localDevice = std::move(device);
                emit changed();
            }
        });
        follow();
        startRefreshTimer();
    } catch (const std::exception &e) {
        qCWarning(lcDevices) << "devices state unavailable:" << e.what();
    }
    // The first fetch runs on its own, after the screen is built.
    QTimer::singleShot(0, this, &DevicesViewModel::refresh);
}

// Asks the registry on each call, so callers work with its present notifier. The shared_ptr keeps
// that notifier alive while they use it; it is null once the registry is gone.
std::shared_ptr<DevicesNotifier> DevicesViewModel::notifier() const {
    return m_registry ? m_registry->read(devicesProvider) : nullptr;
}

void DevicesViewModel::follow() {
    const std::shared_ptr<DevicesNotifier> current = notifier();
    // Later state changes of the same notifier skip this branch, so connections do not pile up and
    // one change does not run follow() several times.
    if (current.get() != m_followed.data()) {
        disconnect(m_followConnection);
        m_followed = current.get();
        if (current) {
            m_followConnection = connect(current.get(), &DevicesNotifier::stateChanged, this, [this] { follow(); });
        }
    }
    if (current) {
        // The list is copied because the pointer leads into the notifier. A state with neither a
        // list nor an error leaves the earlier copy alone, which is what carries the tiles through
        // a reload.
        if (const QList<Device> *listed = current->loadedDevices()) {
            m_lastList = *listed;
        } else if (std::holds_alternative<DevicesStateError>(current->state())) {
            m_lastList.reset();
        }
    }
    emit changed();
}

// An error wins over a stored list. For example, a first fetch with nothing stored gives
// "loading", while a reload over a stored list gives "loaded" with refreshing() true beside it.
QString DevicesViewModel::status() const {
    const auto current = notifier();
    if (!current) {
        return QStringLiteral("loading");
    }
    if (std::holds_alternative<DevicesStateError>(current->state())) {
        return QStringLiteral("error");
    }
    if (current->loadedDevices() || m_lastList) {
        return QStringLiteral("loaded");
    }
    return QStringLiteral("loading");
}

bool DevicesViewModel::refreshing() const {
    const auto current = notifier();
    return current && std::holds_alternative<DevicesStateLoading>(current->state()) && m_lastList.has_value();
}

QString DevicesViewModel::errorMessage() const {
    const auto current = notifier();
    const auto *error = current ? std::get_if<DevicesStateError>(&current->state()) : nullptr;
    return error ? error->message : QString();
}

// "Windows" and "windows" both give "desktop_windows"; an empty or unlisted platform gets the
// generic "devices" icon.
QString DevicesViewModel::platformIcon(const QString &platform) {
    const QString lower = platform.toLower();
    if (lower == QStringLiteral("android")) {
        return QStringLiteral("android");
    }
    if (lower == QStringLiteral("ios")) {
        return QStringLiteral("phone_iphone");
    }
    if (lower == QStringLiteral("windows")) {
        return QStringLiteral("desktop_windows");
    }
    if (lower == QStringLiteral("macos")) {
        return QStringLiteral("laptop_mac");
    }
    if (lower == QStringLiteral("linux")) {
        return QStringLiteral("computer");
    }
    return QStringLiteral("devices");
}

QString DevicesViewModel::tileSubtitle(const Device &device) {
    // A missing version and an empty one are treated alike, so the subtitle never ends in a stray
    // space.
    if (device.platformVersion && !device.platformVersion->isEmpty()) {
        return device.platform + QLatin1Char(' ') + *device.platformVersion;
    }
    return device.platform;
}

QString DevicesViewModel::osVersion() { return QSysInfo::prettyProductName(); }

QVariantList DevicesViewModel::devices() const {
    const auto current = notifier();
    const QList<Device> *listed = current ? current->loadedDevices() : nullptr;
    // The stored list is not used in the error state, even if follow() has not yet cleared it, so
    // the tiles agree with status().
    if (!listed && m_lastList && !(current && std::holds_alternative<DevicesStateError>(current->state()))) {
        listed = &*m_lastList;
    }
    QVariantList tiles;
    if (!listed) {
        return tiles;
    }
    for (const Device &device : *listed) {
        tiles.append(QVariantMap{{QStringLiteral("id"), device.id},
                                 {QStringLiteral("name"), device.deviceName},
                                 {QStringLiteral("subtitle"), tileSubtitle(device)},
                                 {QStringLiteral("icon"), platformIcon(device.platform)},
                                 {QStringLiteral("online"), device.isOnline},
                                 {QStringLiteral("node"), device.isNodeApproved},
                                 {QStringLiteral("exit"), device.isExitNodeCapable}});
    }
    return tiles;
}

void DevicesViewModel::startRefreshTimer() {
    // Since m_shown starts out true, attach starts the timer at construction; while the screen is
    // put away this does nothing.
    if (m_registry && m_shown) {
        m_refreshTimer = m_registry->read(clockProvider)->periodic(refreshPeriod, [this] { refresh(); });
    }
}

void DevicesViewModel::setShown(bool shown) {
    if (shown == m_shown) {
        return;
    }
    // Must be set before startRefreshTimer(), which tests it; otherwise showing the screen would
    // start no timer.
    m_shown = shown;
    // Dropped in both directions, so a new period is counted from the moment the screen is shown.
    m_refreshTimer.reset();
    if (shown) {
        refresh();
        startRefreshTimer();
    }
    emit shownChanged();
}

void DevicesViewModel::refresh() {
    if (const auto current = notifier()) {
        runDetached(current->fetchDevices(), lcDevices(), "device list refresh");
    }
}

QString DevicesViewModel::alreadyRegisteredMessage() const {
    if (!m_localDevice) {
        return {};
    }
    return QStringLiteral("This machine is already registered as \"%1\". Remove it first if you want to "
                          "re-register it under a different name.")
        .arg(m_localDevice->deviceName);
}

void DevicesViewModel::setBusy(bool busy) {
    if (busy == m_busy) {
        return;
    }
    m_busy = busy;
    emit busyChanged();
}

// True means that the registration was started, not that it succeeded. QCoro tasks run eagerly, so
// with a notifier present m_busy is already set when this returns, and a second call is turned
// away.
bool DevicesViewModel::registerThisDevice(const QString &name) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty() || m_busy) {
        return false;
    }
    runDetached(registerAs(trimmed), lcDevices(), "device registration");
    return true;
}

// The name is taken by value because the coroutine frame outlives the caller's string. The m_busy
// check is the caller's job; it is not repeated here.
QCoro::Task<std::optional<Device>> DevicesViewModel::registerAs(QString name) {
    QPointer self(this);
    const auto current = notifier();
    if (!current) {
        co_return std::nullopt;
    }
    setBusy(true);
    std::optional<Device> device;
    bool failed = false;
    try {
        device = co_await current->registerDevice(name, osVersion());
    } catch (const std::exception &e) {
        qCWarning(lcDevices) << "registration failed:" << e.what();
        failed = true;
    }
    // The model may have been destroyed during the await, so no member may be touched before this
    // check. The result is still returned to whoever awaits it.
    if (!self) {
        co_return device;
    }
    setBusy(false);
    if (m_notices) {
        if (device && !failed) {
            m_notices->show(QStringLiteral("Device \"%1\" registered!").arg(device->deviceName));
        } else {
            m_notices->show(QStringLiteral("Failed to register device."), true);
        }
    }
    co_return device;
}

QVariantList DevicesViewModel::reconnectCandidates() {
    QVariantList candidates;
    const auto current = notifier();
    if (const QList<Device> *listed = current ? current->loadedDevices() : nullptr) {
        for (const Device &device : *listed) {
            // Only the device's side is lower-cased, so platformName has to be lower-case itself
            // for a match.
            if (device.platform.toLower() != DevicesNotifier::platformName) {
                continue;
            }
            candidates.append(QVariantMap{
                {QStringLiteral("id"), device.id},
                {QStringLiteral("name"), device.deviceName},
                {QStringLiteral("detail"), device.isOnline ? QStringLiteral("Currently online") : QStringLiteral("Last known device")}});
        }
    }
    // The notice is posted here, so a caller receiving an empty list has nothing more to tell the
    // user.
    if (candidates.isEmpty() && m_notices) {
        m_notices->show(QStringLiteral("No existing device for this platform was found."));
    }
    return candidates;
}

QString DevicesViewModel::reconnectQuestion(const QString &name) const {
    return QStringLiteral("Use this installation as \"%1\"? This replaces its stored VPN public keys but keeps the "
                          "existing device record.")
        .arg(name);
}

// A call during another registration or reconnect is dropped without a notice.
void DevicesViewModel::reconnect(const QString &deviceId) {
    if (m_busy) {
        return;
    }
    runDetached(reconnectTo(deviceId), lcDevices(), "device reconnect");
}

// Follows the same pattern as registerAs: parameter by value, busy around the await, and self
// tested before members are used again.
QCoro::Task<std::optional<Device>> DevicesViewModel::reconnectTo(QString deviceId) {
    QPointer self(this);
    const auto current = notifier();
    if (!current) {
        co_return std::nullopt;
    }
    setBusy(true);
    std::optional<Device> device;
    try {
        device = co_await current->reauthorizeDevice(deviceId);
    } catch (const std::exception &e) {
        qCWarning(lcDevices) << "reconnect failed:" << e.what();
    }
    if (!self) {
        co_return device;
    }
    setBusy(false);
    if (m_notices) {
        // An exception and an empty answer both leave device unset, so they share the failure
        // notice.
        if (device) {
            m_notices->show(
                QStringLiteral("Reconnected as \"%1\". Existing shares were preserved.").arg(device->deviceName));
        } else {
            m_notices->show(QStringLiteral("Could not reconnect this device."), true);
        }
    }
    co_return device;
}

} // namespace tarnvale
