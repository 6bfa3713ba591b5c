#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devbackend {

// A peer the backend allows to reach a node; mode "exit" uses the node as its exit.
struct NodePeer {
    std::string publicKey;
    std::vector<std::string> allowedIps;
    std::string mode = "peer";
    std::string sourceDeviceId;
    std::string sourceDeviceName;
};

// One device of an account, as the backend keeps it.
struct DeviceRecord {
    // The WireGuard port every node listens on.
    static constexpr int listenPort = 51820;

    std::string id;
    std::string ownerId;
    std::string deviceName;
    std::string platform;
    std::string platformVersion;
    std::string appVersion;
    std::string publicKey;
    std::optional<std::string> publicIpv4;
    std::optional<std::string> publicIpv6;
    std::optional<std::string> localIpv4;
    std::string status = "active";
    bool isNodeApproved = false;
    bool isExitNodeCapable = false;
    bool preferLocalExitBreakout = false;
    bool isSharingAllowed = false;
    bool bridgeEnabled = false;
    std::optional<std::string> bridgePairId;
    std::string bridgeConnectionType = "hub";
    std::optional<std::string> bridgeRelayHubId;
    std::optional<std::string> autoConnectTargetId;
    bool alwaysOnline = false; // seeded demo devices that are "up"
    std::optional<std::chrono::system_clock::time_point> lastSeen;
    std::chrono::system_clock::time_point createdAt;
    std::chrono::system_clock::time_point updatedAt;
    nlohmann::ordered_json activeConnections = nlohmann::ordered_json::array();
    std::string meshAddress; // "100.64.0.N/32", given when the device is added
    std::optional<std::string> relayEndpoint;
    std::optional<std::string> relayPublicKey;
    std::vector<NodePeer> nodePeers;

    [[nodiscard]] bool isOnline(std::chrono::system_clock::time_point now) const;
    [[nodiscard]] nlohmann::ordered_json toJson(std::chrono::system_clock::time_point now) const;
    // The device's session config: its node interface and the peers that may reach it.
    [[nodiscard]] nlohmann::ordered_json sessionConfigJson() const;
};

// Every account's devices, in memory.
class DeviceStore {
public:
    // A device counts as online this long after its last heartbeat.
    static constexpr std::chrono::seconds onlineWindow{90};

    DeviceRecord add(DeviceRecord record);
    // The owner's devices, newest first.
    [[nodiscard]] std::vector<DeviceRecord> list(const std::string &ownerId) const;
    [[nodiscard]] std::optional<DeviceRecord> get(const std::string &ownerId, const std::string &id) const;
    // Any account's device (for nodes shared with or grouped for another account).
    [[nodiscard]] std::optional<DeviceRecord> findById(const std::string &id) const;
    // Applies `change` to the owner's device and stamps it; none when there is no such device.
    template<typename F>
    std::optional<DeviceRecord> update(const std::string &ownerId, const std::string &id, F change) {
        std::lock_guard lock(m_mutex);
        DeviceRecord *record = find(ownerId, id);
        if (!record) {
            return std::nullopt;
        }
        change(*record);
        record->updatedAt = std::chrono::system_clock::now();
        return *record;
    }
    bool remove(const std::string &ownerId, const std::string &id);

    // A handful of devices of several platforms, one online and carrying a session.
    void seedDemo(const std::string &ownerId);
    // Makes the device an approved exit-capable node behind a relay, reached by up to two of
    // the account's other devices: the first as a plain peer, the second using it as its exit.
    std::optional<DeviceRecord> makeDemoNode(const std::string &ownerId, const std::string &id,
                                             const std::string &relayEndpoint = "192.0.2.1:51820");

    // With this on, every device registered from now on becomes a demo node.
    void setNodeOnRegister(bool on) { m_nodeOnRegister = on; }
    [[nodiscard]] bool nodeOnRegister() const { return m_nodeOnRegister; }

    static std::string randomPublicKey();
    static bool isWireGuardKey(const std::string &text);

private:
    DeviceRecord *find(const std::string &ownerId, const std::string &id);

    mutable std::mutex m_mutex;
    std::vector<DeviceRecord> m_devices;
    int m_nextId = 1;
    std::atomic<bool> m_nodeOnRegister = false;
};

std::string isoTime(std::chrono::system_clock::time_point when);

} // namespace devbackend
