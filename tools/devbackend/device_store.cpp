/*
 * Keeps the devices of every account in one in-memory vector and turns single records into JSON.
 * Records come in through add, which settles their id, mesh address and timestamps; the public
 * read methods hand out copies, so a caller can go on using a result after the lock is released.
 * Later changes to a stored record go through update, under the same mutex. seedDemo and
 * makeDemoNode are built on those locking methods and take no lock of their own, because the mutex
 * is not recursive. The peers that makeDemoNode records come out again in sessionConfigJson.
 */
#include "device_store.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>

namespace devbackend {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

// Formats in UTC with whole seconds, for example "2025-01-31T08:05:00Z". That is 20 characters
// plus the terminator, well inside the buffer. gmtime_r fills a caller-owned struct, so request
// threads can format times at once without sharing gmtime's static one.
std::string isoTime(Clock::time_point when) {
    const std::time_t seconds = Clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

namespace {
// The two overloads treat empty text differently: an optional that holds "" stays "", and only an
// unset one becomes null, while a plain string becomes null as soon as it is empty.
Json orNull(const std::optional<std::string> &value) { return value ? Json(*value) : Json(nullptr); }
Json orNull(const std::string &value) { return value.empty() ? Json(nullptr) : Json(value); }
} // namespace

// The comparison is strict: a heartbeat 89 seconds old still counts, one exactly 90 seconds old
// does not. A device that has never reported is offline unless alwaysOnline is set. The caller
// passes the time, so several devices can be judged against the same instant.
bool DeviceRecord::isOnline(Clock::time_point now) const {
    return alwaysOnline || (lastSeen && now - *lastSeen < DeviceStore::onlineWindow);
}

Json DeviceRecord::toJson(Clock::time_point now) const {
    return Json{{"id", id},
                {"device_name", deviceName},
                {"platform", platform},
                {"platform_version", orNull(platformVersion)},
                {"app_version", orNull(appVersion)},
                {"public_key", publicKey},
                {"exit_helper_public_key", nullptr},
                {"public_ipv4", orNull(publicIpv4)},
                {"public_ipv6", orNull(publicIpv6)},
                {"local_ipv4", orNull(localIpv4)},
                {"status", status},
                {"is_node_approved", isNodeApproved},
                {"is_exit_node_capable", isExitNodeCapable},
                {"prefer_local_exit_breakout", preferLocalExitBreakout},
                {"is_sharing_allowed", isSharingAllowed},
                {"bridge_enabled", bridgeEnabled},
                {"is_online", isOnline(now)},
                {"created_at", isoTime(createdAt)},
                {"updated_at", isoTime(updatedAt)},
                {"mesh_ipv4", orNull(meshAddress.substr(0, meshAddress.find('/')))}};
}

Json DeviceRecord::sessionConfigJson() const {
    Json peers = Json::array();
    for (std::size_t i = 0; i < nodePeers.size(); ++i) {
        const NodePeer &peer = nodePeers[i];
        // Session ids come from the position in nodePeers, counted from 1: the second peer of
        // dev_4 is "sess_dev_4_2". Reordering the peers therefore moves an id to another peer.
        peers.push_back(Json{{"session_id", "sess_" + id + "_" + std::to_string(i + 1)},
                             {"source_device_id", peer.sourceDeviceId},
                             {"source_device_name", peer.sourceDeviceName},
                             {"public_key", peer.publicKey},
                             {"allowed_ips", peer.allowedIps},
                             {"persistent_keepalive", 25},
                             {"mode", peer.mode},
                             {"active_transport", "hub"},
                             {"traffic_owner", "node"},
                             {"dns_entries", Json::array()}});
    }
    return Json{{"device_id", id},
                {"interface",
                 Json{{"address", Json::array({meshAddress})},
                      {"listen_port", listenPort},
                      {"private_key_ref", "device"},
                      {"relay_endpoint", orNull(relayEndpoint)},
                      {"relay_public_key", orNull(relayPublicKey)},
                      {"exit_listen_port", nullptr},
                      {"relay_tunnel_address", nullptr}}},
                {"peers", peers}};
}

// Takes the record by value, fills in what the store decides and returns the finished copy, which
// is how the caller learns the id and mesh address.
DeviceRecord DeviceStore::add(DeviceRecord record) {
    std::lock_guard lock(m_mutex);
    // The number is used up even when the caller brings its own id, since the mesh address below
    // is built from it too.
    const int number = m_nextId++;
    if (record.id.empty()) { // a test may name its device
        record.id = "dev_" + std::to_string(number);
    }
    record.meshAddress = "100.64." + std::to_string(number / 250) + "." + std::to_string(number % 250 + 2) + "/32";
    const auto now = Clock::now();
    if (record.createdAt == Clock::time_point{}) {
        record.createdAt = now;
    }
    // A backdated record, such as a seeded one, counts as updated now; with a creation time ahead
    // of the clock, the maximum keeps updatedAt from falling before createdAt.
    record.updatedAt = std::max(record.createdAt, now);
    m_devices.push_back(record);
    return record;
}

// Newest first comes from walking the vector backwards, as add appends at the end. makeDemoNode
// relies on this order when it picks peers.
std::vector<DeviceRecord> DeviceStore::list(const std::string &ownerId) const {
    std::lock_guard lock(m_mutex);
    std::vector<DeviceRecord> owned;
    for (auto it = m_devices.rbegin(); it != m_devices.rend(); ++it) {
        if (it->ownerId == ownerId) {
            owned.push_back(*it);
        }
    }
    return owned;
}

// The owner is part of the lookup, so another account's device looks the same as one that does not
// exist.
std::optional<DeviceRecord> DeviceStore::get(const std::string &ownerId, const std::string &id) const {
    std::lock_guard lock(m_mutex);
    for (const auto &device : m_devices) {
        if (device.ownerId == ownerId && device.id == id) {
            return device;
        }
    }
    return std::nullopt;
}

// Does not check the owner, so a caller that must keep accounts apart needs get instead.
std::optional<DeviceRecord> DeviceStore::findById(const std::string &id) const {
    std::lock_guard lock(m_mutex);
    for (const auto &device : m_devices) {
        if (device.id == id) {
            return device;
        }
    }
    return std::nullopt;
}

// Expects the caller to hold m_mutex already, as update does; locking here would deadlock. The
// pointer goes into the vector and is good only under that lock, because a later add or remove can
// move the records.
DeviceRecord *DeviceStore::find(const std::string &ownerId, const std::string &id) {
    for (auto &device : m_devices) {
        if (device.ownerId == ownerId && device.id == id) {
            return &device;
        }
    }
    return nullptr;
}

bool DeviceStore::remove(const std::string &ownerId, const std::string &id) {
    std::lock_guard lock(m_mutex);
    const auto it = std::find_if(m_devices.begin(), m_devices.end(),
                                 [&](const DeviceRecord &d) { return d.ownerId == ownerId && d.id == id; });
    if (it == m_devices.end()) {
        return false;
    }
    m_devices.erase(it);
    return true;
}

// Returns 32 random bytes as base64, the text form of a WireGuard key; no private key is made to
// go with it. 32 bytes encode to 44 characters, and EVP_EncodeBlock adds a terminator, so 45 of
// the 48 bytes are used. Throws when the random generator fails.
std::string DeviceStore::randomPublicKey() {
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        throw std::runtime_error("no randomness");
    }
    unsigned char encoded[48] = {};
    EVP_EncodeBlock(encoded, raw, sizeof raw);
    return reinterpret_cast<const char *>(encoded);
}

// The length is checked first, which also bounds the decode: 44 characters make 44 / 4 * 3 = 33
// bytes, within the buffer. Characters outside base64 make EVP_DecodeBlock return -1, which fails
// the final comparison.
bool DeviceStore::isWireGuardKey(const std::string &text) {
    if (text.size() != 44 || text.back() != '=') {
        return false;
    }
    unsigned char decoded[48];
    const int length = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char *>(text.data()), int(text.size()));
    return length == 33; // 32 bytes plus the padding byte EVP_DecodeBlock counts
}

std::optional<DeviceRecord> DeviceStore::makeDemoNode(const std::string &ownerId, const std::string &id,
                                                      const std::string &relayEndpoint) {
    std::vector<NodePeer> peers;
    // The peers are gathered before update is called, because list takes the mutex that update
    // holds while it runs the lambda. With newest first, the latest other device becomes the
    // "peer" and the one before it the "exit". An account with no other device gets a node without
    // peers.
    for (const DeviceRecord &other : list(ownerId)) {
        if (other.id == id || peers.size() == 2) {
            continue;
        }
        NodePeer peer;
        peer.publicKey = other.publicKey;
        peer.allowedIps = {other.meshAddress};
        peer.mode = peers.empty() ? "peer" : "exit";
        peer.sourceDeviceId = other.id;
        peer.sourceDeviceName = other.deviceName;
        peers.push_back(peer);
    }
    // Made before update, so a failure of the random generator leaves the record untouched.
    const std::string relayKey = randomPublicKey();
    return update(ownerId, id, [&](DeviceRecord &record) {
        record.isNodeApproved = true;
        record.isExitNodeCapable = true;
        record.relayEndpoint = relayEndpoint;
        record.relayPublicKey = relayKey;
        record.nodePeers = peers;
    });
}

// The creation times are spread over the past 120 days to give the list a believable age. Each
// call adds four more devices; nothing checks for earlier ones.
void DeviceStore::seedDemo(const std::string &ownerId) {
    const auto now = Clock::now();
    const auto daysAgo = [now](int days) { return now - std::chrono::hours(24 * days); };
    DeviceRecord server;
    server.ownerId = ownerId;
    server.deviceName = "Home Server";
    server.platform = "linux";
    server.platformVersion = "Debian GNU/Linux 12 (bookworm)";
    server.appVersion = "1.0.0";
    server.publicKey = randomPublicKey();
    server.publicIpv4 = "198.51.100.24";
    server.localIpv4 = "192.168.1.10";
    server.isNodeApproved = true;
    server.isExitNodeCapable = true;
    server.isSharingAllowed = true;
    server.alwaysOnline = true;
    server.createdAt = daysAgo(120);

    DeviceRecord phone;
    phone.ownerId = ownerId;
    phone.deviceName = "Pixel 8";
    phone.platform = "android";
    phone.platformVersion = "15";
    phone.appVersion = "1.0.0";
    phone.publicKey = randomPublicKey();
    phone.publicIpv4 = "203.0.113.41";
    phone.alwaysOnline = true; // it is the source of the home server's live exit session below
    phone.createdAt = daysAgo(60);

    DeviceRecord workstation;
    workstation.ownerId = ownerId;
    workstation.deviceName = "Office Workstation";
    workstation.platform = "windows";
    workstation.platformVersion = "11 Pro 23H2";
    workstation.appVersion = "1.0.0";
    workstation.publicKey = randomPublicKey();
    workstation.isNodeApproved = true;
    workstation.isSharingAllowed = true;
    workstation.createdAt = daysAgo(45);

    DeviceRecord laptop;
    laptop.ownerId = ownerId;
    laptop.deviceName = "Travel MacBook";
    laptop.platform = "macos";
    laptop.platformVersion = "15.1";
    laptop.appVersion = "1.0.0";
    laptop.publicKey = randomPublicKey();
    laptop.createdAt = daysAgo(12);

    // Filled in before add(server), since add stores a copy and later edits to the local record
    // would not reach the store. The duration and started_at use the same 3725 seconds (1 h 2 min
    // 5 s), so the two agree.
    server.activeConnections = Json::array({Json{{"session_id", "sess_demo_1"},
                                                 {"user_email", "demo@tarnvale.test"},
                                                 {"user_display_name", "Demo User"},
                                                 {"source_device_name", phone.deviceName},
                                                 {"mode", "exit"},
                                                 {"active_transport", "direct"},
                                                 {"traffic_owner", "demo@tarnvale.test"},
                                                 {"duration_seconds", 3725},
                                                 {"total_bytes", 48211968},
                                                 {"started_at", isoTime(now - std::chrono::seconds(3725))},
                                                 {"last_handshake_at", isoTime(now - std::chrono::seconds(20))}}});
    // Added oldest first, so that the list (newest first) reads laptop, workstation, phone, server.
    add(server);
    add(phone);
    add(workstation);
    add(laptop);
}

} // namespace devbackend
