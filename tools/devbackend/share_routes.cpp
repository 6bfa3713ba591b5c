// Shares and invites: a user invites another by user name to a device or a group; an accepted
// invite becomes a share the owner can time-limit or cancel and the recipient can switch off,
// on again within the plan's limit, or drop.
#include "body_checks.h"

namespace devbackend {

namespace {

using Clock = std::chrono::system_clock;

// An unset time becomes an explicit null, so the key is present in every invite whether or not it
// has an expiry.
Json timeOrNull(const std::optional<TimePoint> &when) { return when ? Json(isoTime(*when)) : Json(nullptr); }

// Status is passed on as the store spells it. share_id is null until the invite is accepted, and
// it stays set after the share is revoked, so a client must read status and not take a share_id as
// proof of a usable share.
Json inviteJson(const InviteRecord &invite) {
    return Json{{"id", invite.id},
                {"sender_user_id", invite.senderId},
                {"recipient_user_id", invite.recipientId},
                {"recipient_handle", invite.recipientHandle},
                {"resource_type", invite.resourceType},
                {"resource_id", invite.resourceId},
                {"permission", invite.permission},
                {"status", invite.status},
                {"share_id", invite.shareId ? Json(*invite.shareId) : Json(nullptr)},
                {"message", invite.message ? Json(*invite.message) : Json(nullptr)},
                {"expires_at", timeOrNull(invite.expiresAt)},
                {"created_at", isoTime(invite.createdAt)}};
}

// The answer for a store outcome other than success.
void sendOutcome(httplib::Response &res, ShareOutcome outcome, const std::string &what, int limit = 0) {
    // limit matters only for LimitReached, which is why the invite and expiry routes can leave it
    // at 0. setEnabled gives that outcome only for a limit of zero or more, so the text never
    // shows the negative value that means unlimited.
    switch (outcome) {
    case ShareOutcome::Done:
        return DevBackend::sendJson(res, 200, Json{{"message", "OK"}});
    case ShareOutcome::NotFound:
        return DevBackend::sendError(res, 404, what + " not found.");
    case ShareOutcome::NotPending:
        return DevBackend::sendError(res, 409, "This invite is no longer pending.");
    case ShareOutcome::Expired:
        return DevBackend::sendError(res, 410, "This invite has expired.");
    case ShareOutcome::LimitReached:
        return DevBackend::sendError(res, 409, "Your plan allows " + std::to_string(limit) +
                                                   " enabled shares. Disable another share first.");
    }
}

} // namespace

// The handlers keep references to backend and its share store and run long after this function
// returns, so backend must outlive the routes. Each handler calls requireUser first and, when it
// gives no user, returns without writing to the response itself.
void registerShareRoutes(Routes &routes, DevBackend &backend) {
    ShareStore &shares = backend.shares();

    routes.get("/shares/available", [&](const httplib::Request &req, httplib::Response &res) {
        if (const auto user = backend.requireUser(req, res)) {
            DevBackend::sendJson(res, 200, backend.availableShares(user->id));
        }
    });

    routes.get("/shares/invites/outgoing", [&](const httplib::Request &req, httplib::Response &res) {
        if (const auto user = backend.requireUser(req, res)) {
            Json list = Json::array();
            // Sent invites come in every status, so the sender also sees which were accepted,
            // rejected or revoked; the incoming list below holds pending ones only.
            for (const auto &invite : shares.outgoing(user->id)) {
                list.push_back(inviteJson(invite));
            }
            DevBackend::sendJson(res, 200, list);
        }
    });

    routes.get("/shares/invites/incoming", [&](const httplib::Request &req, httplib::Response &res) {
        if (const auto user = backend.requireUser(req, res)) {
            Json list = Json::array();
            for (const auto &invite : shares.incoming(user->id)) {
                list.push_back(inviteJson(invite));
            }
            DevBackend::sendJson(res, 200, list);
        }
    });

    routes.post("/shares/invites", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        const auto body = DevBackend::parseBody(req, res);
        // The order matters: a body that failed to parse must not be dereferenced, and the string
        // conversions below rely on the types checked here. Optional keys still need a contains()
        // or value() before use, because (*body)[key] on a const object requires the key to exist.
        if (!body || !checkFields(*body,
                                  {{"recipient_handle", isNonEmptyText, true, "text"},
                                   {"resource_type", isText, true, "\"device\" or \"node_group\""},
                                   {"resource_id", isNonEmptyText, true, "text"},
                                   {"permission", isText, false, "\"use_only\""},
                                   {"message", isText, false, "text"},
                                   {"expires_at", isTextOrNull, false, "an ISO-8601 time or null"}},
                                  res)) {
            return;
        }
        // One reading of the clock serves the creation time, the expiry check and the duplicate
        // check, so they cannot disagree about an expiry that falls between them.
        const auto now = Clock::now();
        InviteRecord invite;
        invite.senderId = user->id;
        invite.recipientHandle = (*body)["recipient_handle"];
        invite.resourceType = (*body)["resource_type"];
        invite.resourceId = (*body)["resource_id"];
        invite.permission = body->value("permission", std::string("use_only"));
        invite.createdAt = now;
        if (invite.permission != "use_only") {
            return DevBackend::sendError(res, 400, "\"permission\" must be \"use_only\".");
        }
        if (body->contains("message")) {
            const std::string message = (*body)["message"];
            if (message.size() > 500) {
                return DevBackend::sendError(res, 400, "A message has at most 500 characters.");
            }
            // An empty message is accepted but stored as none, so the answer shows null just as if
            // the key had been left out.
            if (!message.empty()) {
                invite.message = message;
            }
        }
        // A missing expires_at and an explicit null both mean an invite, and later a share,
        // without a time limit.
        if (body->contains("expires_at") && !(*body)["expires_at"].is_null()) {
            invite.expiresAt = parseIsoTime((*body)["expires_at"]);
            if (!invite.expiresAt) {
                return DevBackend::sendError(res, 400, "\"expires_at\" must be an ISO-8601 time.");
            }
            // An expiry equal to now is refused too, in line with ShareRecord::live, which needs
            // the expiry to lie strictly after the moment asked about.
            if (*invite.expiresAt <= now) {
                return DevBackend::sendError(res, 400, "The expiry must be in the future.");
            }
        }
        // The resource is looked up under the sender's id, so only something of the sender's own
        // can be offered. Devices have a sharing switch to pass as well; groups only have to
        // exist. Any other type ends in the 400 below, so this route stores no third kind.
        if (invite.resourceType == "device") {
            const auto device = backend.devices().get(user->id, invite.resourceId);
            if (!device) {
                return DevBackend::sendError(res, 404, "Device not found.");
            }
            if (!device->isSharingAllowed) {
                return DevBackend::sendError(res, 403, "Sharing is turned off for this device.");
            }
        } else if (invite.resourceType == "node_group") {
            if (!backend.groups().get(user->id, invite.resourceId)) {
                return DevBackend::sendError(res, 404, "Group not found.");
            }
        } else {
            return DevBackend::sendError(res, 400, "\"resource_type\" must be \"device\" or \"node_group\".");
        }
        // The name is resolved to an id here because the store matches invites and shares by user
        // id; the handle is kept only as the sender typed it, for display.
        const auto recipient = backend.accounts().userByUsername(invite.recipientHandle);
        if (!recipient) {
            return DevBackend::sendError(res, 404, "No user is called \"" + invite.recipientHandle + "\".");
        }
        if (recipient->id == user->id) {
            return DevBackend::sendError(res, 400, "You cannot share with yourself.");
        }
        invite.recipientId = recipient->id;
        // A pending invite or a live share blocks a second one for the same resource and
        // recipient. After a rejection, a revocation or the share's expiry the same invite can be
        // sent again.
        if (shares.hasOpenInvite(user->id, recipient->id, invite.resourceType, invite.resourceId, now)) {
            return DevBackend::sendError(res, 409, "This is already shared with " + invite.recipientHandle + ".");
        }
        // The store assigns the id, so the answer must be built from the record it returns; the
        // local invite still has an empty id.
        DevBackend::sendJson(res, 201, inviteJson(shares.addInvite(invite)));
    });

    // The pattern admits just three verbs, so anything but "cancel" is an answer. For
    // /shares/invites/inv_4/reject the id is "inv_4" and accept is false. The store checks the
    // caller as sender for cancel and as recipient for accept and reject.
    routes.post(R"(/shares/invites/([^/]+)/(cancel|accept|reject))", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        const std::string id = req.matches[1];
        const std::string verb = req.matches[2];
        const ShareOutcome outcome = verb == "cancel" ? shares.cancelInvite(user->id, id)
                                                      : shares.answerInvite(user->id, id, verb == "accept", Clock::now());
        sendOutcome(res, outcome, "Invite");
    });

    routes.post(R"(/shares/([^/]+)/(revoke|enable|disable))", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        const std::string id = req.matches[1];
        const std::string action = req.matches[2];
        // Either side may revoke, while enable and disable belong to the recipient alone; an owner
        // who tries them gets the 404.
        if (action == "revoke") {
            return sendOutcome(res, shares.revoke(user->id, id), "Share");
        }
        // The limit is read on every call but shows only when enabling was refused. It is the
        // caller's own limit, the same one setEnabled compares with, since the caller has to be
        // the recipient.
        sendOutcome(res, shares.setEnabled(user->id, id, action == "enable", Clock::now()), "Share",
                    shares.shareLimit(user->id));
    });

    routes.patch(R"(/shares/([^/]+)/expiry)", [&](const httplib::Request &req, httplib::Response &res) {
        const auto user = backend.requireUser(req, res);
        if (!user) {
            return;
        }
        const auto body = DevBackend::parseBody(req, res);
        // Here the key is required, unlike in a new invite, so a time limit is lifted only by an
        // explicit null and never by an empty object.
        if (!body || !checkFields(*body, {{"expires_at", isTextOrNull, true, "an ISO-8601 time or null"}}, res)) {
            return;
        }
        std::optional<TimePoint> expiresAt;
        if (!(*body)["expires_at"].is_null()) {
            expiresAt = parseIsoTime((*body)["expires_at"]);
            if (!expiresAt) {
                return DevBackend::sendError(res, 400, "\"expires_at\" must be an ISO-8601 time.");
            }
            if (*expiresAt <= Clock::now()) {
                return DevBackend::sendError(res, 400, "The expiry must be in the future.");
            }
        }
        // An unset expiresAt removes the limit. Only the owner's shares are matched, so a
        // recipient trying to extend one gets a 404.
        sendOutcome(res, shares.setExpiry(user->id, req.matches[1], expiresAt), "Share");
    });
}

} // namespace devbackend
