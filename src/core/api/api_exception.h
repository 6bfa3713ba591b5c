/*
 * Carries a failed backend call as two texts: a diagnostic form with the status code, passed to
 * the base class, and the bare message for the user.
 */
#pragma once

#include "core/errors.h"

#include <QString>

#include <chrono>
#include <optional>

namespace tarnvale {

// The one error of every failed backend call.
class ApiException : public UserFacingError {
public:
    // The base is initialised before the members, so textForm reads `message` before it is moved
    // into m_message.
    ApiException(int statusCode, QString message, std::optional<std::chrono::milliseconds> retryAfter = std::nullopt)
        : UserFacingError(textForm(statusCode, message)), m_statusCode(statusCode), m_message(std::move(message)),
          m_retryAfter(retryAfter) {}

    // 0 when no answer came (time-out, unreachable host).
    [[nodiscard]] int statusCode() const { return m_statusCode; }
    [[nodiscard]] const QString &message() const { return m_message; }
    [[nodiscard]] std::optional<std::chrono::milliseconds> retryAfter() const { return m_retryAfter; }
    [[nodiscard]] QString toString() const { return QString::fromStdString(what()); }
    [[nodiscard]] QString userMessage() const override { return m_message; }

private:
    static std::string textForm(int statusCode, const QString &message) {
        // 405 and "No" give "ApiException(405): No"; the message goes in last, so a "%1" inside it
        // stays as it is.
        return QStringLiteral("ApiException(%1): %2").arg(statusCode).arg(message).toStdString();
    }

    int m_statusCode;
    QString m_message;
    std::optional<std::chrono::milliseconds> m_retryAfter;
};

} // namespace tarnvale
