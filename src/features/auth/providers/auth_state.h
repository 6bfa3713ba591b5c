/*
 * A sign-in is in one state at a time, held as a variant whose alternatives carry the user or the
 * error text; their defaulted comparisons let holders skip signals for an unchanged state.
 */
#pragma once

#include "features/auth/models/user_response.h"

#include <variant>

namespace tarnvale {

struct AuthStateUnauthenticated {
    bool operator==(const AuthStateUnauthenticated &) const = default;
};
struct AuthStateLoading {
    bool operator==(const AuthStateLoading &) const = default;
};
struct AuthStateAuthenticated {
    UserResponse user;
    bool operator==(const AuthStateAuthenticated &) const = default;
};
struct AuthStateError {
    QString message;
    bool operator==(const AuthStateError &) const = default;
};

using AuthState = std::variant<AuthStateUnauthenticated, AuthStateLoading, AuthStateAuthenticated, AuthStateError>;

} // namespace tarnvale
