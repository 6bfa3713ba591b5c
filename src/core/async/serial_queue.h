#pragma once

#include "core/async/shared_result.h"

#include <functional>

#include <qcoro/qcorotask.h>

namespace tarnvale {

// Runs operations one at a time, in the order they were queued: an operation starts only
// after every earlier one has ended (whether it succeeded or failed).
class SerialQueue {
public:
    template<typename T>
    QCoro::Task<T> run(std::function<QCoro::Task<T>()> operation) {
        SharedResult<void> previous = m_tail;
        SharedResult<void> mine;
        m_tail = mine;
        co_await previous;
        // Whatever the operation does, the next one may start once it has ended.
        struct Release {
            SharedResult<void> done;
            ~Release() { done.setValue({}); }
        } release{mine};
        co_return co_await operation();
    }

private:
    SharedResult<void> m_tail = [] {
        SharedResult<void> done;
        done.setValue({});
        return done;
    }();
};

} // namespace tarnvale
