/*
 * Turns sign-up, login, token refresh, logout and profile requests into calls on the account store
 * and JSON answers. A handler first parses the body or identifies the user, then checks the input,
 * calls the store and answers; a failed step ends the handler at once. Registration and login
 * finish in the same helper, which issues a token pair and sends it with the user. The handlers
 * keep no state of their own: accounts, tokens and referrals live in the backend they hold by
 * reference.
 */
#include "dev_backend.h"

#include <regex>

namespace devbackend {

namespace {

// An empty user name goes out as null, so a client can tell an account without one. The password
// hash and salt cannot leak from here, since User does not carry them.
Json userJson(const User &user) {
    Json json{{"id", user.id}, {"display_name", user.displayName}};
    json["username"] = user.username.empty() ? Json(nullptr) : Json(user.username);
    json["email"] = user.email;
    json["avatar_url"] = nullptr;
    json["status"] = user.status;
    json["role"] = user.role;
    return json;
}

// A missing field and one that is not a string both read as empty, so the handlers need no type
// check of their own.
std::string text(const Json &body, const char *key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool plausibleEmail(const std::string &email) {
    static const std::regex pattern(R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)");
    return std::regex_match(email, pattern);
}

void answerWithSession(DevBackend &backend, httplib::Response &res, int status, const User &user) {
    const TokenPair tokens = backend.accounts().issueTokens(user.id);
    DevBackend::sendJson(res, status,
                         Json{{"user", userJson(user)}, {"token", tokens.accessToken}, {"refresh_token", tokens.refreshToken}});
}

} // namespace

// The handlers capture backend by reference, so it must outlive the routes.
void registerAccountRoutes(Routes &routes, DevBackend &backend) {
    routes.post("/auth/register", [&backend](const httplib::Request &req, httplib::Response &res) {
        auto body = DevBackend::parseBody(req, res);
        if (!body) {
            return;
        }
        const std::string email = text(*body, "email");
        const std::string password = text(*body, "password");
        if (!plausibleEmail(email)) {
            return DevBackend::sendError(res, 400, "Enter a valid email address.");
        }
        if (password.size() < 8) {
            return DevBackend::sendError(res, 400, "Password must be at least 8 characters.");
        }
        // A missing flag counts as false, so consent has to be sent explicitly.
        if (!body->value("accepted_policy", false)) {
            return DevBackend::sendError(res, 400, "You must accept the privacy policy to create an account.");
        }
        User user;
        // The user is filled in only on Created; the other results return here, so the code below
        // can rely on its id.
        switch (backend.accounts().registerUser(email, password, text(*body, "display_name"), text(*body, "username"),
                                                user)) {
        case AccountStore::RegisterResult::EmailTaken:
            return DevBackend::sendError(res, 409, "An account with this email already exists.");
        case AccountStore::RegisterResult::UsernameTaken:
            return DevBackend::sendError(res, 409, "This username is already taken.");
        case AccountStore::RegisterResult::Created:
            break;
        }
        // A code nobody holds earns nothing, but does not stop the sign-up.
        if (const std::string code = text(*body, "referral_code"); !code.empty()) {
            backend.billing().recordReferral(code, user.id);
        }
        answerWithSession(backend, res, 201, user);
    });

    routes.post("/auth/login", [&backend](const httplib::Request &req, httplib::Response &res) {
        auto body = DevBackend::parseBody(req, res);
        if (!body) {
            return;
        }
        // An unknown email and a wrong password both come back as no user, so the answer does not
        // tell which one it was.
        auto user = backend.accounts().checkPassword(text(*body, "email"), text(*body, "password"));
        if (!user) {
            return DevBackend::sendError(res, 401, "Invalid email or password.");
        }
        answerWithSession(backend, res, 200, *user);
    });

    routes.post("/auth/refresh", [&backend](const httplib::Request &req, httplib::Response &res) {
        auto body = DevBackend::parseBody(req, res);
        if (!body) {
            return;
        }
        // rotate spends the token it is given: the client must keep the new pair, and sending the
        // old refresh token again gets the 401.
        auto tokens = backend.accounts().rotate(text(*body, "refresh_token"));
        if (!tokens) {
            return DevBackend::sendError(res, 401, "Refresh token is invalid or expired.");
        }
        DevBackend::sendJson(res, 200, Json{{"access_token", tokens->accessToken}, {"refresh_token", tokens->refreshToken}});
    });

    routes.get("/auth/username/check", [&backend](const httplib::Request &req, httplib::Response &res) {
        const std::string username = req.get_param_value("username");
        DevBackend::sendJson(res, 200, Json{{"username", username}, {"available", !backend.accounts().usernameTaken(username)}});
    });

    routes.get("/me", [&backend](const httplib::Request &req, httplib::Response &res) {
        if (auto user = backend.requireUser(req, res)) {
            DevBackend::sendJson(res, 200, userJson(*user));
        }
    });

    routes.post("/auth/logout", [&backend](const httplib::Request &req, httplib::Response &res) {
        if (!backend.requireUser(req, res)) {
            return;
        }
        const std::string header = req.get_header_value("Authorization");
        // Sessions are keyed by the bare token, so the 7 characters of "Bearer " are cut off.
        // substr throws on a shorter header, which is why the requireUser check has to come first.
        backend.accounts().revokeSessionOf(header.substr(std::string("Bearer ").size()));
        DevBackend::sendJson(res, 200, Json{{"ok", true}});
    });
}

} // namespace devbackend
