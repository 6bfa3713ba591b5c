#pragma once

#include <QLoggingCategory>

#include <exception>

#include <qcoro/qcorotask.h>

namespace tarnvale {

// Starts a task nobody awaits. An exception escaping a dropped task would be lost silently, so
// it is logged here under `category` as "<what> failed: ...".
template<typename T>
void runDetached(QCoro::Task<T> task, const QLoggingCategory &category, const char *what) {
    [](QCoro::Task<T> running, const QLoggingCategory &log, const char *label) -> QCoro::Task<> {
        try {
            co_await std::move(running);
        } catch (const std::exception &e) {
            if (log.isWarningEnabled()) {
                QMessageLogger().warning(log) << label << "failed:" << e.what();
            }
        }
    }(std::move(task), category, what);
}

} // namespace tarnvale
