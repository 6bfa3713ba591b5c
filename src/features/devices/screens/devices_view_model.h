#pragma once

#include "core/async/clock.h"
#include "core/state/registry.h"
#include "core/ui/notices.h"
#include "features/devices/models/device.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace tarnvale {

class DevicesNotifier;

// The "My Devices" screen: the devices state as the screen shows it, the 30-second refresh,
// and the register and reconnect flows with their texts.
class DevicesViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
    Q_PROPERTY(QVariantList devices READ devices NOTIFY changed)
    Q_PROPERTY(bool localDeviceKnown READ localDeviceKnown NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    // Whether the screen is on view; the periodic refresh runs only then.
    Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY shownChanged)
public:
    static constexpr Millis refreshPeriod{30000};

    explicit DevicesViewModel(QObject *parent = nullptr);
    DevicesViewModel(state::Registry &registry, Notices *notices, QObject *parent = nullptr);
    ~DevicesViewModel() override;

    // "loading", "error" or "loaded".
    [[nodiscard]] QString status() const;
    // A reload runs while the last list stays on screen.
    [[nodiscard]] bool refreshing() const;
    [[nodiscard]] QString errorMessage() const;
    // One map per tile: id, name, subtitle, icon, online, node, exit.
    [[nodiscard]] QVariantList devices() const;
    [[nodiscard]] bool localDeviceKnown() const { return m_localDevice.has_value(); }
    [[nodiscard]] bool busy() const { return m_busy; }
    [[nodiscard]] bool shown() const { return m_shown; }
    // Shown again: refresh at once, then every period. Put away: no refresh until shown again.
    void setShown(bool shown);

    // The Material icon of a platform (compared lower-cased).
    static QString platformIcon(const QString &platform);
    // "platform" or "platform version".
    static QString tileSubtitle(const Device &device);
    // The operating system's version text sent at registration.
    static QString osVersion();

    Q_INVOKABLE void refresh();
    // The "Already Registered" text when this machine has a device, else "".
    Q_INVOKABLE QString alreadyRegisteredMessage() const;
    // Registers this machine under the trimmed name and posts the outcome as a notice; a blank
    // name does nothing and gives false.
    Q_INVOKABLE bool registerThisDevice(const QString &name);
    // The reconnect candidates (id, name, detail), or none with the notice that says so.
    Q_INVOKABLE QVariantList reconnectCandidates();
    Q_INVOKABLE QString reconnectQuestion(const QString &name) const;
    Q_INVOKABLE void reconnect(const QString &deviceId);

    QCoro::Task<std::optional<Device>> registerAs(QString name);
    QCoro::Task<std::optional<Device>> reconnectTo(QString deviceId);

signals:
    void changed();
    void busyChanged();
    void shownChanged();

private:
    void attach(state::Registry *registry, Notices *notices);
    void follow();
    void setBusy(bool busy);
    void startRefreshTimer();
    [[nodiscard]] std::shared_ptr<DevicesNotifier> notifier() const;

    QPointer<state::Registry> m_registry;
    QPointer<Notices> m_notices;
    QPointer<DevicesNotifier> m_followed;
    QMetaObject::Connection m_followConnection;
    state::Subscription m_rebuilt;
    state::Subscription m_localWatch;
    std::unique_ptr<Timer> m_refreshTimer;
    std::optional<Device> m_localDevice;
    std::optional<QList<Device>> m_lastList;
    bool m_busy = false;
    bool m_shown = true;
};

} // namespace tarnvale
