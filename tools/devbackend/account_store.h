#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace devbackend {

struct User {
    std::string id;
    std::string email;
    std::string displayName;
    std::string username;
    std::string status = "active";
    std::string role = "user";
};

struct TokenPair {
    std::string accessToken;
    std::string refreshToken;
};

// Accounts and sessions in memory. Access tokens expire; refresh tokens rotate on every use.
class AccountStore {
public:
    explicit AccountStore(std::chrono::seconds accessTokenLifetime = std::chrono::minutes(15))
        : m_accessLifetime(accessTokenLifetime) {}

    enum class RegisterResult { Created, EmailTaken, UsernameTaken };
    RegisterResult registerUser(const std::string &email, const std::string &password,
                                const std::string &displayName, const std::string &username, User &created);
    std::optional<User> checkPassword(const std::string &email, const std::string &password) const;
    [[nodiscard]] bool usernameTaken(const std::string &username) const;
    [[nodiscard]] std::optional<User> userById(const std::string &id) const;
    // The user with that user name, matched without regard to case.
    [[nodiscard]] std::optional<User> userByUsername(const std::string &username) const;

    TokenPair issueTokens(const std::string &userId);
    std::optional<User> userForAccessToken(const std::string &token) const;
    // Consumes the refresh token and issues a new pair; none when it is unknown or used.
    std::optional<TokenPair> rotate(const std::string &refreshToken);
    void revokeSessionOf(const std::string &accessToken);

    // Test hook: every access token issued so far stops working.
    void expireAccessTokens();
    void setAccessTokenLifetime(std::chrono::seconds lifetime) { m_accessLifetime = lifetime; }

private:
    struct Account {
        User user;
        std::string passwordHash;
        std::string salt;
    };
    struct Access {
        std::string userId;
        std::string refreshToken;
        std::chrono::steady_clock::time_point expires;
    };

    static std::string randomToken(std::size_t bytes = 32);
    static std::string hashPassword(const std::string &password, const std::string &salt);

    mutable std::mutex m_mutex;
    std::chrono::seconds m_accessLifetime;
    std::map<std::string, Account> m_accountsByEmail;
    std::map<std::string, Access> m_accessTokens;
    std::map<std::string, std::string> m_refreshTokens; // token -> user id
    int m_nextId = 1;
};

} // namespace devbackend
