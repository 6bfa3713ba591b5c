#pragma once

#include "core/json/reader.h"
#include "core/process/program_runner.h"
#include "core/state/registry.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

namespace tarnvale {

// The exit service's health as the helper's `status` reports it.
struct ExitHealth {
    bool enabled = false;
    bool healthy = true;
    bool preferLocalExitBreakout = false;
    bool ipForwardEnabled = false;
    bool vpnInterfaceDetected = false;
    bool vpnInterfaceUp = false;
    bool wanInterfaceDetected = false;
    bool wanInterfaceUp = false;
    bool natConfigured = false;
    bool forwardRulesConfigured = false;
    bool routeInstalled = false;
    bool breakoutRoutingConfigured = false;
    QString wanIf;
    QString errorReason;

    static ExitHealth fromJson(const json::Json &json);
    bool operator==(const ExitHealth &) const = default;
};

// One peer of the node interface, as the helper's `node-peers` reports it.
struct NodePeerStatus {
    QString publicKey;
    qint64 latestHandshake = 0; // Unix seconds, 0 for none
    qint64 rxBytes = 0;
    qint64 txBytes = 0;

    static NodePeerStatus fromJson(const json::Json &json);
    bool operator==(const NodePeerStatus &) const = default;
};

struct NodePeersReport {
    bool exists = false;
    QList<NodePeerStatus> peers;

    static NodePeersReport fromJson(const json::Json &json);
    bool operator==(const NodePeersReport &) const = default;
};

// What the node runtime knows of this machine while it serves.
struct NodeStatus {
    ExitHealth exit;
    NodePeersReport node;
    bool operator==(const NodeStatus &) const = default;
};

namespace node_status {
// "42 s ago", "5 min ago", "3 h ago".
QString ageText(qint64 seconds);
// "512 B", "2.0 KiB", "3.5 MiB".
QString bytesText(qint64 bytes);
// One plain sentence per fault of an exit service that is on, in the helper's order of checks
// (none while it is off or healthy).
QStringList exitWarnings(const ExitHealth &health);
// The peers' device names by public key, from the device's session config ("peers" with
// "public_key" and "source_device_name"); unreadable entries are left out.
QHash<QString, QString> peerNames(const json::Json &sessionConfig);
} // namespace node_status

// Reads the node's health and peers through the helper's two reports that the active session
// may run without a password.
class NodeStatusReader {
public:
    NodeStatusReader(std::shared_ptr<ProgramRunner> runner, QString helperDirectory);
    virtual ~NodeStatusReader() = default;
    // Raises WireGuardUnavailableException (the helper's own text) or a format error.
    virtual QCoro::Task<NodeStatus> read();

private:
    std::shared_ptr<ProgramRunner> m_runner;
    QString m_helperDirectory;
};

extern const state::Provider<NodeStatusReader> nodeStatusReaderProvider;

} // namespace tarnvale
