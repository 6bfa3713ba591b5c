#pragma once

#include <QString>

#include <exception>
#include <stdexcept>

namespace tarnvale {

// An error whose text is meant for the user (ApiException and friends); other errors show
// their what().
class UserFacingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    [[nodiscard]] virtual QString userMessage() const = 0;
};

// The tunnel or the node runtime cannot do what was asked; the message is the whole text form.
class WireGuardUnavailableException : public UserFacingError {
public:
    explicit WireGuardUnavailableException(const QString &message)
        : UserFacingError(message.toStdString()), m_message(message) {}
    [[nodiscard]] QString userMessage() const override { return m_message; }
    [[nodiscard]] const QString &message() const { return m_message; }

private:
    QString m_message;
};

// The administrator prompt for a privileged step was cancelled or refused. Nothing changed, and
// asking again on its own would only bring the prompt back: it waits for the user.
class AuthorizationDeclined : public WireGuardUnavailableException {
public:
    using WireGuardUnavailableException::WireGuardUnavailableException;
};

inline QString userMessageOf(const std::exception &error) {
    if (const auto *facing = dynamic_cast<const UserFacingError *>(&error)) {
        return facing->userMessage();
    }
    return QString::fromUtf8(error.what());
}

} // namespace tarnvale
