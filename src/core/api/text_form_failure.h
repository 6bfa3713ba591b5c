#pragma once

#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace tarnvale {

// A failure shown in its text form ("ApiException(503): Maintenance") rather than only its
// message: an entry whose screen prints the text form wraps its fetch in keepTextForm.
class TextFormFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

template<typename T>
QCoro::Task<T> keepTextForm(QCoro::Task<T> task) {
    try {
        co_return co_await std::move(task);
    } catch (const std::exception &e) {
        throw TextFormFailure(e.what());
    }
}

} // namespace tarnvale
