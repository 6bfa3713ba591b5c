/*
 * Keeps accounts, password hashes and session tokens in maps guarded by one mutex, so everything
 * is lost when the process ends. Accounts are keyed by lower-case email; lookups by id or user
 * name walk the whole map. A session starts in issueTokens, which records an access token with an
 * expiry and a refresh token. From there userForAccessToken resolves the first to a user, rotate
 * trades the second for a new pair, and revokeSessionOf drops both. Public methods take the lock
 * themselves, so one must not call another while holding it.
 */
#include "account_store.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <vector>

namespace devbackend {

namespace {
// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char above 127 may be.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}
// Writes two digits per byte, high half first: 0xAF becomes "af", so the text is twice as long as
// the input.
std::string hex(const unsigned char *bytes, std::size_t size) {
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}
} // namespace

// Throws when the generator fails, rather than hand out a predictable token. The default 32 bytes
// give 64 hex digits.
std::string AccountStore::randomToken(std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) {
        throw std::runtime_error("no randomness");
    }
    return hex(buffer.data(), buffer.size());
}

// PBKDF2 with HMAC-SHA256. The same password and salt give the same text, which is what
// checkPassword compares. The salt goes in as its hex characters, not decoded, so both callers
// must pass it in the stored form.
std::string AccountStore::hashPassword(const std::string &password, const std::string &salt) {
    unsigned char out[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char *>(salt.data()), static_cast<int>(salt.size()), 10000,
                      EVP_sha256(), sizeof out, out);
    return hex(out, sizeof out);
}

// The checks and the insertion share one lock, so two sign-ups at once cannot both claim an email
// or user name. The output user is written only when the account is created.
AccountStore::RegisterResult AccountStore::registerUser(const std::string &email, const std::string &password,
                                                        const std::string &displayName, const std::string &username,
                                                        User &created) {
    std::lock_guard lock(m_mutex);
    const std::string key = lower(email);
    if (m_accountsByEmail.contains(key)) {
        return RegisterResult::EmailTaken;
    }
    // The user name is optional: empty ones are not compared, so several accounts may go without.
    if (!username.empty()) {
        for (const auto &[k, account] : m_accountsByEmail) {
            if (lower(account.user.username) == lower(username)) {
                return RegisterResult::UsernameTaken;
            }
        }
    }
    Account account;
    account.user.id = "usr_" + std::to_string(m_nextId++);
    account.user.email = email;
    account.user.displayName = displayName;
    account.user.username = username;
    account.salt = randomToken(16);
    account.passwordHash = hashPassword(password, account.salt);
    // Has to come before the next statement, which moves the account away.
    created = account.user;
    m_accountsByEmail.emplace(key, std::move(account));
    return RegisterResult::Created;
}

std::optional<User> AccountStore::checkPassword(const std::string &email, const std::string &password) const {
    std::lock_guard lock(m_mutex);
    auto it = m_accountsByEmail.find(lower(email));
    // The end test must stay first: it keeps the hash comparison from reading through an end
    // iterator.
    if (it == m_accountsByEmail.end() || hashPassword(password, it->second.salt) != it->second.passwordHash) {
        return std::nullopt;
    }
    return it->second.user;
}

std::optional<User> AccountStore::userById(const std::string &id) const {
    std::lock_guard lock(m_mutex);
    for (const auto &[key, account] : m_accountsByEmail) {
        if (account.user.id == id) {
            return account.user;
        }
    }
    return std::nullopt;
}

std::optional<User> AccountStore::userByUsername(const std::string &username) const {
    std::lock_guard lock(m_mutex);
    for (const auto &[key, account] : m_accountsByEmail) {
        // Without the empty test, a search for "" would return the first account that has no user
        // name.
        if (!account.user.username.empty() && lower(account.user.username) == lower(username)) {
            return account.user;
        }
    }
    return std::nullopt;
}

bool AccountStore::usernameTaken(const std::string &username) const {
    std::lock_guard lock(m_mutex);
    return std::any_of(m_accountsByEmail.begin(), m_accountsByEmail.end(),
                       [&](const auto &entry) { return lower(entry.second.user.username) == lower(username); });
}

TokenPair AccountStore::issueTokens(const std::string &userId) {
    std::lock_guard lock(m_mutex);
    TokenPair pair{"at_" + randomToken(), "rt_" + randomToken()};
    // The entry remembers its refresh token so that logout, which sends only the access token, can
    // end both. The lifetime is read here, so a later change affects new tokens only.
    m_accessTokens[pair.accessToken] = Access{userId, pair.refreshToken, std::chrono::steady_clock::now() + m_accessLifetime};
    m_refreshTokens[pair.refreshToken] = userId;
    return pair;
}

std::optional<User> AccountStore::userForAccessToken(const std::string &token) const {
    std::lock_guard lock(m_mutex);
    auto it = m_accessTokens.find(token);
    // A token is already dead at the exact moment of expiry, which lets expireAccessTokens work at
    // once by setting the expiry to now. The steady clock keeps changes of the system time from
    // moving it.
    if (it == m_accessTokens.end() || it->second.expires <= std::chrono::steady_clock::now()) {
        return std::nullopt;
    }
    for (const auto &[key, account] : m_accountsByEmail) {
        if (account.user.id == it->second.userId) {
            return account.user;
        }
    }
    return std::nullopt;
}

// Finding and erasing happen under one lock, so of two calls with the same token only one gets a
// pair. The inner block releases the mutex before issueTokens, which locks it again; holding it
// across that call would deadlock.
std::optional<TokenPair> AccountStore::rotate(const std::string &refreshToken) {
    std::string userId;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_refreshTokens.find(refreshToken);
        if (it == m_refreshTokens.end()) {
            return std::nullopt;
        }
        userId = it->second;
        m_refreshTokens.erase(it);
    }
    return issueTokens(userId);
}

void AccountStore::revokeSessionOf(const std::string &accessToken) {
    std::lock_guard lock(m_mutex);
    auto it = m_accessTokens.find(accessToken);
    if (it != m_accessTokens.end()) {
        // The refresh token goes first because its name is stored in the access entry that the
        // next line destroys.
        m_refreshTokens.erase(it->second.refreshToken);
        m_accessTokens.erase(it);
    }
}

// Refresh tokens are left alone, so a client can still obtain a new pair through rotate.
void AccountStore::expireAccessTokens() {
    std::lock_guard lock(m_mutex);
    for (auto &[token, access] : m_accessTokens) {
        access.expires = std::chrono::steady_clock::now();
    }
}

} // namespace devbackend
