// Network policy: the account's DNS entries and each device's firewall (presets and port rules).
#include "body_checks.h"

#include <regex>

namespace devbackend {

namespace {

// ownerId stays out of the answer, so a client sees the entry without the account it belongs to.
Json dnsJson(const DnsRecord &record) {
    return Json{{"id", record.id},
                {"hostname", record.hostname},
                {"ip_address", record.ipAddress},
                {"is_shared", record.isShared},
                {"created_at", isoTime(record.createdAt)}};
}

// note is sent as null when the rule has none, so the key is present in both cases and a client
// need not test for it.
Json ruleJson(const FirewallRule &rule) {
    return Json{{"id", rule.id},
                {"protocol", rule.protocol},
                {"port_from", rule.portFrom},
                {"port_to", rule.portTo},
                {"direction", rule.direction},
                {"action", rule.action},
                {"priority", rule.priority},
                {"note", rule.note ? Json(*rule.note) : Json(nullptr)}};
}

Json firewallJson(const FirewallConfig &config) {
    // Starting from an explicit array makes a device without custom rules answer [] where a
    // default-constructed Json would answer null.
    Json rules = Json::array();
    for (const FirewallRule &rule : config.rules) {
        rules.push_back(ruleJson(rule));
    }
    return Json{{"mode", config.mode},
                {"preset_id", config.presetId ? Json(*config.presetId) : Json(nullptr)},
                {"custom_rules", rules}};
}

// Letters, digits and inner hyphens per label, labels of 1 to 63, at most 253 in all.
bool isHostname(const std::string &text) {
    // One leading character, up to 61 in the middle and one closing character make 63 at most. The
    // group is optional, so a label of a single letter or digit passes, while a hyphen at either
    // end fails.
    static const std::regex label(R"(^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$)");
    if (text.empty() || text.size() > 253) {
        return false;
    }
    // Walks the text label by label. For "a.b", dot is 1 and "a" is tested, then start becomes 2,
    // find gives npos and "b" is the last label. On that last round dot - start is a huge count,
    // which substr cuts to the end of the text. For "a." the second label is empty, so a trailing
    // dot is refused, as are two dots in a row.
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        if (!std::regex_match(text.substr(start, dot - start), label)) {
            return false;
        }
        if (dot == std::string::npos) {
            return true;
        }
        start = dot + 1;
    }
}

// Four decimal numbers 0-255 without leading zeros.
bool isIpv4(const std::string &text) {
    // The alternatives cover 250-255, 200-249, 100-199 and 0-99 in turn. "01" fits none of them,
    // because the optional first digit of the last one starts at 1; "256" fails as well.
    static const std::regex address(R"(^((25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])\.){3}(25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])$)");
    return std::regex_match(text, address);
}

// Tests the JSON type before reading the number, so 80 passes while 80.0 and "80" do not. The
// upper bound also guarantees that the later assignment to the int fields of FirewallRule loses
// nothing.
bool isPort(const Json &v) { return v.is_number_integer() && v.get<long long>() >= 1 && v.get<long long>() <= 65535; }
bool isProtocol(const Json &v) { return v.is_string() && (v == "tcp" || v == "udp" || v == "both"); }
bool isDirection(const Json &v) { return v.is_string() && (v == "inbound" || v == "outbound" || v == "both"); }
bool isAction(const Json &v) { return v.is_string() && (v == "block" || v == "allow"); }
bool isPriority(const Json &v) { return v.is_number_integer() && v.get<long long>() >= 1 && v.get<long long>() <= 1000; }
// Null counts as a valid note and means the same as leaving the key out; the rule handler stores
// neither.
bool isNote(const Json &v) { return v.is_null() || (v.is_string() && v.get<std::string>().size() <= 200); }

} // namespace

// The handlers run long after this function has returned. They hold references to backend and its
// policy store, so the backend must outlive the routes registered here.
void registerPolicyRoutes(Routes &routes, DevBackend &backend) {
    PolicyStore &policy = backend.policy();

    routes.get("/dns/entries", [&](const httplib::Request &req, httplib::Response &res) {
        if (const auto user = backend.requireUser(req, res)) {
            Json list = Json::array();
            for (const auto &record : policy.dns(user->id)) {
                list.push_back(dnsJson(record));
            }
            DevBackend::sendJson(res, 200, list);
        }
    });

    routes.post("/dns/entries", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        const auto body = DevBackend::parseBody(req, res);
        if (!body || !checkFields(*body,
                                  {{"hostname", isText, true, "text"},
                                   {"ip_address", isText, true, "text"},
                                   {"is_shared", isBool, false, "a boolean"}},
                                  res)) {
            return;
        }
        DnsRecord record;
        record.ownerId = user->id;
        // The conversions from Json here and in the next lines throw on a wrong type, so they rely
        // on checkFields having passed.
        record.hostname = (*body)["hostname"];
        record.ipAddress = (*body)["ip_address"];
        record.isShared = body->value("is_shared", false);
        // checkFields has settled the JSON types but not the content. Both format checks come
        // before addDns, so a refused request leaves the store as it was.
        if (!isHostname(record.hostname)) {
            return DevBackend::sendError(res, 400, "\"" + record.hostname + "\" is not a valid hostname.");
        }
        if (!isIpv4(record.ipAddress)) {
            return DevBackend::sendError(res, 400, "\"" + record.ipAddress + "\" is not an IPv4 address.");
        }
        // addDns takes the record by reference and fills in id and createdAt, which is why the
        // same variable can be sent back in the 201 answer.
        if (policy.addDns(record) == PolicyStore::DnsResult::Taken) {
            return DevBackend::sendError(res, 409, "Hostname already exists.");
        }
        DevBackend::sendJson(res, 201, dnsJson(record));
    });

    routes.patch(R"(/dns/entries/([^/]+))", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        const auto body = DevBackend::parseBody(req, res);
        if (!body || !checkFields(*body, {{"is_shared", isBool, true, "a boolean"}}, res)) {
            return;
        }
        // An unknown id and an id owned by another account both come back empty, so the caller
        // gets the same 404 and cannot tell the two apart.
        const auto updated = policy.setDnsShared(user->id, req.matches[1], (*body)["is_shared"]);
        if (!updated) {
            return DevBackend::sendError(res, 404, "DNS entry not found.");
        }
        DevBackend::sendJson(res, 200, dnsJson(*updated));
    });

    routes.del(R"(/dns/entries/([^/]+))", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        if (!policy.removeDns(user->id, req.matches[1])) {
            return DevBackend::sendError(res, 404, "DNS entry not found.");
        }
        DevBackend::sendJson(res, 200, Json{{"message", "Deleted."}});
    });

    routes.get("/firewall/presets", [&](const httplib::Request &req, httplib::Response &res) {
        if (backend.requireUser(req, res)) {
            DevBackend::sendJson(res, 200, PolicyStore::presets());
        }
    });

    // The caller's device named in the path, or a 404 answer and none.
    const auto ownDevice = [&](const httplib::Request &req, httplib::Response &res) -> std::optional<std::string> {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return std::nullopt;
        }
        // The device id must be the first capture group of any route that uses this helper. The
        // rule deletion route keeps to that and puts the rule id in the second group.
        const std::string deviceId = req.matches[1];
        // The policy store finds firewalls by device id alone, so this lookup under the caller's
        // id is what ties the request to the caller's account.
        if (!backend.devices().get(user->id, deviceId)) {
            DevBackend::sendError(res, 404, "Device not found.");
            return std::nullopt;
        }
        return deviceId;
    };

    // ownDevice is a local variable of the registering function, so it is captured by copy; a
    // reference to it would dangle once that function returns.
    routes.get(R"(/devices/([^/]+)/firewall)", [&, ownDevice](const httplib::Request &req, httplib::Response &res) {
        if (const auto device = ownDevice(req, res)) {
            // A device that has no stored firewall still answers 200, with mode "preset", a null
            // preset_id and no rules.
            DevBackend::sendJson(res, 200, firewallJson(policy.firewall(*device)));
        }
    });

    routes.del(R"(/devices/([^/]+)/firewall)", [&, ownDevice](const httplib::Request &req, httplib::Response &res) {
        if (const auto device = ownDevice(req, res)) {
            // Erasing a firewall that was not stored does nothing, so a repeated reset gives the
            // same 200 answer.
            policy.clearFirewall(*device);
            DevBackend::sendJson(res, 200, Json{{"message", "Firewall reset."}});
        }
    });

    routes.put(R"(/devices/([^/]+)/firewall/preset)", [&, ownDevice](const httplib::Request &req, httplib::Response &res) {
        const auto device = ownDevice(req, res);
        if (!device) {
            return;
        }
        const auto body = DevBackend::parseBody(req, res);
        if (!body || !checkFields(*body, {{"preset_id", isText, true, "text"}}, res)) {
            return;
        }
        // applyPreset stores whatever id it is given, so an unknown one has to be stopped here.
        // The comparison is exact, case included.
        if (!PolicyStore::isPreset((*body)["preset_id"])) {
            return DevBackend::sendError(res, 400, "Unknown preset \"" + (*body)["preset_id"].get<std::string>() + "\".");
        }
        DevBackend::sendJson(res, 200, firewallJson(policy.applyPreset(*device, (*body)["preset_id"])));
    });

    routes.post(R"(/devices/([^/]+)/firewall/rules)", [&, ownDevice](const httplib::Request &req, httplib::Response &res) {
        const auto device = ownDevice(req, res);
        if (!device) {
            return;
        }
        const auto body = DevBackend::parseBody(req, res);
        if (!body || !checkFields(*body,
                                  {{"protocol", isProtocol, true, "\"tcp\", \"udp\" or \"both\""},
                                   {"port_from", isPort, true, "a port from 1 to 65535"},
                                   {"port_to", isPort, true, "a port from 1 to 65535"},
                                   {"direction", isDirection, true, "\"inbound\", \"outbound\" or \"both\""},
                                   {"action", isAction, true, "\"block\" or \"allow\""},
                                   {"note", isNote, false, "text of at most 200 characters"},
                                   {"priority", isPriority, false, "an integer from 1 to 1000"}},
                                  res)) {
            return;
        }
        FirewallRule rule;
        rule.protocol = (*body)["protocol"];
        rule.portFrom = (*body)["port_from"];
        rule.portTo = (*body)["port_to"];
        rule.direction = (*body)["direction"];
        rule.action = (*body)["action"];
        rule.priority = body->value("priority", 100);
        // Testing contains first keeps the lookup off an absent key. A null note fails is_string
        // and leaves rule.note empty.
        if (body->contains("note") && (*body)["note"].is_string()) {
            rule.note = (*body)["note"].get<std::string>();
        }
        // Equal ports are allowed and describe a single port: 80 to 80 passes, 443 to 80 is
        // refused.
        if (rule.portTo < rule.portFrom) {
            return DevBackend::sendError(res, 400, "\"port_to\" must not be below \"port_from\".");
        }
        // The answer is built from the copy addRule returns, since the id is assigned there and
        // the local rule keeps id 0.
        DevBackend::sendJson(res, 201, ruleJson(policy.addRule(*device, rule)));
    });

    routes.del(R"(/devices/([^/]+)/firewall/rules/([^/]+))", [&, ownDevice](const httplib::Request &req, httplib::Response &res) {
        const auto device = ownDevice(req, res);
        if (!device) {
            return;
        }
        const std::string text = req.matches[2];
        // Eighteen digits stay below the limit of long long, about 9.2 * 10^18, so std::stoll
        // cannot throw on text that matched. Signs, blanks and longer numbers end in the 400
        // answer.
        static const std::regex digits(R"(^[0-9]{1,18}$)");
        if (!std::regex_match(text, digits)) {
            return DevBackend::sendError(res, 400, "A rule id is a number.");
        }
        const long long ruleId = std::stoll(text);
        // The id is searched among this device's rules alone, so the id of a rule on another
        // device gives 404.
        if (!policy.removeRule(*device, ruleId)) {
            return DevBackend::sendError(res, 404, "Rule not found.");
        }
        DevBackend::sendJson(res, 200, Json{{"message", "Deleted."}});
    });
}

} // namespace devbackend
