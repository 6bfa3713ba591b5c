// The file sync catalogue: hosts, schedules and the job log.
#include "dev_backend.h"

namespace devbackend {

void registerSyncRoutes(Routes &routes, DevBackend &backend) {
    SyncStore &sync = backend.sync();

    routes.get(R"(/sync/host/([^/]+))", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        const auto host = sync.host(user->id, req.matches[1]);
        if (!host) {
            return DevBackend::sendError(res, 404, "This device is not a sync host.");
        }
        DevBackend::sendJson(res, 200, *host);
    });

    routes.get("/sync/schedules", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        if (!req.has_param("device_id") || req.get_param_value("device_id").empty()) {
            return DevBackend::sendError(res, 400, "\"device_id\" is required.");
        }
        Json list = Json::array();
        for (const auto &schedule : sync.schedules(user->id, req.get_param_value("device_id"))) {
            list.push_back(schedule);
        }
        DevBackend::sendJson(res, 200, list);
    });

    routes.get("/sync/jobs", [&](const httplib::Request &req, httplib::Response &res) {
        if (const auto user = backend.requireUser(req, res)) {
            Json list = Json::array();
            for (const auto &job : sync.jobs(user->id)) {
                list.push_back(job);
            }
            DevBackend::sendJson(res, 200, list);
        }
    });

    routes.post("/sync/jobs", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        const auto body = DevBackend::parseBody(req, res);
        if (!body) {
            return;
        }
        static const std::map<std::string, bool (*)(const Json &)> fields = {
            {"schedule_id", [](const Json &v) { return v.is_string(); }},
            {"status", [](const Json &v) { return v == "completed" || v == "failed"; }},
            {"mode_used", [](const Json &v) { return v == "lan" || v == "online"; }},
            {"bytes_transferred", [](const Json &v) { return v.is_number_integer(); }},
            {"files_synced", [](const Json &v) { return v.is_number_integer(); }},
            {"files_failed", [](const Json &v) { return v.is_number_integer(); }},
            {"files_cleared", [](const Json &v) { return v.is_number_integer(); }},
            {"duration_seconds", [](const Json &v) { return v.is_number_integer(); }},
            {"error_text", [](const Json &v) { return v.is_string(); }},
        };
        if (!body->is_object()) {
            return DevBackend::sendError(res, 400, "Body must be a JSON object.");
        }
        for (const auto &[key, value] : body->items()) {
            const auto it = fields.find(key);
            if (it == fields.end()) {
                return DevBackend::sendError(res, 400, "Unknown field \"" + key + "\".");
            }
            if (!it->second(value)) {
                return DevBackend::sendError(res, 400, "\"" + key + "\" has the wrong type or value.");
            }
        }
        for (const char *required : {"schedule_id", "status", "bytes_transferred", "files_synced", "files_failed", "files_cleared"}) {
            if (!body->contains(required)) {
                return DevBackend::sendError(res, 400, std::string("\"") + required + "\" is required.");
            }
        }
        if (!sync.addJob(user->id, *body)) {
            return DevBackend::sendError(res, 404, "Schedule not found.");
        }
        DevBackend::sendJson(res, 201, Json{{"message", "Job recorded."}});
    });
}

} // namespace devbackend
