#pragma once

#include <QString>

#include <optional>
#include <utility>

namespace tarnvale {

// The loading / data / error view of an asynchronous value. While loading again after a
// first result, the previous value stays readable so screens keep showing it.
template<typename T>
class Loadable {
public:
    static Loadable loading(std::optional<T> previous = std::nullopt) {
        Loadable l;
        l.m_loading = true;
        l.m_value = std::move(previous);
        return l;
    }
    static Loadable data(T value) {
        Loadable l;
        l.m_value = std::move(value);
        return l;
    }
    static Loadable error(QString message, std::optional<T> previous = std::nullopt) {
        Loadable l;
        l.m_error = std::move(message);
        l.m_value = std::move(previous);
        return l;
    }

    [[nodiscard]] bool isLoading() const { return m_loading; }
    [[nodiscard]] bool hasError() const { return m_error.has_value(); }
    [[nodiscard]] bool hasValue() const { return m_value.has_value(); }
    [[nodiscard]] const T &value() const { return *m_value; }
    [[nodiscard]] const std::optional<T> &valueOrNone() const { return m_value; }
    [[nodiscard]] QString error() const { return m_error.value_or(QString()); }

    // Same state, now loading again, keeping whatever value it had.
    [[nodiscard]] Loadable reloading() const { return loading(m_value); }

    bool operator==(const Loadable &) const = default;

private:
    Loadable() = default;

    bool m_loading = false;
    std::optional<T> m_value;
    std::optional<QString> m_error;
};

} // namespace tarnvale
