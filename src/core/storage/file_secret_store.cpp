#include "core/storage/file_secret_store.h"

#include "core/json/reader.h"
#include "core/storage/file_lock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace tarnvale {

namespace {

constexpr qint64 maxFileSize = 64 * 1024;

QString systemReason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

[[noreturn]] void fail(const QString &message) { throw SecretStoreError(message.toStdString()); }

// Who may reach `info` besides its owner, in words; nothing when only the owner can.
std::optional<QString> openToOthers(const struct stat &info, bool directory) {
    // A directory others may list or change exposes the names and lets them swap the file.
    const mode_t forbidden = directory ? 0066 : 0077;
    if ((info.st_mode & forbidden) != 0) {
        return QStringLiteral("its mode is %1; it must be %2")
            .arg(QString::number(info.st_mode & 07777, 8), directory ? QStringLiteral("0700") : QStringLiteral("0600"));
    }
    if (info.st_uid != ::geteuid()) {
        return QStringLiteral("it belongs to user %1, not to user %2").arg(info.st_uid).arg(::geteuid());
    }
    return std::nullopt;
}

// A change within the file system's timestamp granularity (a few milliseconds) can leave the
// change time as it was: only a file that has been still for longer is known by its stamp.
bool stillForLong(const FileStamp &stamp, const Clock *clock) {
    qint64 now = 0;
    if (clock != nullptr) {
        now = clock->now().toSecsSinceEpoch();
    } else {
        struct timespec real {};
        ::clock_gettime(CLOCK_REALTIME, &real);
        now = real.tv_sec;
    }
    return now - stamp.changed.tv_sec >= 2;
}

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    [[nodiscard]] int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

} // namespace

FileSecretStore::FileSecretStore(QString path, std::shared_ptr<const Clock> clock) : m_path(std::move(path)), m_clock(std::move(clock)) {}

std::optional<QString> FileSecretStore::unfitReason(const QString &path) {
    const QString directory = QFileInfo(path).absolutePath();
    struct stat info {};
    if (::lstat(QFile::encodeName(directory).constData(), &info) != 0) {
        return QStringLiteral("The directory %1 cannot be used: %2").arg(directory, systemReason(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        return QStringLiteral("%1 is not a directory").arg(directory);
    }
    if (const std::optional<QString> why = openToOthers(info, true)) {
        return QStringLiteral("The directory %1 is open to other users (%2)").arg(directory, *why);
    }
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        return errno == ENOENT ? std::nullopt : std::optional(QStringLiteral("%1 cannot be read: %2").arg(path, systemReason(errno)));
    }
    if (!S_ISREG(info.st_mode)) {
        return QStringLiteral("%1 is not a regular file").arg(path);
    }
    if (const std::optional<QString> why = openToOthers(info, false)) {
        return QStringLiteral("%1 is open to other users (%2)").arg(path, *why);
    }
    return std::nullopt;
}

QHash<QString, QString> FileSecretStore::load() const {
    if (const std::optional<QString> why = unfitReason(m_path)) {
        fail(*why);
    }
    if (m_parsed && fileStampOf(m_path) == m_parsed->first) {
        return m_parsed->second;
    }
    m_parsed.reset();
    Fd fd(::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            return {};
        }
        fail(QStringLiteral("%1 cannot be read: %2").arg(m_path, systemReason(errno)));
    }
    // Checked again on what was opened: the name may have changed in between.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || openToOthers(info, false) || info.st_size > maxFileSize) {
        fail(QStringLiteral("%1 is not a private file of at most %2 bytes").arg(m_path).arg(maxFileSize));
    }
    QByteArray bytes;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail(QStringLiteral("%1 cannot be read: %2").arg(m_path, systemReason(errno)));
        }
        if (n == 0) {
            break;
        }
        bytes.append(buffer, n);
        if (bytes.size() > maxFileSize) {
            fail(QStringLiteral("%1 is larger than %2 bytes").arg(m_path).arg(maxFileSize));
        }
    }
    const std::optional<json::Json> parsed = json::parseUntrusted(bytes.toStdString());
    if (!parsed || !parsed->is_object()) {
        fail(QStringLiteral("%1 is not a secrets file (no JSON object); move it away and sign in again").arg(m_path));
    }
    QHash<QString, QString> values;
    for (const auto &[key, value] : parsed->items()) {
        if (!value.is_string()) {
            fail(QStringLiteral("%1 holds a value that is not text").arg(m_path));
        }
        values.insert(QString::fromStdString(key), QString::fromStdString(value.get<std::string>()));
    }
    if (const FileStamp stamp = FileStamp::of(info); stillForLong(stamp, m_clock.get())) {
        m_parsed = std::pair(stamp, values);
    }
    return values;
}

// Written whole to a new file of its own name and renamed over the old one: a crash leaves
// either. Called under the write lock.
void FileSecretStore::save(const QHash<QString, QString> &values) const {
    m_parsed.reset();
    json::OrderedJson object = json::OrderedJson::object();
    QStringList keys = values.keys();
    keys.sort();
    for (const QString &key : keys) {
        object[key.toStdString()] = values.value(key).toStdString();
    }
    const QByteArray bytes = QByteArray::fromStdString(object.dump(2) + "\n");
    const QByteArray target = QFile::encodeName(m_path);
    // Every writer holds the lock while its new file exists, so one found now was left by a
    // writer that died before renaming it.
    const QFileInfo file(m_path);
    const QString leftoverPrefix = file.fileName() + QStringLiteral(".new.");
    QDir folder(file.absolutePath());
    for (const QString &name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (name.startsWith(leftoverPrefix)) {
            folder.remove(name);
        }
    }
    // mkostemp: a fresh random name, created exclusively with mode 0600.
    QByteArray temporary = target + ".new.XXXXXX";
    Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        fail(QStringLiteral("Cannot write %1: %2").arg(m_path, systemReason(errno)));
    }
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            ::unlink(temporary.constData());
            fail(QStringLiteral("Cannot write %1: %2").arg(m_path, systemReason(error)));
        }
        written += n;
    }
    if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0 || ::rename(temporary.constData(), target.constData()) != 0) {
        const int error = errno;
        ::unlink(temporary.constData());
        fail(QStringLiteral("Cannot write %1: %2").arg(m_path, systemReason(error)));
    }
    Fd directory(::open(QFile::encodeName(QFileInfo(m_path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0) {
        ::fsync(directory.get());
    }
}

QCoro::Task<std::optional<QString>> FileSecretStore::read(QString key) {
    const QHash<QString, QString> values = load();
    if (const auto it = values.find(key); it != values.end()) {
        co_return *it;
    }
    co_return std::nullopt;
}

void FileSecretStore::update(const std::function<bool(QHash<QString, QString> &)> &change) {
    // Checked first: the lock file is made beside the secrets only in a fit directory.
    if (const std::optional<QString> why = unfitReason(m_path)) {
        fail(*why);
    }
    std::unique_ptr<FileLock> lock;
    try {
        // Held only while the file is read and written, never across a wait.
        lock = FileLock::take(m_path + QStringLiteral(".lock"), true);
    } catch (const std::runtime_error &e) {
        fail(QStringLiteral("Cannot write %1: %2").arg(m_path, QString::fromLocal8Bit(e.what())));
    }
    m_parsed.reset(); // what the file holds now, not what this process read before the lock
    QHash<QString, QString> values = load();
    if (change(values)) {
        save(values);
    }
}

QCoro::Task<> FileSecretStore::write(QString key, QString value) {
    update([&key, &value](QHash<QString, QString> &values) {
        if (const auto it = values.constFind(key); it != values.cend() && *it == value) {
            return false; // already there: the file is not rewritten
        }
        values.insert(key, value);
        return true;
    });
    co_return;
}

QCoro::Task<> FileSecretStore::remove(QString key) {
    update([&key](QHash<QString, QString> &values) { return values.remove(key) > 0; });
    co_return;
}

} // namespace tarnvale
