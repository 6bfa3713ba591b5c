#pragma once

#include "core/async/clock.h"
#include "core/async/shared_result.h"

#include <stdexcept>

namespace tarnvale {

class TimeLimitExceeded : public std::runtime_error {
public:
    explicit TimeLimitExceeded(Millis limit)
        : std::runtime_error("time limit of " + std::to_string(limit.count()) + " ms exceeded"), m_limit(limit) {}
    [[nodiscard]] Millis limit() const { return m_limit; }

private:
    Millis m_limit;
};

// Waits for `task` at most `limit`; on expiry throws TimeLimitExceeded. The task itself keeps
// running and its late result is dropped.
template<typename T>
QCoro::Task<T> withTimeLimit(Clock &clock, Millis limit, QCoro::Task<T> task) {
    SharedResult<T> result;
    auto timer = clock.singleShot(limit, [result, limit]() mutable {
        result.setError(std::make_exception_ptr(TimeLimitExceeded(limit)));
    });
    result.complete(std::move(task));
    co_return co_await result;
}

} // namespace tarnvale
