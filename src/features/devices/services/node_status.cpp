/*
 * Reads the state of the exit service and the node's peers from the helper and puts it into words.
 * NodeStatusReader::read runs two helper commands in turn and passes their JSON output to the
 * fromJson functions, which build plain records. The node_status functions keep no state: they
 * turn ages, byte counts and exit health into text and map peer keys to device names. If either
 * report cannot be read, the whole read fails rather than giving half a status.
 */
#include "features/devices/services/node_status.h"

#include "core/logging/categories.h"
#include "core/process/helper_launcher.h"
#include "core/storage/app_paths.h"
#include "features/devices/services/linux_exit_node_runtime_service.h"

#include <algorithm>

namespace tarnvale {

ExitHealth ExitHealth::fromJson(const json::Json &json) {
    json::requireObject(json, "exit status");
    ExitHealth h;
    h.enabled = json::boolOr(json, "enabled", false);
    // Unlike the other flags this one falls back to true. With false, a report that gives no
    // verdict could end in the "not healthy" sentence with an empty reason.
    h.healthy = json::boolOr(json, "healthy", true);
    h.preferLocalExitBreakout = json::boolOr(json, "prefer_local_exit_breakout", false);
    h.ipForwardEnabled = json::boolOr(json, "ip_forward_enabled", false);
    h.vpnInterfaceDetected = json::boolOr(json, "vpn_interface_detected", false);
    h.vpnInterfaceUp = json::boolOr(json, "vpn_interface_up", false);
    h.wanInterfaceDetected = json::boolOr(json, "wan_interface_detected", false);
    h.wanInterfaceUp = json::boolOr(json, "wan_interface_up", false);
    h.natConfigured = json::boolOr(json, "nat_configured", false);
    h.forwardRulesConfigured = json::boolOr(json, "forward_rules_configured", false);
    h.routeInstalled = json::boolOr(json, "route_installed", false);
    h.breakoutRoutingConfigured = json::boolOr(json, "breakout_routing_configured", false);
    h.wanIf = json::textOr(json, "wan_if", QString());
    h.errorReason = json::textOr(json, "error_reason", QString());
    return h;
}

NodePeerStatus NodePeerStatus::fromJson(const json::Json &json) {
    json::requireObject(json, "node peer");
    NodePeerStatus p;
    // The key is the one field a peer cannot go without, because peerNames uses the same key to
    // find the device name; the counters fall back to 0.
    p.publicKey = json::requiredText(json, "public_key");
    p.latestHandshake = json::integerOr(json, "latest_handshake", 0);
    p.rxBytes = json::integerOr(json, "rx_bytes", 0);
    p.txBytes = json::integerOr(json, "tx_bytes", 0);
    return p;
}

NodePeersReport NodePeersReport::fromJson(const json::Json &json) {
    json::requireObject(json, "node peers");
    return NodePeersReport{json::boolOr(json, "exists", false), json::recordList<NodePeerStatus>(json, "peers")};
}

namespace node_status {

QString ageText(qint64 seconds) {
    // A handshake time ahead of the local clock gives a negative age, which shows as "0 s ago".
    seconds = std::max<qint64>(0, seconds);
    // Each unit runs until two of the next are full, and division drops the rest: 119 gives "119 s
    // ago", 120 "2 min ago", 7199 "119 min ago" and 7200 "2 h ago".
    if (seconds < 120) {
        return QStringLiteral("%1 s ago").arg(seconds);
    }
    if (seconds < 7200) {
        return QStringLiteral("%1 min ago").arg(seconds / 60);
    }
    return QStringLiteral("%1 h ago").arg(seconds / 3600);
}

QString bytesText(qint64 bytes) {
    // Negative counts land in this branch and show as "0 B".
    if (bytes < 1024) {
        return QStringLiteral("%1 B").arg(std::max<qint64>(0, bytes));
    }
    if (bytes < 1024 * 1024) {
        return QStringLiteral("%1 KiB").arg(static_cast<double>(bytes) / 1024.0, 0, 'f', 1);
    }
    // MiB is the largest unit, so 1536 bytes show as "1.5 KiB" but 5 GiB as "5120.0 MiB".
    return QStringLiteral("%1 MiB").arg(static_cast<double>(bytes) / (1024.0 * 1024.0), 0, 'f', 1);
}

// Gives one sentence for each fault found and leaves out those that merely follow from another:
// with no uplink there can be no NAT, so only the uplink is reported. A service that is off yields
// no warnings, because its missing parts are then expected.
QStringList exitWarnings(const ExitHealth &h) {
    QStringList warnings;
    if (!h.enabled) {
        return warnings;
    }
    const QString noInternet = QStringLiteral(": devices using this exit have no internet.");
    if (!h.ipForwardEnabled) {
        warnings << QStringLiteral("Exit service is on but IP forwarding is off") + noInternet;
    }
    // An undetected interface is called "missing" whatever its up flag says; "down" needs it to be
    // there.
    if (!h.vpnInterfaceDetected || !h.vpnInterfaceUp) {
        warnings << QStringLiteral("Exit service is on but the node interface is %1: no device can reach this exit.")
                        .arg(h.vpnInterfaceDetected ? QStringLiteral("down") : QStringLiteral("missing"));
    }
    if (!h.wanInterfaceDetected) {
        // Only a detected uplink has a name and a state to report, so at most one of these two
        // sentences appears.
        warnings << QStringLiteral("Exit service is on but no uplink was found") + noInternet;
    } else if (!h.wanInterfaceUp) {
        warnings << QStringLiteral("Exit service is on but its uplink %1 is down").arg(h.wanIf) + noInternet;
    }
    // Checked only when local breakout was asked for; otherwise its routing has no reason to
    // exist.
    if (h.preferLocalExitBreakout && !h.breakoutRoutingConfigured) {
        warnings << QStringLiteral("Exit traffic should leave by the local network, but its breakout routing is missing: "
                                   "it may leave through this machine's own VPN instead.");
    }
    if (h.wanInterfaceDetected && !h.natConfigured) {
        warnings << QStringLiteral("Exit service is on but NAT is not in place") + noInternet;
    }
    // Forwarding rules join the two interfaces, so their absence is news only when both are there.
    // The route below concerns the node side alone and is checked even without an uplink.
    if (h.vpnInterfaceDetected && h.wanInterfaceDetected && !h.forwardRulesConfigured) {
        warnings << QStringLiteral("Exit service is on but its forwarding rules are missing: traffic of devices using "
                                   "this exit is dropped.");
    }
    if (h.vpnInterfaceDetected && !h.routeInstalled) {
        warnings << QStringLiteral("Exit service is on but the route to its devices is missing: replies do not reach "
                                   "devices using this exit.");
    }
    // A fault the helper names that none of the above covers still gets a sentence.
    if (warnings.isEmpty() && !h.healthy) {
        warnings << QStringLiteral("Exit service is on but not healthy (%1).").arg(h.errorReason);
    }
    return warnings;
}

// Reads the raw session config leniently, since the result only supplies labels: an entry with a
// missing, empty or wrongly typed field is left out and the others are kept. If a key occurs
// twice, the later name wins.
QHash<QString, QString> peerNames(const json::Json &sessionConfig) {
    QHash<QString, QString> names;
    // The object test comes first, so that find is not called on an array or a plain value.
    const json::Json *peers = sessionConfig.is_object() ? json::find(sessionConfig, "peers") : nullptr;
    if (peers == nullptr || !peers->is_array()) {
        return names;
    }
    for (const json::Json &peer : *peers) {
        if (!peer.is_object()) {
            continue;
        }
        const json::Json *key = json::find(peer, "public_key");
        const json::Json *name = json::find(peer, "source_device_name");
        // The type tests must precede get, which throws when the value is not a string.
        if (key != nullptr && key->is_string() && name != nullptr && name->is_string() && !name->get<std::string>().empty()) {
            names.insert(QString::fromStdString(key->get<std::string>()), QString::fromStdString(name->get<std::string>()));
        }
    }
    return names;
}

} // namespace node_status

namespace {
// Output that does not parse becomes a FormatError carrying the report's name, so both reports
// fail in the same way as a badly formed record.
json::Json parsedReport(const ProgramOutcome &outcome, const char *what) {
    const std::optional<json::Json> parsed = json::parseUntrusted(outcome.standardOutput.toStdString());
    if (!parsed) {
        throw json::FormatError(what, "unreadable");
    }
    return *parsed;
}
} // namespace

NodeStatusReader::NodeStatusReader(std::shared_ptr<ProgramRunner> runner, QString helperDirectory)
    : m_runner(std::move(runner)), m_helperDirectory(std::move(helperDirectory)) {}

QCoro::Task<NodeStatus> NodeStatusReader::read() {
    // A launcher per read: the page reads every few seconds at most, and a shared one would
    // outlive a change of the helper's directory.
    auto launcher = std::make_shared<HelperLauncher>(
        m_runner, m_helperDirectory,
        HelperLauncher::Texts{QStringLiteral("Bundled Linux exit-node helper was not found."),
                              QStringLiteral("Linux exit-node helper needs root privileges. Install pkexec or run the VPN "
                                             "client with sudo."),
                              QStringLiteral("Linux exit-node helper command failed."), true},
        lcVpnNode);
    const QString statusCommand = QStringLiteral("status");
    const QStringList none;
    // The second command starts only when the first has answered, so the two reports are taken at
    // slightly different moments, and a failure here means that node-peers is not run.
    const ProgramOutcome status = co_await launcher->run(statusCommand, none, clientHelperFileName);
    const QString peersCommand = QStringLiteral("node-peers");
    const QStringList peersArguments{QStringLiteral("--vpn-if"), linux_node::interfaceName};
    const ProgramOutcome peers = co_await launcher->run(peersCommand, peersArguments, clientHelperFileName);
    // Parsing waits until both commands are done; a FormatError from either report leaves through
    // the awaiting caller.
    co_return NodeStatus{ExitHealth::fromJson(parsedReport(status, "exit status")),
                         NodePeersReport::fromJson(parsedReport(peers, "node peers"))};
}

// Ties the reader to real processes and the app's own helper directory; the class itself works
// with any ProgramRunner.
const state::Provider<NodeStatusReader> nodeStatusReaderProvider("nodeStatusReaderProvider", [](state::Ref &ref) {
    return std::make_shared<NodeStatusReader>(std::make_shared<ProcessProgramRunner>(), ref.watch(appPathsProvider)->helperDirectory);
});

} // namespace tarnvale
