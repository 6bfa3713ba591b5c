#include "features/filesync/services/schedule_run_lock.h"

#include "core/logging/categories.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QSet>

#include <stdexcept>

namespace tarnvale {

namespace {

// Schedules running in this process; flock alone would also refuse a second descriptor here,
// this makes the answer independent of how the descriptors were opened.
QMutex runningSchedulesMutex;
QSet<QString> runningSchedules;

} // namespace

QString ScheduleRunLock::directory() { return userLockDirectory(); }

std::unique_ptr<ScheduleRunLock> ScheduleRunLock::tryAcquire(const QString &scheduleId) {
    // The id comes from the backend: only its hash names a file.
    const QString key = QString::fromLatin1(
        QCryptographicHash::hash(scheduleId.toUtf8(), QCryptographicHash::Sha256).toHex().left(32));
    {
        const QMutexLocker locker(&runningSchedulesMutex);
        if (runningSchedules.contains(key)) {
            return nullptr;
        }
        runningSchedules.insert(key);
    }
    const auto release = [&key] {
        const QMutexLocker locker(&runningSchedulesMutex);
        runningSchedules.remove(key);
    };
    const QString dir = directory();
    if (!QDir().mkpath(dir)) {
        qCWarning(lcFileSync) << "no directory for the schedule locks:" << dir;
        release();
        return nullptr;
    }
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    std::unique_ptr<FileLock> lock;
    try {
        lock = FileLock::take(dir + QStringLiteral("/sync-") + key + QStringLiteral(".lock"));
    } catch (const std::runtime_error &e) {
        qCWarning(lcFileSync) << "cannot take the schedule lock:" << e.what();
    }
    if (!lock) {
        release();
        return nullptr;
    }
    return std::unique_ptr<ScheduleRunLock>(new ScheduleRunLock(key, std::move(lock)));
}

ScheduleRunLock::~ScheduleRunLock() {
    m_lock.reset(); // releases the flock
    const QMutexLocker locker(&runningSchedulesMutex);
    runningSchedules.remove(m_key);
}

} // namespace tarnvale
