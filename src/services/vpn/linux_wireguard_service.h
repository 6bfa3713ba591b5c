#pragma once

#include "core/async/clock.h"
#include "core/process/helper_launcher.h"
#include "core/storage/local_device_identity.h"
#include "services/vpn/vpn_platform_service.h"

#include <QDateTime>

#include <functional>
#include <memory>
#include <optional>

namespace tarnvale {

namespace linux_tunnel {
inline const QString interfaceName = QStringLiteral("TarnvaleClient");
} // namespace linux_tunnel

// The tunnel's state as the helper's client-status reports it.
struct ClientTunnelStatus {
    bool exists = false;
    qint64 latestHandshake = 0; // Unix seconds, 0 when none yet
    qint64 rxBytes = 0;
    qint64 txBytes = 0;
};

// Reads client-status's JSON; raises std::runtime_error on anything else.
ClientTunnelStatus parseClientTunnelStatus(const QString &text);

// The session's WireGuard config as wg-quick reads it, with `privateKey` for "local". Raises
// WireGuardUnavailableException when a value would not be a value of its kind (the log names
// the field, never the value).
QString buildClientConfig(const json::OrderedJson &config, const QString &privateKey);

// Why WireGuard cannot run on this machine, with what to install; nothing when it can.
std::optional<QString> wireGuardUnavailableReason(const QString &helperDirectory);

// A real WireGuard tunnel through the root helper's client-up / client-down / client-status.
class LinuxWireGuardService : public VpnPlatformService, public std::enable_shared_from_this<LinuxWireGuardService> {
public:
    struct Options {
        std::shared_ptr<ProgramRunner> runner;
        QString helperDirectory;
        QString dataDirectory;
        std::shared_ptr<Clock> clock;
        // This machine's device key, which the session's "local" key reference stands for.
        std::function<QCoro::Task<LocalDeviceIdentity>()> identity;
        // Why WireGuard cannot run here; asked at each connect. Unset: nothing stops it.
        std::function<std::optional<QString>()> unavailableReason;
    };
    static constexpr std::chrono::milliseconds handshakePoll{250};
    // WireGuard drops a session's keys after 180 s without a handshake: the tunnel is dead then.
    static constexpr std::chrono::seconds staleHandshake{180};
    // A poll tick asks for the status and the counters; one helper run answers both.
    static constexpr std::chrono::milliseconds statusReuse{1000};

    explicit LinuxWireGuardService(Options options);

    QCoro::Task<> initialize() override;
    QCoro::Task<bool> requestPermissionsIfNeeded() override;
    QCoro::Task<> applyConfig(json::OrderedJson config) override;
    QCoro::Task<> connect() override;
    QCoro::Task<bool> waitForHandshake(std::chrono::milliseconds timeout) override;
    QCoro::Task<VpnStatus> getStatus() override;
    QCoro::Task<std::optional<VpnTransferStats>> getTransferStats() override;
    QCoro::Task<> disconnect() override;
    QCoro::Task<> removeLeftovers() override;

    [[nodiscard]] QString configFilePath() const;

private:
    QCoro::Task<ClientTunnelStatus> readStatus(bool fresh);

    Options m_options;
    HelperLauncher m_launcher;
    std::optional<json::OrderedJson> m_config;
    VpnStatus m_status = VpnStatus::disconnected;
    qint64 m_connectedAt = 0; // Unix seconds when the last connect started
    std::optional<ClientTunnelStatus> m_lastStatus;
    Millis m_lastStatusAt{0};
};

} // namespace tarnvale
