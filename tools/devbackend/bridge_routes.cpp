// Remote bridge and auto-connect: settings of the account's headless nodes, edited from
// another device's app.
#include "body_checks.h"

namespace devbackend {

namespace {

using Clock = std::chrono::system_clock;

// The partner is looked up again for each answer, so its name, addresses and online state come
// from its current record, and only its id is stored with the device. A stored pair id that no
// longer leads to a device gives a null pair, not an error.
Json bridgeJson(const DeviceRecord &device, DeviceStore &devices) {
    Json pair = nullptr;
    if (device.bridgePairId) {
        if (const auto partner = devices.findById(*device.bridgePairId)) {
            pair = Json{{"device_id", partner->id},
                        {"device_name", partner->deviceName},
                        {"platform", partner->platform},
                        {"is_online", partner->isOnline(Clock::now())},
                        {"public_ipv4", partner->publicIpv4 ? Json(*partner->publicIpv4) : Json(nullptr)},
                        {"public_ipv6", partner->publicIpv6 ? Json(*partner->publicIpv6) : Json(nullptr)}};
        }
    }
    // The switch alone is not enough: with the bridge enabled but no partner found, bridge_enabled
    // stays true and channel_id is null. For a running bridge the channel id is derived from this
    // device's own id, so device "d1" reports "vx-d1".
    const bool running = device.bridgeEnabled && !pair.is_null();
    return Json{{"bridge_enabled", device.bridgeEnabled},
                {"pair", pair},
                {"channel_id", running ? Json("vx-" + device.id) : Json(nullptr)},
                {"relay_hub_id", device.bridgeRelayHubId ? Json(*device.bridgeRelayHubId) : Json(nullptr)},
                {"connection_type", device.bridgeConnectionType}};
}

// Works like bridgeJson(): only the target's id is stored, the rest is read from its record at
// this moment, and a target that cannot be found is reported as null.
Json autoConnectJson(const DeviceRecord &device, DeviceStore &devices) {
    Json target = nullptr;
    if (device.autoConnectTargetId) {
        if (const auto other = devices.findById(*device.autoConnectTargetId)) {
            target = Json{{"id", other->id},
                          {"device_name", other->deviceName},
                          {"platform", other->platform},
                          {"is_online", other->isOnline(Clock::now())}};
        }
    }
    return Json{{"target", target}};
}

// These values are repeated in the message text of the bridge PUT's field table, so a new
// connection type has to be added in both places.
bool isConnectionType(const Json &v) {
    return v.is_string() && (v == "hub" || v == "direct_ipv4" || v == "direct_ipv6");
}

} // namespace

// The handlers run after this function has returned, so the local helper lambdas are copied into
// each one; capturing them by reference would leave them dangling. What stays captured by
// reference is the backend and its device store, which must outlive the routes.
void registerBridgeRoutes(Routes &routes, DevBackend &backend) {
    DeviceStore &devices = backend.devices();

    // The caller's device named in the path, or a 404 answer and none.
    const auto ownDevice = [&](const httplib::Request &req, httplib::Response &res) -> std::optional<DeviceRecord> {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return std::nullopt;
        }
        // The handlers work on a copy of the record, so a change made to it would be lost; the PUT
        // handlers write through devices.update() instead.
        auto device = devices.get(user->id, req.matches[1]);
        if (!device) {
            DevBackend::sendError(res, 404, "Device not found.");
        }
        return device;
    };
    // Another active device of the same account, or a 400 answer and false.
    const auto partnerOk = [&](const DeviceRecord &device, const std::string &id, httplib::Response &res) {
        // Tested before the lookup, because the device belongs to its own account and, when
        // active, would pass the checks below.
        if (id == device.id) {
            DevBackend::sendError(res, 400, "A device cannot be paired with itself.");
            return false;
        }
        const auto other = devices.get(device.ownerId, id);
        if (!other || other->status != "active") {
            DevBackend::sendError(res, 400, "\"" + id + "\" is not an active device of this account.");
            return false;
        }
        return true;
    };

    routes.get(R"(/devices/([^/]+)/bridge)", [&, ownDevice](const httplib::Request &req, httplib::Response &res) {
        if (const auto device = ownDevice(req, res)) {
            DevBackend::sendJson(res, 200, bridgeJson(*device, devices));
        }
    });

    routes.put(R"(/devices/([^/]+)/bridge)", [&, ownDevice, partnerOk](const httplib::Request &req, httplib::Response &res) {
        const auto device = ownDevice(req, res);
        if (!device) {
            return;
        }
        const auto body = DevBackend::parseBody(req, res);
        // "enabled" and "connection_type" are required, so each accepted PUT rewrites both, while
        // the two ids may be left out. The check also guarantees the types that the conversions
        // below rely on.
        if (!body || !checkFields(*body,
                                  {{"enabled", isBool, true, "a boolean"},
                                   {"pair_id", isTextOrNull, false, "text or null"},
                                   {"connection_type", isConnectionType, true, "\"hub\", \"direct_ipv4\" or \"direct_ipv6\""},
                                   {"relay_hub_id", isTextOrNull, false, "text or null"}},
                                  res)) {
            return;
        }
        // A null pair_id skips the partner check, since it only clears the pairing. Both ids are
        // checked before the update starts, so a refused request changes nothing.
        if (body->contains("pair_id") && (*body)["pair_id"].is_string() && !partnerOk(*device, (*body)["pair_id"], res)) {
            return;
        }
        if (body->contains("relay_hub_id") && (*body)["relay_hub_id"].is_string()) {
            bool known = false;
            for (const auto &relay : backend.sessions().relays()) {
                known = known || relay.value("id", "") == (*body)["relay_hub_id"];
            }
            if (!known) {
                return DevBackend::sendError(res, 400, "Unknown relay hub.");
            }
        }
        // For the two optional ids, a missing key keeps the stored value, null clears it and text
        // replaces it. A body of {"enabled": false, "connection_type": "hub"} thus turns the
        // bridge off but keeps its partner and relay hub for the next time it is enabled.
        const auto updated = devices.update(device->ownerId, device->id, [&](DeviceRecord &record) {
            record.bridgeEnabled = (*body)["enabled"];
            if (body->contains("pair_id")) {
                record.bridgePairId = (*body)["pair_id"].is_null() ? std::nullopt
                                                                   : std::optional<std::string>((*body)["pair_id"]);
            }
            record.bridgeConnectionType = (*body)["connection_type"];
            if (body->contains("relay_hub_id")) {
                record.bridgeRelayHubId = (*body)["relay_hub_id"].is_null()
                                              ? std::nullopt
                                              : std::optional<std::string>((*body)["relay_hub_id"]);
            }
        });
        DevBackend::sendJson(res, 200, bridgeJson(*updated, devices));
    });

    routes.get(R"(/devices/([^/]+)/auto-connect)", [&, ownDevice](const httplib::Request &req, httplib::Response &res) {
        if (const auto device = ownDevice(req, res)) {
            DevBackend::sendJson(res, 200, autoConnectJson(*device, devices));
        }
    });

    // Here the single field is required: clearing the target takes an explicit null, and an empty
    // object is answered with a 400.
    routes.put(R"(/devices/([^/]+)/auto-connect)", [&, ownDevice, partnerOk](const httplib::Request &req, httplib::Response &res) {
        const auto device = ownDevice(req, res);
        if (!device) {
            return;
        }
        const auto body = DevBackend::parseBody(req, res);
        if (!body || !checkFields(*body, {{"target_id", isTextOrNull, true, "text or null"}}, res)) {
            return;
        }
        // The body is const, and operator[] on a const JSON value needs the key to exist; the
        // required flag in the field table above guarantees that. The reference points into the
        // body, which lives until the handler ends.
        const Json &target = (*body)["target_id"];
        if (target.is_string() && !partnerOk(*device, target, res)) {
            return;
        }
        const auto updated = devices.update(device->ownerId, device->id, [&](DeviceRecord &record) {
            record.autoConnectTargetId = target.is_null() ? std::nullopt : std::optional<std::string>(target);
        });
        DevBackend::sendJson(res, 200, autoConnectJson(*updated, devices));
    });
}

} // namespace devbackend
