#include "features/filesync/services/schedule_run_lock.h"

#include "core/logging/categories.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QSet>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tarnvale {

namespace {

// Schedules running in this process; flock alone would also refuse a second descriptor here,
// this makes the answer independent of how the descriptors were opened.
QMutex runningSchedulesMutex;
QSet<QString> runningSchedules;

} // namespace

QString ScheduleRunLock::directory() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(runtime).exists()) {
        return runtime + QStringLiteral("/tarnvale");
    }
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/locks");
}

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
    const QByteArray path = QFile::encodeName(dir + QStringLiteral("/sync-") + key + QStringLiteral(".lock"));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        qCWarning(lcFileSync) << "cannot open the schedule lock" << path << ":" << strerror(errno);
        release();
        return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        release();
        return nullptr;
    }
    return std::unique_ptr<ScheduleRunLock>(new ScheduleRunLock(key, fd));
}

ScheduleRunLock::~ScheduleRunLock() {
    ::close(m_fd); // releases the flock
    const QMutexLocker locker(&runningSchedulesMutex);
    runningSchedules.remove(m_key);
}

} // namespace tarnvale
