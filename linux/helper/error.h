// Error values: every step of the helper returns one instead of throwing, so a failure
// travels up with its text and, when wrapped, with the error that caused it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tarnvale::helper {

class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}

    // Wraps `cause`: the text is `message`, the cause stays reachable through cause().
    static Error wrap(std::string message, Error cause)
    {
        Error e(std::move(message));
        e.cause_ = std::make_shared<const Error>(std::move(cause));
        return e;
    }

    // An error that says how a program ended: exit code, or -1 when it did not exit normally.
    static Error programExit(int code)
    {
        Error e("exit status " + std::to_string(code));
        e.exitCode_ = code;
        return e;
    }

    [[nodiscard]] const std::string &text() const { return message_; }
    [[nodiscard]] const Error *cause() const { return cause_.get(); }
    [[nodiscard]] int exitCode() const { return exitCode_; }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
    int exitCode_ = -1;
};

// The outcome of a step that yields nothing: empty on success.
using Status = std::optional<Error>;

// The outcome of a step that yields a value.
template <typename T> class Result {
public:
    Result(T value) : value_(std::move(value)) {} // NOLINT(google-explicit-constructor)
    Result(Error error) : error_(std::move(error)) {} // NOLINT(google-explicit-constructor)

    [[nodiscard]] bool ok() const { return !error_.has_value(); }
    [[nodiscard]] const T &value() const { return *value_; }
    [[nodiscard]] T &value() { return *value_; }
    [[nodiscard]] const Error &error() const { return *error_; }

private:
    std::optional<T> value_;
    std::optional<Error> error_;
};

} // namespace tarnvale::helper
