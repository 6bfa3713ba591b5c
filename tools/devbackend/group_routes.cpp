// Node groups: the owner's named sets of devices and their members.
#include "dev_backend.h"

namespace devbackend {

namespace {

// A membership holds only the device id, so name, platform and flags are looked up anew for each
// reply and follow later changes to the device. One timestamp serves all members, which judges
// them against the same instant.
Json groupJson(const GroupRecord &group, DeviceStore &devices) {
    const auto now = std::chrono::system_clock::now();
    Json members = Json::array();
    for (const GroupMembership &member : group.members) {
        // A member whose device is gone from the store is still listed, with an empty name,
        // platform "unknown" and both flags false. The `device &&` tests below keep the empty
        // optional from being read.
        const auto device = devices.findById(member.deviceId);
        members.push_back({{"id", member.id},
                           {"node_group_id", group.id},
                           {"device_id", member.deviceId},
                           {"device_name", device ? device->deviceName : ""},
                           {"platform", device ? device->platform : "unknown"},
                           {"is_online", device && device->isOnline(now)},
                           {"is_exit_node_capable", device && device->isExitNodeCapable},
                           {"added_by_user_id", member.addedByUserId},
                           {"created_at", member.createdAt}});
    }
    return Json{{"id", group.id},
                {"owner_user_id", group.ownerId},
                {"name", group.name},
                {"description", group.description ? Json(*group.description) : Json(nullptr)},
                {"status", "active"},
                {"members", members},
                {"created_at", group.createdAt},
                {"updated_at", group.updatedAt}};
}

} // namespace

// The handlers capture backend and groups by reference and run long after this function has
// returned, so the backend must outlive the routes. Each one starts with requireUser and passes
// the resulting user id to the store, which limits it to that account's groups. When there is no
// user, the handler returns without writing to res, leaving the reply to requireUser.
void registerGroupRoutes(Routes &routes, DevBackend &backend) {
    GroupStore &groups = backend.groups();

    routes.get("/node-groups", [&](const httplib::Request &req, httplib::Response &res) {
        if (const auto user = backend.requireUser(req, res)) {
            Json list = Json::array();
            for (const auto &group : groups.list(user->id)) {
                list.push_back(groupJson(group, backend.devices()));
            }
            DevBackend::sendJson(res, 200, list);
        }
    });

    routes.post("/node-groups", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        const auto body = DevBackend::parseBody(req, res);
        if (!body) {
            return;
        }
        // The order matters: indexing a const JSON object with a missing key is undefined, so
        // contains has to come before the lookup. The string test lets the conversion to
        // std::string further down run without throwing.
        if (!body->is_object() || !body->contains("name") || !(*body)["name"].is_string()) {
            return DevBackend::sendError(res, 400, "\"name\" is required.");
        }
        // Extra fields are refused rather than ignored, so a misspelt "descripton" gets a 400 that
        // names it. The key is tested before the type: an unknown field holding a number is
        // reported as unknown, not as wrongly typed. A null description is refused here too,
        // because it is not text.
        for (const auto &[key, value] : body->items()) {
            if (key != "name" && key != "description") {
                return DevBackend::sendError(res, 400, "Unknown field \"" + key + "\".");
            }
            if (!value.is_string()) {
                return DevBackend::sendError(res, 400, "\"" + key + "\" must be text.");
            }
        }
        const std::string name = (*body)["name"];
        // Both limits are inclusive: sizes 1 and 100 pass, 0 and 101 do not.
        if (name.empty() || name.size() > 100) {
            return DevBackend::sendError(res, 400, "A group name has 1 to 100 characters.");
        }
        std::optional<std::string> description;
        // Leaving the field out and sending "" are kept apart: the first shows up as null in the
        // reply, the second as an empty string.
        if (body->contains("description")) {
            description = (*body)["description"].get<std::string>();
        }
        DevBackend::sendJson(res, 201, groupJson(groups.add(user->id, name, description), backend.devices()));
    });

    routes.get(R"(/node-groups/([^/]+))", [&](const httplib::Request &req, httplib::Response &res) {
        if (const auto user = backend.requireUser(req, res)) {
            // The lookup needs both owner and id, so someone else's group gives the same 404 as an
            // unknown id and its existence is not revealed.
            const auto group = groups.get(user->id, req.matches[1]);
            if (!group) {
                return DevBackend::sendError(res, 404, "Group not found.");
            }
            DevBackend::sendJson(res, 200, groupJson(*group, backend.devices()));
        }
    });

    routes.del(R"(/node-groups/([^/]+))", [&](const httplib::Request &req, httplib::Response &res) {
        if (const auto user = backend.requireUser(req, res)) {
            // The memberships go with the group, as they are stored inside it; the devices
            // themselves stay.
            if (!groups.remove(user->id, req.matches[1])) {
                return DevBackend::sendError(res, 404, "Group not found.");
            }
            DevBackend::sendJson(res, 200, Json{{"message", "Group deleted."}});
        }
    });

    routes.post(R"(/node-groups/([^/]+)/members)", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        const auto body = DevBackend::parseBody(req, res);
        if (!body) {
            return;
        }
        // A size of one together with the presence of device_id means there is no other field. The
        // object test is needed as well, since an array can also have one element.
        if (!body->is_object() || body->size() != 1 || !body->contains("device_id") || !(*body)["device_id"].is_string()) {
            return DevBackend::sendError(res, 400, "The body is { \"device_id\": text }.");
        }
        const std::string deviceId = (*body)["device_id"];
        // Checked ahead of the device so that a wrong group is the error reported when both are
        // wrong.
        if (!groups.get(user->id, req.matches[1])) {
            return DevBackend::sendError(res, 404, "Group not found.");
        }
        // Only the account's own devices can join its groups.
        if (!backend.devices().get(user->id, deviceId)) {
            return DevBackend::sendError(res, 404, "Device not found.");
        }
        // The group is looked up again under the store's lock, since another request may have
        // deleted it after the check above; that is when NoGroup is returned. A repeated add gives
        // 409 and leaves the group unchanged.
        switch (groups.addMember(user->id, req.matches[1], deviceId)) {
        case GroupStore::AddResult::Added:
            return DevBackend::sendJson(res, 201, Json{{"message", "Member added."}});
        case GroupStore::AddResult::AlreadyMember:
            return DevBackend::sendError(res, 409, "The device is already in this group.");
        case GroupStore::AddResult::NoGroup:
            return DevBackend::sendError(res, 404, "Group not found.");
        }
    });

    routes.del(R"(/node-groups/([^/]+)/members/([^/]+))", [&](const httplib::Request &req, httplib::Response &res) {
        if (const auto user = backend.requireUser(req, res)) {
            // The second path part is the device id, the value removeMember compares, and not the
            // "gm_" membership id that the group JSON shows as the member's "id". An unknown group
            // and a device outside the group give the same 404.
            if (!groups.removeMember(user->id, req.matches[1], req.matches[2])) {
                return DevBackend::sendError(res, 404, "No such member.");
            }
            DevBackend::sendJson(res, 200, Json{{"message", "Member removed."}});
        }
    });
}

} // namespace devbackend
