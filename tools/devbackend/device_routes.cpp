/*
 * Answers the HTTP requests about a user's devices: listing, registering, changing and revoking
 * them, heartbeats, the session config a node applies, and the connections towards a device. Each
 * handler first resolves the signed-in user, then checks its input, and only then reads or changes
 * the device store under that user's id. The input checks write the 400 answer themselves and
 * return false, so a caller that sees false has only to return. The session config is not stored
 * in its final form but rebuilt from the device and the live sessions on each request, and a hash
 * of its text serves as the version a long poll waits on.
 */
#include "dev_backend.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>

namespace devbackend {

namespace {

using Clock = std::chrono::system_clock;

// Refuses keys the endpoint does not know, as a strict backend does; the error names the first.
bool onlyKnownKeys(const Json &body, const std::set<std::string> &allowed, httplib::Response &res) {
    // The body keeps the order it was sent in, so with several unknown keys the error names the
    // one the client wrote first.
    for (const auto &[key, value] : body.items()) {
        if (!allowed.contains(key)) {
            DevBackend::sendError(res, 400, "Unknown field \"" + key + "\".");
            return false;
        }
    }
    return true;
}

// Reads a field that has to be present as a string. On failure the 400 is already written and
// `out` is left as it was; JSON null counts as not text, while an empty string passes, so callers
// that need content check for it themselves.
bool requireText(const Json &body, const char *key, httplib::Response &res, std::string &out) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) {
        DevBackend::sendError(res, 400, std::string("\"") + key + "\" must be text.");
        return false;
    }
    out = it->get<std::string>();
    return true;
}

// Cuts blanks, tabs and line ends from both ends but keeps inner ones: for " a b " the first kept
// index is 1 and the last 3, so 3 characters from index 1 are taken. Text that is all blank
// returns early, because substr with npos as its start would throw.
std::string trimmed(const std::string &text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The session config of one of the user's devices, or none for a device it does not own. The
// node's peers: the demo's fixed ones and every active session towards it (the source device's
// registered key and mesh address), so a connect adds a peer on the node's next sync and a
// disconnect removes it.
std::optional<nlohmann::ordered_json> sessionConfigOf(DevBackend &backend, DeviceStore &store,
                                                      const std::string &userId, const std::string &deviceId) {
    const auto device = store.get(userId, deviceId);
    if (!device) {
        return std::nullopt;
    }
    auto config = device->sessionConfigJson();
    // A WireGuard interface tells its peers apart by public key, so the keys already listed are
    // collected first and no session may add one of them again.
    std::set<std::string> keys;
    for (const auto &peer : config["peers"]) {
        keys.insert(peer["public_key"].get<std::string>());
    }
    for (const SessionEntry &session : backend.sessions().activeTowards(device->id)) {
        const auto source = store.findById(session.sourceDeviceId);
        // The insert has to stay last: it runs only once the source device exists and its key is
        // well formed, and it fails for a key already taken. Two sessions from the same device
        // therefore yield one peer, the first in the order activeTowards gives.
        if (!source || !DeviceStore::isWireGuardKey(source->publicKey) || !keys.insert(source->publicKey).second) {
            continue;
        }
        // The peer may use only the source device's own mesh address. The keepalive is in seconds.
        config["peers"].push_back({{"session_id", session.id},
                                   {"source_device_id", source->id},
                                   {"source_device_name", source->deviceName},
                                   {"public_key", source->publicKey},
                                   {"allowed_ips", nlohmann::ordered_json::array({source->meshAddress})},
                                   {"persistent_keepalive", 25},
                                   {"mode", session.mode},
                                   {"active_transport", session.transport},
                                   {"traffic_owner", "node"},
                                   {"dns_entries", nlohmann::ordered_json::array()}});
    }
    return config;
}

// A strong entity tag of an answer body (FNV-1a: it only has to tell versions apart).
std::string entityTag(const std::string &body) {
    // The bytes are read as unsigned, since a sign-extended byte above 127 would also flip the
    // upper bits of the hash. The multiplication is meant to wrap at 64 bits.
    std::uint64_t hash = 14695981039346656037ULL;
    for (const unsigned char c : body) {
        hash = (hash ^ c) * 1099511628211ULL;
    }
    // Sixteen hex digits and the terminator take 17 bytes. The quotes added below belong to the
    // tag, and namesTag compares with them included.
    char text[19];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return std::string("\"") + text + "\"";
}

// Whether an If-None-Match list names this tag (weak comparison, as for a GET).
bool namesTag(const std::string &header, const std::string &tag) {
    // Walks the comma-separated entries. For W/"a", "b" the comma is at 5, so the first entry
    // becomes "a" once its W/ is dropped; the next search finds no comma, takes the end at 10
    // instead, and start becomes 11, which ends the loop.
    size_t start = 0;
    while (start <= header.size()) {
        const size_t comma = std::min(header.find(',', start), header.size());
        std::string entry = trimmed(header.substr(start, comma - start));
        if (entry.rfind("W/", 0) == 0) {
            entry.erase(0, 2);
        }
        // An absent header arrives as empty text and still gives one empty entry, which must not
        // count as a match. A "*" matches whatever the current version is.
        if (!entry.empty() && (entry == tag || entry == "*")) {
            return true;
        }
        start = comma + 1;
    }
    return false;
}

// The "wait" preference of a Prefer header, at most 30 seconds; none without one.
std::optional<std::chrono::seconds> preferredWait(const std::string &header) {
    size_t start = 0;
    while (start <= header.size()) {
        const size_t comma = std::min(header.find(',', start), header.size());
        const std::string entry = trimmed(header.substr(start, comma - start));
        if (entry.rfind("wait=", 0) == 0) {
            const std::string digits = entry.substr(5);
            // The limit of six digits keeps std::stol far from overflow, which would throw.
            // "wait=5" gives 5 seconds and "wait=120" is cut to 30, while "wait=-1" or "wait="
            // ends the search with none, even if another wait follows.
            if (!digits.empty() && digits.size() <= 6 && digits.find_first_not_of("0123456789") == std::string::npos) {
                return std::chrono::seconds(std::min(std::stol(digits), 30L));
            }
            return std::nullopt;
        }
        start = comma + 1;
    }
    return std::nullopt;
}

// An IPv6 address fills all 16 bytes of the buffer and an IPv4 address only 4. inet_pton returns 1
// just for a well-formed address of the given family, so 0 and -1 both count as no address.
bool isAddress(int family, const std::string &text) {
    unsigned char buffer[16];
    return inet_pton(family, text.c_str(), buffer) == 1;
}

// An address field that may be left out; when given it must be text and an address of `family`.
bool optionalAddress(const Json &body, const char *key, int family, httplib::Response &res,
                     std::optional<std::string> &out) {
    // Leaving the key out is a success with `out` untouched, whereas an explicit null is refused
    // by requireText.
    if (!body.contains(key)) {
        return true;
    }
    std::string text;
    if (!requireText(body, key, res, text)) {
        return false;
    }
    if (!isAddress(family, text)) {
        DevBackend::sendError(res, 400, std::string(key) + (family == AF_INET ? " is not an IPv4 address." : " is not an IPv6 address."));
        return false;
    }
    out = text;
    return true;
}

} // namespace

// The handlers keep references to the backend and its device store, so the backend must outlive
// the routes. In the patterns `[^/]+` takes a single path segment, which keeps the plain device
// routes from also matching longer paths such as the heartbeat.
void registerDeviceRoutes(Routes &routes, DevBackend &backend) {
    DeviceStore &store = backend.devices();

    routes.get("/devices", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        Json list = Json::array();
        // One instant is used for the whole list, so all devices are rendered against the same
        // time.
        const auto now = Clock::now();
        for (const auto &device : store.list(user->id)) {
            list.push_back(device.toJson(now));
        }
        DevBackend::sendJson(res, 200, list);
    });

    routes.post("/devices/register", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        // The body is parsed only for a signed-in user, so an anonymous request ends with the 401
        // whatever it carries.
        auto body = user ? DevBackend::parseBody(req, res) : std::nullopt;
        if (!body || !onlyKnownKeys(*body, {"device_name", "platform", "platform_version", "app_version", "public_key"}, res)) {
            return;
        }
        DeviceRecord record;
        record.ownerId = user->id;
        // The chain stops at the first bad field, so just one error is written; the half-filled
        // record is dropped.
        if (!requireText(*body, "device_name", res, record.deviceName) ||
            !requireText(*body, "platform", res, record.platform) ||
            !requireText(*body, "platform_version", res, record.platformVersion) ||
            !requireText(*body, "app_version", res, record.appVersion) ||
            !requireText(*body, "public_key", res, record.publicKey)) {
            return;
        }
        record.deviceName = trimmed(record.deviceName);
        // The check follows the trimming, so a name made only of blanks is refused and outer
        // blanks do not count towards the 64.
        if (record.deviceName.empty() || record.deviceName.size() > 64) {
            return DevBackend::sendError(res, 400, "Device name must be 1 to 64 characters.");
        }
        if (!DeviceStore::isWireGuardKey(record.publicKey)) {
            return DevBackend::sendError(res, 400, "public_key is not a WireGuard public key.");
        }
        const DeviceRecord created = store.add(record);
        // Has to follow the add, as it needs the id of the stored record.
        if (store.nodeOnRegister()) {
            store.makeDemoNode(user->id, created.id);
        }
        DevBackend::sendJson(res, 201, Json{{"device_id", created.id}, {"message", "Device registered."}});
    });

    routes.get(R"(/devices/([^/]+))", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        const auto device = store.get(user->id, req.matches[1]);
        if (!device) {
            return DevBackend::sendError(res, 404, "Device not found.");
        }
        DevBackend::sendJson(res, 200, device->toJson(Clock::now()));
    });

    routes.patch(R"(/devices/([^/]+))", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        auto body = user ? DevBackend::parseBody(req, res) : std::nullopt;
        // These flags are checked for type before anything is stored. A new flag belongs here, in
        // the allowed keys below and in the update further down; if it were missing here, a value
        // that is not a boolean would make get<bool>() throw in the middle of the update.
        static const std::set<std::string> flags = {"is_node_approved", "is_exit_node_capable",
                                                    "prefer_local_exit_breakout", "is_sharing_allowed"};
        if (!body || !onlyKnownKeys(*body, {"device_name", "public_key", "is_node_approved", "is_exit_node_capable",
                                            "prefer_local_exit_breakout", "is_sharing_allowed"},
                                    res)) {
            return;
        }
        if (body->empty()) {
            return DevBackend::sendError(res, 400, "Nothing to update.");
        }
        std::string name;
        if (body->contains("device_name")) {
            if (!requireText(*body, "device_name", res, name)) {
                return;
            }
            name = trimmed(name);
            if (name.empty() || name.size() > 64) {
                return DevBackend::sendError(res, 400, "Device name must be 1 to 64 characters.");
            }
        }
        std::string key;
        if (body->contains("public_key")) {
            if (!requireText(*body, "public_key", res, key)) {
                return;
            }
            if (!DeviceStore::isWireGuardKey(key)) {
                return DevBackend::sendError(res, 400, "public_key is not a WireGuard public key.");
            }
        }
        for (const auto &flag : flags) {
            if (body->contains(flag) && !(*body)[flag].is_boolean()) {
                return DevBackend::sendError(res, 400, "\"" + flag + "\" must be true or false.");
            }
        }
        // All checks on the body are done by now, so a refused request changes nothing. It also
        // means a bad body gets its 400 even when the device does not exist.
        const auto updated = store.update(user->id, req.matches[1], [&](DeviceRecord &device) {
            // Empty stands for "not sent", which is unambiguous because a name that was sent empty
            // has been refused above.
            if (!name.empty()) {
                device.deviceName = name;
            }
            if (!key.empty()) {
                device.publicKey = key;
            }
            const auto flag = [&](const char *k, bool &field) {
                // A flag left out keeps its stored value; one sent as false is written.
                if (body->contains(k)) {
                    field = (*body)[k].get<bool>();
                }
            };
            flag("is_node_approved", device.isNodeApproved);
            flag("is_exit_node_capable", device.isExitNodeCapable);
            flag("prefer_local_exit_breakout", device.preferLocalExitBreakout);
            flag("is_sharing_allowed", device.isSharingAllowed);
        });
        if (!updated) {
            return DevBackend::sendError(res, 404, "Device not found.");
        }
        DevBackend::sendJson(res, 200, updated->toJson(Clock::now()));
    });

    routes.del(R"(/devices/([^/]+))", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        if (!store.remove(user->id, req.matches[1])) {
            return DevBackend::sendError(res, 404, "Device not found.");
        }
        DevBackend::sendJson(res, 200, Json{{"message", "Device revoked."}});
    });

    routes.post(R"(/devices/([^/]+)/heartbeat)", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        // No body at all is a heartbeat without addresses.
        Json body = Json::object();
        if (!req.body.empty()) {
            auto parsed = DevBackend::parseBody(req, res);
            if (!parsed || !onlyKnownKeys(*parsed, {"local_ipv4", "public_ipv6"}, res)) {
                return;
            }
            body = std::move(*parsed);
        }
        std::optional<std::string> local;
        std::optional<std::string> ipv6;
        if (!optionalAddress(body, "local_ipv4", AF_INET, res, local) ||
            !optionalAddress(body, "public_ipv6", AF_INET6, res, ipv6)) {
            return;
        }
        // The public IPv4 is the address the request came from, as a real backend sees it.
        const std::string seenFrom = req.remote_addr;
        // A heartbeat replaces all the addresses rather than merging them: one without
        // "local_ipv4" clears the value an earlier heartbeat stored.
        const auto updated = store.update(user->id, req.matches[1], [&](DeviceRecord &device) {
            device.localIpv4 = local;
            device.publicIpv6 = ipv6;
            // A request that came over IPv6 leaves the device without a public IPv4.
            device.publicIpv4 = isAddress(AF_INET, seenFrom) ? std::optional(seenFrom) : std::nullopt;
            device.lastSeen = Clock::now();
        });
        if (!updated) {
            return DevBackend::sendError(res, 404, "Device not found.");
        }
        // Taking the values from the device's JSON form gives them the same shape as in the other
        // device answers. Reading a missing key of a const Json is undefined, so toJson must write
        // these three keys even for addresses that are not set.
        const Json answer = updated->toJson(Clock::now());
        DevBackend::sendJson(res, 200,
                             Json{{"public_ipv4", answer["public_ipv4"]},
                                  {"public_ipv6", answer["public_ipv6"]},
                                  {"local_ipv4", answer["local_ipv4"]}});
    });

    // A node keeps one of these open (If-None-Match with the version it applied, "Prefer: wait=N")
    // and learns of a session towards it at once instead of on its next sync.
    routes.get(R"(/devices/([^/]+)/sessions/config)", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        const std::string deviceId = req.matches[1];
        std::optional<nlohmann::ordered_json> config = sessionConfigOf(backend, store, user->id, deviceId);
        if (!config) {
            return DevBackend::sendError(res, 404, "Device not found.");
        }
        // The tag covers the exact text, so a different order of peers or keys counts as a new
        // version too.
        std::string etag = entityTag(config->dump());
        const std::optional<std::chrono::seconds> wait = preferredWait(req.get_header_value("Prefer"));
        // Tells the client the wait after the cap, so a request for 120 seconds sees "wait=30".
        if (wait) {
            res.set_header("Preference-Applied", "wait=" + std::to_string(wait->count()));
        }
        const std::string known = req.get_header_value("If-None-Match");
        // Only a client that already has the current version is held. One without If-None-Match,
        // or with an older tag, gets the config at once.
        if (namesTag(known, etag)) {
            // Without a wait preference the deadline is now, so the loop ends on its first check
            // and the 304 goes out directly.
            const auto deadline = std::chrono::steady_clock::now() + wait.value_or(std::chrono::seconds(0));
            while (true) {
                const auto now = std::chrono::steady_clock::now();
                if (now >= deadline) {
                    break;
                }
                // The count must be read before the config is rebuilt. A change made during the
                // rebuild is then newer than `seen` and the wait below notices it; read
                // afterwards, the count would include that change and the request could sleep
                // through it.
                const std::uint64_t seen = backend.changeCount();
                config = sessionConfigOf(backend, store, user->id, deviceId);
                // The device can be revoked while the request is held.
                if (!config) {
                    return DevBackend::sendError(res, 404, "Device not found.");
                }
                etag = entityTag(config->dump());
                if (!namesTag(known, etag)) {
                    break;
                }
                // Waits in slices of at most 250 ms and never past the deadline: with 10 seconds
                // left the slice is 250 ms, with 100 ms left it is 100.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
                if (!backend.awaitChange(seen, std::min(left, std::chrono::milliseconds(250)))) {
                    break; // shutting down: the client asks again elsewhere
                }
            }
            // The loop ends on a new version, at the deadline or on shutdown. In the last two
            // cases the client's tag still matches, and it gets a 304 without a body.
            if (namesTag(known, etag)) {
                res.status = 304;
                res.set_header("ETag", etag);
                return;
            }
        }
        // The config and its tag are replaced together in the loop, so this tag belongs to the
        // config being sent.
        res.set_header("ETag", etag);
        DevBackend::sendJson(res, 200, *config);
    });

    routes.get(R"(/devices/([^/]+)/active-connections)", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        const auto device = store.get(user->id, req.matches[1]);
        if (!device) {
            return DevBackend::sendError(res, 404, "Device not found.");
        }
        // Live sessions towards the device first (newest first), then what was seeded.
        Json connections = Json::array();
        const auto live = backend.sessions().activeTowards(device->id);
        const auto now = Clock::now();
        for (auto it = live.rbegin(); it != live.rend(); ++it) {
            const auto owner = backend.accounts().userById(it->ownerId);
            // A session whose owner's account is not found is still listed, with empty texts for
            // the owner. The duration is cut to whole seconds, so 90.7 becomes 90.
            connections.push_back(
                Json{{"session_id", it->id},
                     {"user_email", owner ? owner->email : std::string()},
                     {"user_display_name", owner ? owner->displayName : std::string()},
                     {"source_device_name", it->sourceDeviceName},
                     {"mode", it->mode},
                     {"active_transport", it->transport},
                     {"traffic_owner", owner ? owner->email : std::string()},
                     {"duration_seconds", std::chrono::duration_cast<std::chrono::seconds>(now - it->startedAt).count()},
                     {"total_bytes", it->downloadBytes + it->uploadBytes},
                     {"started_at", isoTime(it->startedAt)},
                     {"last_handshake_at", nullptr}});
        }
        // Seeded entries are passed on just as they are stored, with no values worked out from the
        // clock.
        for (const auto &seeded : device->activeConnections) {
            connections.push_back(seeded);
        }
        DevBackend::sendJson(res, 200, connections);
    });
}

} // namespace devbackend
