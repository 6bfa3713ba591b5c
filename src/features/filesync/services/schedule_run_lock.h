#pragma once

#include "core/storage/file_lock.h"

#include <QString>

#include <memory>

namespace tarnvale {

// Holds the right to run one schedule's backup, across every process of this user: a background
// check, the app's own timer and a manual run never run the same schedule at once. The right
// ends with the object (or with the process that held it).
class ScheduleRunLock {
public:
    ~ScheduleRunLock();
    ScheduleRunLock(const ScheduleRunLock &) = delete;
    ScheduleRunLock &operator=(const ScheduleRunLock &) = delete;

    // None while another run of the schedule holds it, or when the lock file cannot be made (a
    // run without the lock could overlap, so none is the safe answer there too).
    static std::unique_ptr<ScheduleRunLock> tryAcquire(const QString &scheduleId);

    // The per-user directory of the lock files: under XDG_RUNTIME_DIR, else the app's data.
    static QString directory();

private:
    ScheduleRunLock(QString key, std::unique_ptr<FileLock> lock) : m_key(std::move(key)), m_lock(std::move(lock)) {}
    QString m_key;
    std::unique_ptr<FileLock> m_lock;
};

} // namespace tarnvale
