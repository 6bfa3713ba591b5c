// The file sync catalogue: hosts, schedules and the job log.
#include "dev_backend.h"

namespace devbackend {

namespace {

using Check = bool (*)(const Json &);
// These test the JSON type only: an empty string passes isText, so handlers that need content
// check for it themselves.
bool isText(const Json &v) { return v.is_string(); }
bool isBool(const Json &v) { return v.is_boolean(); }
// Whole numbers of either sign pass, but 5.0 does not, since the parser stores it as a float.
// Ranges are left to the handlers.
bool isInt(const Json &v) { return v.is_number_integer(); }

// A JSON object body with only known keys of the right types and every required key, or a 400
// answer and none.
std::optional<Json> checkedBody(const httplib::Request &req, httplib::Response &res,
                                const std::map<std::string, Check> &fields, const std::vector<std::string> &required) {
    // On failure the response already holds the error, so callers just return. On success each
    // required key is present with a checked type, which lets handlers index the const body
    // directly; indexing a missing key there is undefined, so optional keys must be read with
    // value().
    auto body = DevBackend::parseBody(req, res);
    if (!body) {
        return std::nullopt;
    }
    // Needed before the loop, because items() on an array would yield the indices as keys and
    // report them as unknown fields.
    if (!body->is_object()) {
        DevBackend::sendError(res, 400, "Body must be a JSON object.");
        return std::nullopt;
    }
    for (const auto &[key, value] : body->items()) {
        const auto it = fields.find(key);
        if (it == fields.end()) {
            DevBackend::sendError(res, 400, "Unknown field \"" + key + "\".");
            return std::nullopt;
        }
        // A null fails the type checks as well, so an optional field is left out by omitting its
        // key, not by sending null.
        if (!it->second(value)) {
            DevBackend::sendError(res, 400, "\"" + key + "\" has the wrong type or value.");
            return std::nullopt;
        }
    }
    // Runs after the loop, so a wrong or unknown field is reported before a missing one. Only the
    // first problem found is answered.
    for (const auto &key : required) {
        if (!body->contains(key)) {
            DevBackend::sendError(res, 400, "\"" + key + "\" is required.");
            return std::nullopt;
        }
    }
    return body;
}

} // namespace

// The handlers hold references to backend and its sync store, so backend must outlive the routes.
// Each one asks requireUser first and returns without writing anything itself when there is no
// user.
void registerSyncRoutes(Routes &routes, DevBackend &backend) {
    SyncStore &sync = backend.sync();
    // A host's online flag follows its device.
    const auto withPresence = [&](Json host) {
        // host is a by-value copy, so the flag goes into the answer and not into the caller's
        // record. When the device is not found, the host is returned unchanged.
        if (const auto device = backend.devices().findById(host.value("device_id", ""))) {
            host["is_online"] = device->isOnline(std::chrono::system_clock::now());
        }
        return host;
    };

    // withPresence is captured by copy because it is a local of registerSyncRoutes; a reference to
    // it would dangle by the time a request arrives. The other routes that use it do the same.
    routes.post("/sync/host/register", [&, withPresence](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        const auto body = checkedBody(req, res, {{"device_id", isText}, {"agent_token", isText}, {"agent_port", isInt}},
                                      {"device_id", "agent_token", "agent_port"});
        if (!body) {
            return;
        }
        const std::string deviceId = (*body)["device_id"];
        const std::string token = (*body)["agent_token"];
        const int port = (*body)["agent_port"];
        // Looked up under the user's id, so only a device of one's own can become a sync host.
        const auto device = backend.devices().get(user->id, deviceId);
        if (!device) {
            return DevBackend::sendError(res, 404, "Device not found.");
        }
        if (token.size() < 16) {
            return DevBackend::sendError(res, 400, "\"agent_token\" is too short.");
        }
        if (port < 1 || port > 65535) {
            return DevBackend::sendError(res, 400, "\"agent_port\" must be a TCP port.");
        }
        const std::string mesh = device->meshAddress.substr(0, device->meshAddress.find('/'));
        // When agents are served locally both addresses are loopback, whatever the device reports.
        // Otherwise each is the device's own or null. The branches are wrapped in Json because
        // both sides of a conditional need a common type.
        Json fields{{"device_name", device->deviceName},
                    {"agent_token", token},
                    {"agent_port", port},
                    {"local_ipv4", backend.agentsServedLocally() ? Json("127.0.0.1")
                                   : device->localIpv4       ? Json(*device->localIpv4)
                                                             : Json(nullptr)},
                    // a loopback agent is reached on loopback either way
                    {"wg_ip", backend.agentsServedLocally() ? Json("127.0.0.1")
                              : mesh.empty()                ? Json(nullptr)
                                                            : Json(mesh)}};
        // The stored record is kept apart from the answer: hostRegistered receives it as the store
        // returned it, and is_online is added only to the copy that is sent.
        const Json host = sync.registerHost(user->id, deviceId, fields);
        // Called before the answer is written, so the backend has handled the registration by the
        // time the client sees the 201.
        backend.hostRegistered(deviceId, host); // the demo's agent takes the registered port as it is
        DevBackend::sendJson(res, 201, withPresence(host));
    });

    routes.patch(R"(/sync/host/([^/]+))", [&, withPresence](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        const auto body = checkedBody(req, res, {{"is_shared", isBool}}, {"is_shared"});
        if (!body) {
            return;
        }
        // The path segment is the device id. No host in return means nothing was changed for this
        // user, and the answer is a 404.
        const auto host = sync.setHostShared(user->id, req.matches[1], (*body)["is_shared"].get<bool>());
        if (!host) {
            return DevBackend::sendError(res, 404, "This device is not a sync host.");
        }
        DevBackend::sendJson(res, 200, withPresence(*host));
    });

    routes.get("/sync/shared-hosts", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        Json list = Json::array();
        for (Json host : sync.sharedHosts(user->id)) {
            const auto device = backend.devices().findById(host.value("device_id", ""));
            // Unlike withPresence, this always sets the flag: a host whose device is no longer
            // found is listed as offline instead of keeping whatever the record says.
            host["is_online"] = device && device->isOnline(std::chrono::system_clock::now());
            list.push_back(host);
        }
        DevBackend::sendJson(res, 200, list);
    });

    routes.get(R"(/sync/folders/([^/]+))", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        const auto folders = sync.folders(user->id, req.matches[1]);
        // None and empty differ: none means the device is not a host and gives a 404, while a host
        // without folders answers 200 with an empty list.
        if (!folders) {
            return DevBackend::sendError(res, 404, "This device is not a sync host.");
        }
        DevBackend::sendJson(res, 200, Json(*folders));
    });

    routes.post(R"(/sync/folders/([^/]+))", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        const auto body = checkedBody(req, res, {{"display_name", isText}, {"path", isText}}, {"display_name", "path"});
        if (!body) {
            return;
        }
        const std::string name = (*body)["display_name"];
        const std::string path = (*body)["path"];
        // checkedBody only proved that both are strings, so empty ones are refused here.
        if (name.empty() || path.empty()) {
            return DevBackend::sendError(res, 400, "A folder needs a name and a path.");
        }
        const auto folder = sync.addFolder(user->id, req.matches[1], name, path);
        // A folder hangs on a host record, so the device has to go through /sync/host/register
        // before folders can be added.
        if (!folder) {
            return DevBackend::sendError(res, 404, "Register this device as a sync host first.");
        }
        DevBackend::sendJson(res, 201, *folder);
    });

    // The path looks like the two routes above, but here the last segment names the folder to
    // remove, not the device.
    routes.del(R"(/sync/folders/([^/]+))", [&](const httplib::Request &req, httplib::Response &res) {
        if (const auto user = backend.requireUser(req, res)) {
            if (!sync.removeFolder(user->id, req.matches[1])) {
                return DevBackend::sendError(res, 404, "Folder not found.");
            }
            DevBackend::sendJson(res, 200, Json{{"message", "Folder removed."}});
        }
    });

    routes.post("/sync/schedules", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        // "enabled" is not among the known fields, so sending it is a 400; a new schedule starts
        // enabled and is switched through the PUT route.
        const auto body = checkedBody(req, res,
                                      {{"source_device_id", isText}, {"folder_id", isText}, {"phone_path", isText},
                                       {"display_name", isText}, {"cron_expr", isText}, {"auto_clear_enabled", isBool},
                                       {"auto_clear_after_days", isInt}},
                                      {"source_device_id", "folder_id", "phone_path", "display_name", "cron_expr"});
        if (!body) {
            return;
        }
        // The source has to be one of the user's own devices. It is checked before the folder, so
        // with both wrong the answer names the device.
        if (!backend.devices().get(user->id, (*body)["source_device_id"])) {
            return DevBackend::sendError(res, 404, "Source device not found.");
        }
        const auto folder = sync.folder(user->id, (*body)["folder_id"]);
        if (!folder) {
            return DevBackend::sendError(res, 404, "Folder not found.");
        }
        // Only emptiness is tested. The cron expression is stored as text and not parsed here, so
        // a malformed one is accepted by this route.
        for (const char *key : {"phone_path", "display_name", "cron_expr"}) {
            if ((*body)[key].get<std::string>().empty()) {
                return DevBackend::sendError(res, 400, std::string("\"") + key + "\" must not be empty.");
            }
        }
        // Formatted once, so created_at and updated_at are identical on a new schedule.
        const std::string now = isoTime(std::chrono::system_clock::now());
        // The folder and host names come from the folder record, not from the client, which sends
        // only folder_id. The two optional settings fall back to false and 14 when left out.
        // last_run_at starts as null, so the key is there before the first run.
        Json schedule{{"source_device_id", (*body)["source_device_id"]},
                      {"folder_id", (*body)["folder_id"]},
                      {"folder_name", (*folder)["display_name"]},
                      {"host_device_id", (*folder)["device_id"]},
                      {"host_device_name", (*folder)["device_name"]},
                      {"phone_path", (*body)["phone_path"]},
                      {"display_name", (*body)["display_name"]},
                      {"cron_expr", (*body)["cron_expr"]},
                      {"enabled", true},
                      {"auto_clear_enabled", body->value("auto_clear_enabled", false)},
                      {"auto_clear_after_days", body->value("auto_clear_after_days", 14)},
                      {"last_run_at", nullptr},
                      {"created_at", now},
                      {"updated_at", now}};
        DevBackend::sendJson(res, 201, sync.addSchedule(user->id, schedule));
    });

    routes.put(R"(/sync/schedules/([^/]+))", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        // Nothing but the switch can be changed here; any other key is an unknown field and gives
        // a 400, so altering a path or cron expression takes a new schedule.
        const auto body = checkedBody(req, res, {{"enabled", isBool}}, {"enabled"});
        if (!body) {
            return;
        }
        const auto schedule = sync.setScheduleEnabled(user->id, req.matches[1], (*body)["enabled"].get<bool>());
        if (!schedule) {
            return DevBackend::sendError(res, 404, "Schedule not found.");
        }
        DevBackend::sendJson(res, 200, *schedule);
    });

    routes.del(R"(/sync/schedules/([^/]+))", [&](const httplib::Request &req, httplib::Response &res) {
        if (const auto user = backend.requireUser(req, res)) {
            if (!sync.removeSchedule(user->id, req.matches[1])) {
                return DevBackend::sendError(res, 404, "Schedule not found.");
            }
            DevBackend::sendJson(res, 200, Json{{"message", "Schedule deleted."}});
        }
    });

    routes.get(R"(/sync/host/([^/]+))", [&, withPresence](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        // Reads through usableHost, and whatever that does not return for this user gives the same
        // 404 as a device that is no host at all.
        const auto host = sync.usableHost(user->id, req.matches[1]);
        if (!host) {
            return DevBackend::sendError(res, 404, "This device is not a sync host.");
        }
        DevBackend::sendJson(res, 200, withPresence(*host));
    });

    routes.get("/sync/schedules", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        // The parameter is required and "device_id=" counts as missing, so the store is never
        // asked for schedules of an empty id.
        if (!req.has_param("device_id") || req.get_param_value("device_id").empty()) {
            return DevBackend::sendError(res, 400, "\"device_id\" is required.");
        }
        // Starts as an explicit array, so no schedules gives [] in the answer; a default Json
        // would be sent as null.
        Json list = Json::array();
        for (const auto &schedule : sync.schedules(user->id, req.get_param_value("device_id"))) {
            list.push_back(schedule);
        }
        DevBackend::sendJson(res, 200, list);
    });

    routes.get("/sync/jobs", [&](const httplib::Request &req, httplib::Response &res) {
        if (const auto user = backend.requireUser(req, res)) {
            size_t limit = 50;
            if (req.has_param("limit")) {
                const std::string text = req.get_param_value("limit");
                // At most four digits are allowed, so stoul cannot throw and the limit lies
                // between 0 and 9999. "-5" fails on the minus sign, and "0" is valid and gives an
                // empty list.
                if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos) {
                    return DevBackend::sendError(res, 400, "\"limit\" must be a whole number.");
                }
                limit = std::stoul(text);
            }
            Json list = Json::array();
            // Only the device query is handed the limit; the query for all of the user's jobs is
            // not, so the loop below has to cap it.
            const auto jobs = req.has_param("device_id") ? sync.jobsOfDevice(user->id, req.get_param_value("device_id"), limit)
                                                         : sync.jobs(user->id);
            for (const auto &job : jobs) {
                // Keeps the first entries in the order the store gives them: with limit 2 and five
                // jobs, the first two are added and the other three skipped.
                if (list.size() < limit) {
                    list.push_back(job);
                }
            }
            DevBackend::sendJson(res, 200, list);
        }
    });

    routes.post("/sync/jobs", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        // The two lambdas check value and type at once, since a number or null never equals these
        // strings. They must stay without captures to convert to the plain function pointer in
        // Check. mode_used, duration_seconds and error_text are optional.
        const auto body = checkedBody(
            req, res,
            {{"schedule_id", isText},
             {"status", [](const Json &v) { return v == "completed" || v == "failed"; }},
             {"mode_used", [](const Json &v) { return v == "lan" || v == "online"; }},
             {"bytes_transferred", isInt},
             {"files_synced", isInt},
             {"files_failed", isInt},
             {"files_cleared", isInt},
             {"duration_seconds", isInt},
             {"error_text", isText}},
            {"schedule_id", "status", "bytes_transferred", "files_synced", "files_failed", "files_cleared"});
        if (!body) {
            return;
        }
        // The body is passed on as the client sent it, with no defaults filled in, so an omitted
        // optional key is absent from what the store receives. A false result is answered as an
        // unknown schedule.
        if (!sync.addJob(user->id, *body)) {
            return DevBackend::sendError(res, 404, "Schedule not found.");
        }
        DevBackend::sendJson(res, 201, Json{{"message", "Job recorded."}});
    });
}

} // namespace devbackend
