#pragma once

#include "support/qt_printers.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include <qcoro/qcorotask.h>

namespace tarnvale::testing {

// Starts a task and records how it ended, so a test can drive time and then look.
template<typename T>
class TaskProbe {
public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    explicit TaskProbe(QCoro::Task<T> task) : m_state(std::make_shared<State>()) { drive(std::move(task), m_state); }

    [[nodiscard]] bool done() const { return m_state->done; }
    [[nodiscard]] bool failed() const { return m_state->error != nullptr; }
    const Value &value() const { // rethrows the task's error
        if (m_state->error) {
            std::rethrow_exception(m_state->error);
        }
        return *m_state->value;
    }
    [[nodiscard]] std::exception_ptr error() const { return m_state->error; }

    // Processes events until the task ends (for tasks waiting on real I/O).
    bool wait(int maxMs = 10000) const;

private:
    struct State {
        bool done = false;
        std::optional<Value> value;
        std::exception_ptr error;
    };

    static QCoro::Task<> drive(QCoro::Task<T> task, std::shared_ptr<State> state) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                state->value.emplace();
            } else {
                state->value.emplace(co_await std::move(task));
            }
        } catch (...) {
            state->error = std::current_exception();
        }
        state->done = true;
    }

    std::shared_ptr<State> m_state;
};

// Runs a task to its end on the event loop and returns its value (or throws its error).
template<typename T>
auto await(QCoro::Task<T> task) {
    TaskProbe<T> probe(std::move(task));
    if (!probe.wait()) {
        throw std::runtime_error("task did not finish");
    }
    if constexpr (!std::is_void_v<T>) {
        return probe.value();
    } else {
        probe.value();
    }
}

// Expects the task to fail with E and returns its what().
template<typename E, typename T>
std::string errorOf(QCoro::Task<T> task) {
    TaskProbe<T> probe(std::move(task));
    if (!probe.wait()) {
        return "<not finished>";
    }
    try {
        probe.value();
    } catch (const E &e) {
        return e.what();
    } catch (const std::exception &e) {
        return std::string("<other error> ") + e.what();
    }
    return "<no error>";
}

// Runs the event loop for about `ms` of real time (processEvents with a time limit does not
// wait for events, so a nested loop and a timer do the waiting).
inline void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Spins until `condition` holds or `maxMs` of real time have passed.
inline bool spinUntil(const std::function<bool()> &condition, int maxMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        spin(5);
    }
    return condition();
}

// Processes real I/O until `ready`, then lets the network thread's queued signals land, so
// virtual time starts counting from a known phase of an exchange.
inline void pumpUntil(const std::function<bool()> &ready) {
    spinUntil(ready);
    spin(100);
}

template<typename T>
bool TaskProbe<T>::wait(int maxMs) const {
    auto state = m_state;
    return spinUntil([state] { return state->done; }, maxMs);
}

} // namespace tarnvale::testing
