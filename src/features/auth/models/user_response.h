#pragma once

#include "core/json/reader.h"

#include <QString>

#include <optional>

namespace tarnvale {

// The signed-in user as the backend describes it.
struct UserResponse {
    QString id;
    QString displayName;
    std::optional<QString> username;
    std::optional<QString> email;
    std::optional<QString> avatarUrl;
    QString status = QStringLiteral("active");
    std::optional<QString> role;

    static UserResponse fromJson(const json::Json &json);
    [[nodiscard]] json::OrderedJson toJson() const;
    bool operator==(const UserResponse &) const = default;
};

// The answer of sign-in and registration.
struct AuthResponse {
    UserResponse user;
    QString token;
    std::optional<QString> refreshToken;

    static AuthResponse fromJson(const json::Json &json);
    [[nodiscard]] json::OrderedJson toJson() const;
};

struct LoginRequest {
    QString email;
    QString password;
    [[nodiscard]] json::OrderedJson toJson() const;
};

struct RegisterRequest {
    // The version of the service policy the policy screen shows.
    static inline const QString policyVersion = QStringLiteral("2026-04-27");

    QString email;
    QString password;
    QString displayName;
    bool acceptedPolicy = false;
    std::optional<QString> username;
    std::optional<QString> referralCode;
    [[nodiscard]] json::OrderedJson toJson() const;
};

} // namespace tarnvale
