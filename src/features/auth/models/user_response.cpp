/*
 * Converts the JSON of sign-in replies to user and session values and back, and builds the bodies
 * of login and registration requests. Reading accepts alternative names for several fields, while
 * writing uses one snake_case name for each. AuthResponse leaves the nested user to UserResponse,
 * so a bad user fails the whole reply.
 */
#include "features/auth/models/user_response.h"

namespace tarnvale {

// Only the id is required; the other fields fall back to an empty text, no value or, for the
// status, "active".
UserResponse UserResponse::fromJson(const json::Json &json) {
    json::requireObject(json, "user");
    UserResponse user;
    user.id = json::requiredText(json, "id");
    user.displayName = json::textOr(json, {"display_name", "displayName"}, QString());
    user.username = json::optionalText(json, "username");
    user.email = json::optionalText(json, "email");
    user.avatarUrl = json::optionalText(json, {"avatar_url", "avatarUrl"});
    user.status = json::textOr(json, "status", QStringLiteral("active"));
    user.role = json::optionalText(json, "role");
    return user;
}

// Optional fields without a value stay in the object as null, so the set of keys is the same for
// every user.
json::OrderedJson UserResponse::toJson() const {
    return json::OrderedJson{{"id", id.toStdString()},     {"display_name", displayName.toStdString()},
                             {"username", json::textOrNull(username)}, {"email", json::textOrNull(email)},
                             {"avatar_url", json::textOrNull(avatarUrl)}, {"status", status.toStdString()},
                             {"role", json::textOrNull(role)}};
}

AuthResponse AuthResponse::fromJson(const json::Json &json) {
    json::requireObject(json, "auth response");
    // The user object may arrive under either name; with neither, the reply is refused.
    const json::Json *user = json::find(json, {"user", "data"});
    if (!user) {
        throw json::FormatError("user", "missing value");
    }
    AuthResponse response;
    response.user = UserResponse::fromJson(*user);
    // A reply without a token still parses and leaves this empty, so callers must check it before
    // use.
    response.token = json::textOr(json, {"token", "access_token"}, QString());
    response.refreshToken = json::optionalText(json, {"refresh_token", "refreshToken"});
    return response;
}

json::OrderedJson AuthResponse::toJson() const {
    return json::OrderedJson{{"user", user.toJson()}, {"token", token.toStdString()}, {"refresh_token", json::textOrNull(refreshToken)}};
}

json::OrderedJson LoginRequest::toJson() const {
    return json::OrderedJson{{"email", email.toStdString()}, {"password", password.toStdString()}};
}

json::OrderedJson RegisterRequest::toJson() const {
    json::OrderedJson body{{"email", email.toStdString()},
                           {"password", password.toStdString()},
                           {"display_name", displayName.toStdString()},
                           {"accepted_policy", acceptedPolicy},
                           {"policy_version", policyVersion.toStdString()}};
    // Here an absent or empty optional is left out of the body altogether, not sent as null or "".
    if (username && !username->isEmpty()) {
        body["username"] = username->toStdString();
    }
    if (referralCode && !referralCode->isEmpty()) {
        body["referral_code"] = referralCode->toStdString();
    }
    return body;
}

} // namespace tarnvale
