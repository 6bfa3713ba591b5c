// Sessions, relays, the latency and path reports, and billing.
#include "body_checks.h"

#include <algorithm>

namespace devbackend {

namespace {

using Clock = std::chrono::system_clock;

} // namespace

// The handlers keep references to backend and its two stores and run after this function has
// returned, so the backend must outlive the routes.
void registerSessionRoutes(Routes &routes, DevBackend &backend) {
    SessionStore &sessions = backend.sessions();
    DeviceStore &devices = backend.devices();

    routes.post("/sessions/connect", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        const auto body = DevBackend::parseBody(req, res);
        if (!body || !checkFields(*body,
                                  {{"source_device_id", isNonEmptyText, true, "text"},
                                   {"target_type", isNonEmptyText, true, "text"},
                                   {"target_id", isNonEmptyText, true, "text"},
                                   {"mode", isText, true, "\"peer\" or \"exit\""},
                                   {"route_mode", isText, true, "\"direct\" or \"hub\""},
                                   {"use_relay", isBool, true, "a boolean"},
                                   {"relay_latency_reports", isList, false, "a list"}},
                                  res)) {
            return;
        }
        const std::string mode = (*body)["mode"];
        const std::string route = (*body)["route_mode"];
        // checkFields only made sure that mode and route_mode are text, so their permitted values
        // are compared here.
        if (mode != "peer" && mode != "exit") {
            return DevBackend::sendError(res, 400, "\"mode\" must be \"peer\" or \"exit\".");
        }
        if (route != "direct" && route != "hub") {
            return DevBackend::sendError(res, 400, "\"route_mode\" must be \"direct\" or \"hub\".");
        }
        // use_relay repeats what route_mode already says and must agree with it: false with
        // "direct", true with "hub". Any other pair is refused rather than one of the two being
        // preferred.
        if ((*body)["use_relay"].get<bool>() != (route != "direct")) {
            return DevBackend::sendError(res, 400, "\"use_relay\" does not match \"route_mode\".");
        }
        // A missing list becomes an empty one and the loop is skipped. Exactly three keys together
        // with the three contains tests means that an extra key is refused as well as a missing
        // one.
        for (const auto &report : body->value("relay_latency_reports", Json::array())) {
            if (!report.is_object() || report.size() != 3 || !report.contains("node_id") || !report["node_id"].is_string() ||
                !report.contains("latency_ms") || !report["latency_ms"].is_number() || !report.contains("reachable") ||
                !report["reachable"].is_boolean()) {
                return DevBackend::sendError(res, 400, "Each relay latency report needs node_id, latency_ms and reachable.");
            }
        }
        const auto source = devices.get(user->id, (*body)["source_device_id"]);
        auto target = devices.get(user->id, (*body)["target_id"]);
        // The source must be a device of the caller, but the target may belong to someone else if
        // it was shared with the caller or sits in one of their groups. findById does not ask for
        // an owner, so it runs only after reaches has agreed.
        if (!target && backend.nodeAccess(user->id).reaches((*body)["target_id"])) {
            target = devices.findById((*body)["target_id"]);
        }
        // A target that exists but is out of the caller's reach gets the same answer as one that
        // does not exist. findById can also come back empty, so target is tested after both
        // lookups.
        if (!source || !target) {
            return DevBackend::sendError(res, 404, "Device not found.");
        }
        if (source->id == target->id) {
            return DevBackend::sendError(res, 400, "A device cannot connect to itself.");
        }
        // Taken once as a copy, so the refusal below and the choice of transport follow the same
        // policy even if it is replaced meanwhile.
        const RoutePolicy policy = sessions.routePolicy();
        // A direct session needs the address the target last reported from; without one only
        // the relay can reach it.
        if (route == "direct" && (policy.refuseDirect || (!policy.forcedTransport && !target->publicIpv4))) {
            return DevBackend::sendError(res, 422, "No direct route to this device.");
        }
        // A forced transport replaces the requested route. If "direct" is asked for and "hub" is
        // forced, the answer carries desired_route_mode "direct" and active_transport "hub".
        const std::string transport = policy.forcedTransport.value_or(route);

        SessionEntry entry;
        entry.ownerId = user->id;
        entry.sourceDeviceId = source->id;
        entry.sourceDeviceName = source->deviceName;
        entry.targetType = (*body)["target_type"];
        entry.targetId = target->id;
        entry.targetName = target->deviceName;
        entry.mode = mode;
        entry.transport = transport;
        // add assigns the id and the start time to its own copy, so session_id has to come from
        // created and not from entry.
        const SessionEntry created = sessions.add(entry);

        // A forced "direct" passes the check above even when the target has no public address. The
        // second condition covers that case: the relay endpoint is used and the empty optional is
        // not read.
        const std::string endpoint = transport == "direct" && target->publicIpv4
                                         ? *target->publicIpv4 + ":" + std::to_string(DeviceRecord::listenPort)
                                         : std::string("relay-eu1.tarnvale.test:51820");
        // In exit mode the peer takes all IPv4 traffic; in peer mode only traffic for the target's
        // mesh address goes through the tunnel.
        const Json allowed = mode == "exit" ? Json::array({"0.0.0.0/0"}) : Json::array({target->meshAddress});
        // The interface part describes the source device and the peer part the target. The private
        // key is given as a reference, so no key material is in the answer apart from the target's
        // public key.
        DevBackend::sendJson(
            res, 200,
            Json{{"session_id", created.id},
                 {"resolved_device_id", target->id},
                 {"resolved_device_public_ip", target->publicIpv4 ? Json(*target->publicIpv4) : Json(nullptr)},
                 {"desired_route_mode", route},
                 {"active_transport", transport},
                 {"traffic_owner", "node"},
                 {"next_hop", transport == "direct" ? target->id : "relay-eu1"},
                 {"client_cidr", source->meshAddress},
                 {"wireguard",
                  {{"interface",
                    {{"private_key_ref", "device"},
                     {"address", Json::array({source->meshAddress})},
                     // The mesh resolver sits on the relay; a direct session to one of the
                     // account's own devices has none to offer.
                     {"dns", transport == "direct" ? Json::array() : Json::array({"100.64.0.1"})}}},
                   {"peer",
                    {{"public_key", target->publicKey},
                     {"endpoint", endpoint},
                     {"allowed_ips", allowed},
                     {"persistent_keepalive", 25}}}}},
                 {"expires_in", 300},
                 {"selected_exit_node_id", mode == "exit" ? Json(target->id) : Json(nullptr)}});
    });

    routes.post(R"(/sessions/([^/]+)/disconnect)", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        // end also reports success for a session that has already ended, so a repeated disconnect
        // answers 200. The 404 is for an id that is unknown or belongs to another account.
        if (!sessions.end(user->id, req.matches[1])) {
            return DevBackend::sendError(res, 404, "Session not found.");
        }
        DevBackend::sendJson(res, 200, Json{{"message", "Session ended."}});
    });

    routes.get("/sessions", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        Json list = Json::array();
        for (const auto &session : sessions.list(user->id)) {
            list.push_back(session.toJson());
        }
        DevBackend::sendJson(res, 200, list);
    });

    routes.get("/nodes/available", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        // One point in time serves all entries, so every device in the answer is judged online or
        // offline at the same moment.
        const auto now = Clock::now();
        // Builds the entry shared by all three lists. An empty ownerName marks the caller's own
        // device and leaves owner_display_name out. mesh_ipv4 is the part of meshAddress before
        // the slash; without a slash find gives npos and substr keeps the whole text.
        const auto node = [&](const DeviceRecord &device, const std::string &ownerName) {
            Json entry{{"device_id", device.id},
                       {"device_name", device.deviceName},
                       {"platform", device.platform},
                       {"public_key", device.publicKey},
                       {"public_ipv4", device.publicIpv4 ? Json(*device.publicIpv4) : Json(nullptr)},
                       {"is_online", device.isOnline(now)},
                       {"is_exit_node_capable", device.isExitNodeCapable},
                       {"mesh_ipv4", device.meshAddress.substr(0, device.meshAddress.find('/'))}};
            if (!ownerName.empty()) {
                entry["owner_display_name"] = ownerName;
            }
            return entry;
        };
        Json owned = Json::array();
        for (const auto &device : devices.list(user->id)) {
            owned.push_back(node(device, ""));
        }
        // A copy of the caller's access, so both loops below work on the same state of shares and
        // groups.
        const NodeAccess access = backend.nodeAccess(user->id);
        Json shared = Json::array();
        for (const auto &entry : access.shared) {
            // Access entries hold device ids, not devices. An id that no longer resolves is
            // skipped, and the rest of the list is still answered.
            if (const auto device = devices.findById(entry.deviceId)) {
                shared.push_back(node(*device, entry.ownerDisplayName));
            }
        }
        Json groups = Json::array();
        for (const auto &group : access.groups) {
            Json nodes = Json::array();
            for (const auto &id : group.deviceIds) {
                if (const auto device = devices.findById(id)) {
                    // A group can contain the caller's own devices; these go without an owner
                    // name, just as in the owned list.
                    nodes.push_back(node(*device, device->ownerId == user->id ? "" : group.ownerDisplayName));
                }
            }
            // A group stays in the answer even when none of its ids resolves, with an empty nodes
            // list.
            groups.push_back(Json{{"group_id", group.id}, {"group_name", group.name}, {"nodes", nodes}});
        }
        DevBackend::sendJson(res, 200, Json{{"owned", owned}, {"groups", groups}, {"shared", shared}});
    });

    routes.get("/nodes/relays", [&](const httplib::Request &req, httplib::Response &res) {
        if (backend.requireUser(req, res)) {
            DevBackend::sendJson(res, 200, Json{{"nodes", sessions.relays()}});
        }
    });

    routes.post("/nodes/latency-report", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        const auto body = DevBackend::parseBody(req, res);
        if (!body || !checkFields(*body, {{"source_device_id", isNonEmptyText, true, "text"}, {"reports", isList, true, "a list"}},
                                  res)) {
            return;
        }
        // accepted is the length of the list sent, so an empty list is valid and answers 0.
        DevBackend::sendJson(res, 200, Json{{"accepted", (*body)["reports"].size()}});
    });

    routes.post("/nodes/path-report", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        const auto body = DevBackend::parseBody(req, res);
        // failure_reason is the one optional field, so a report of a successful handshake can
        // leave it out.
        if (!body || !checkFields(*body,
                                  {{"source_device_id", isNonEmptyText, true, "text"},
                                   {"session_id", isNonEmptyText, true, "text"},
                                   {"target_device_id", isText, true, "text"},
                                   {"transport", isText, true, "text"},
                                   {"handshake_succeeded", isBool, true, "a boolean"},
                                   {"handshake_ms", isInteger, true, "an integer"},
                                   {"failure_reason", isText, false, "text"}},
                                  res)) {
            return;
        }
        DevBackend::sendJson(res, 200, Json{{"message", "Recorded."}});
    });

    routes.get("/billing", [&](const httplib::Request &req, httplib::Response &res) {
        if (const auto user = backend.requireUser(req, res)) {
            // A billing answer set for this account through setBilling takes precedence; without
            // one the billing component works out the status.
            const auto scripted = sessions.billing(user->id);
            DevBackend::sendJson(res, 200, scripted ? *scripted : backend.billing().status(user->id));
        }
    });
}

} // namespace devbackend
