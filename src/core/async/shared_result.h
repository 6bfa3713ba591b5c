#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tarnvale {

// A result that many coroutines can await; the first completion wins and later ones are
// ignored. Copies share the same result.
template<typename T>
class SharedResult {
public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    SharedResult() : m_state(std::make_shared<State>()) {}

    [[nodiscard]] bool isDone() const { return m_state->done; }
    [[nodiscard]] bool operator==(const SharedResult &other) const { return m_state == other.m_state; }

    void setValue(Value value) {
        if (m_state->done) {
            return;
        }
        m_state->value.emplace(std::move(value));
        finish();
    }

    void setError(std::exception_ptr error) {
        if (m_state->done) {
            return;
        }
        m_state->error = std::move(error);
        finish();
    }

    // Feeds this result from a running task.
    void complete(QCoro::Task<T> task) { drive(std::move(task), *this); }

    auto operator co_await() const noexcept {
        struct Awaiter {
            std::shared_ptr<State> state;
            bool await_ready() const noexcept { return state->done; }
            void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
            T await_resume() const {
                if (state->error) {
                    std::rethrow_exception(state->error);
                }
                if constexpr (!std::is_void_v<T>) {
                    return *state->value;
                }
            }
        };
        return Awaiter{m_state};
    }

private:
    struct State {
        bool done = false;
        std::optional<Value> value;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
    };

    void finish() {
        auto state = m_state; // a resumed waiter may drop the last other copy
        state->done = true;
        auto waiters = std::move(state->waiters);
        state->waiters.clear();
        for (auto handle : waiters) {
            handle.resume();
        }
    }

    static QCoro::Task<> drive(QCoro::Task<T> task, SharedResult result) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                result.setValue({});
            } else {
                result.setValue(co_await std::move(task));
            }
        } catch (...) {
            result.setError(std::current_exception());
        }
    }

    std::shared_ptr<State> m_state;
};

// At most one operation runs at a time; callers that arrive while it runs share its result.
template<typename T>
class SingleFlight {
public:
    SingleFlight() : m_slot(std::make_shared<std::optional<SharedResult<T>>>()) {}

    [[nodiscard]] bool isRunning() const { return m_slot->has_value(); }
    // The running operation's result, to wait for it without starting one.
    [[nodiscard]] std::optional<SharedResult<T>> pending() const { return *m_slot; }

    QCoro::Task<T> run(std::function<QCoro::Task<T>()> start) {
        if (m_slot->has_value()) {
            SharedResult<T> pending = **m_slot;
            co_return co_await pending;
        }
        SharedResult<T> result;
        *m_slot = result;
        forward(start(), result, m_slot); // may finish (and clear the slot) right here
        co_return co_await result;
    }

private:
    using Slot = std::shared_ptr<std::optional<SharedResult<T>>>;

    // Forgets the operation before publishing its result, so a waiter that starts again
    // starts a fresh one; a slot holding a newer operation is left alone.
    static QCoro::Task<> forward(QCoro::Task<T> task, SharedResult<T> result, Slot slot) {
        std::exception_ptr error;
        std::optional<typename SharedResult<T>::Value> value;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                value.emplace();
            } else {
                value.emplace(co_await std::move(task));
            }
        } catch (...) {
            error = std::current_exception();
        }
        if (slot->has_value() && **slot == result) {
            slot->reset();
        }
        if (error) {
            result.setError(error);
        } else {
            result.setValue(std::move(*value));
        }
    }

    Slot m_slot;
};

} // namespace tarnvale
