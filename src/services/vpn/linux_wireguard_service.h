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

// The kernel's byte counters of interface `name` (received, sent), read without privilege;
// nothing when it does not exist.
std::optional<VpnTransferStats> kernelInterfaceCounters(const QString &name);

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
// the field, never the value). A full IPv4 tunnel (an exit session) without IPv6 routes of its
// own also takes all IPv6 when this machine has IPv6 (`hasIpv6`): the exit drops what it cannot
// carry, and nothing leaves by the local line beside the tunnel.
QString buildClientConfig(const json::OrderedJson &config, const QString &privateKey, bool hasIpv6 = true);

// What a failed client-up means, in words a user can act on: a name that did not resolve names
// the server (`endpoint` is the session's "host:port"); other wg-quick failures give the line
// that says what went wrong rather than the last command it echoed; anything else stays.
QString clientUpFailureInWords(const QString &error, const QString &endpoint);

// Whether this machine's kernel routes IPv6 at all (wg-quick cannot add IPv6 routes otherwise).
bool machineHasIpv6();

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
        // The interface's own counters (received, sent), readable without privilege; nothing
        // when the interface is gone. Unset: kernelInterfaceCounters.
        std::function<std::optional<VpnTransferStats>()> interfaceCounters;
    };
    // The handshake usually lands within one round trip of the interface coming up: a short
    // poll keeps the connect close to the tunnel's own speed. Past that, WireGuard itself tries
    // again only every 5 s, and each look is a privileged run: a gentler poll.
    static constexpr std::chrono::milliseconds handshakePoll{50};
    static constexpr std::chrono::milliseconds quickHandshakePolls{500};
    static constexpr std::chrono::milliseconds slowHandshakePoll{500};
    // How long client-up itself waits for the first handshake (a round trip and the key
    // exchange), sending a new initiation every half second: long enough for a node that
    // brings its interface up for this peer; a slower one is then polled for.
    static constexpr std::chrono::milliseconds handshakeWaitInHelper{1500};
    // WireGuard drops a session's keys after 180 s without a handshake: the tunnel is dead then.
    static constexpr std::chrono::seconds staleHandshake{180};
    // Packets sent and nothing received for this long: time to ask the helper for the handshake.
    static constexpr std::chrono::seconds unansweredSending{30};
    // The privileged status is asked at most this often while the tunnel is up.
    static constexpr std::chrono::seconds helperCheckInterval{60};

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
    QCoro::Task<ClientTunnelStatus> readStatus();
    [[nodiscard]] std::optional<VpnTransferStats> counters() const;

    Options m_options;
    HelperLauncher m_launcher;
    std::optional<json::OrderedJson> m_config;
    VpnStatus m_status = VpnStatus::disconnected;
    std::optional<ClientTunnelStatus> m_statusAtUp; // printed by the last client-up
    qint64 m_connectedAt = 0; // Unix seconds when the last connect started
    // What the poll saw: the counters, when something last came in, what had been sent then.
    std::optional<VpnTransferStats> m_lastCounters;
    Millis m_lastReceiveAt{0};
    qint64 m_sentAtLastReceive = 0;
    std::optional<Millis> m_lastHelperCheckAt;
};

} // namespace tarnvale
