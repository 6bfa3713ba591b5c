/*
 * Keeps secrets in memory, in the system keychain through QtKeychain, or behind a cache in front
 * of another store. A keychain operation makes a job, waits for its finished signal and then turns
 * the job's error into a result or an exception. The cache shares its values and a change counter
 * with its running coroutines; the counter tells an operation, once its wait is over, whether what
 * it learned may still be remembered.
 */
#include "core/storage/platform_secret_store.h"

#include "core/logging/categories.h"
#include "core/storage/file_lock.h"

#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

#include <memory>

namespace tarnvale {

QCoro::Task<std::optional<QString>> InMemorySecretStore::read(QString key) {
    if (auto it = m_values.constFind(key); it != m_values.constEnd()) {
        co_return *it;
    }
    // A value that is held is returned even when the store is not configured; only a miss raises
    // the error.
    if (!m_configured) {
        throw SecretStoreNotConfigured();
    }
    co_return std::nullopt;
}

QCoro::Task<> InMemorySecretStore::write(QString key, QString value) {
    if (!m_configured) {
        throw SecretStoreNotConfigured();
    }
    m_values.insert(key, value);
    co_return;
}

QCoro::Task<> InMemorySecretStore::remove(QString key) {
    m_values.remove(key);
    co_return;
}

namespace {

struct JobDeleter {
    // The coroutine can resume from inside the job's own finished signal, so the job must not be
    // destroyed on the spot; the event loop deletes it later.
    void operator()(QKeychain::Job *job) const { job->deleteLater(); }
};

template<typename JobT>
std::unique_ptr<JobT, JobDeleter> makeJob(const QString &service, const QString &key) {
    std::unique_ptr<JobT, JobDeleter> job(new JobT(service));
    // The error and the text are read after the job has finished, so it must not delete itself
    // then. With the insecure fallback off, a missing keychain is an error and not a reason to
    // store plain text.
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
}

// A failed job does not throw here: the outcome stays in the job, and the caller has to look at
// its error().
template<typename JobT>
QCoro::Task<> run(JobT *job) {
    job->start();
    co_await qCoro(job, &QKeychain::Job::finished);
}

bool noBackend(const QKeychain::Job &job) {
    // Without a reachable Secret Service the D-Bus call fails before any item is looked at;
    // QtKeychain reports that as NoBackendAvailable or, with libsecret, as OtherError.
    return job.error() == QKeychain::NoBackendAvailable || job.error() == QKeychain::NotImplemented ||
           (job.error() == QKeychain::OtherError &&
            (job.errorString().contains(QStringLiteral("org.freedesktop.secrets"), Qt::CaseInsensitive) ||
             job.errorString().contains(QStringLiteral("D-Bus"), Qt::CaseInsensitive) ||
             job.errorString().contains(QStringLiteral("DBus"), Qt::CaseInsensitive) ||
             job.errorString().contains(QStringLiteral("not provided by any .service"), Qt::CaseInsensitive)));
}

// Keeps a missing back end apart from a failing one, so that callers can treat the two differently
// by exception type.
[[noreturn]] void fail(const QKeychain::Job &job, const char *operation) {
    qCWarning(lcStorage) << "secret store" << operation << "failed:" << job.error() << job.errorString();
    if (noBackend(job)) {
        throw SecretStoreNotConfigured();
    }
    throw SecretStoreError(QStringLiteral("Secret storage %1 failed: %2")
                               .arg(QLatin1String(operation), job.errorString())
                               .toStdString());
}

} // namespace

KeychainSecretStore::KeychainSecretStore(QString service) : m_service(std::move(service)) {}

QCoro::Task<std::optional<QString>> KeychainSecretStore::read(QString key) {
    auto job = makeJob<QKeychain::ReadPasswordJob>(m_service, key);
    co_await run(job.get());
    if (job->error() == QKeychain::EntryNotFound) {
        co_return std::nullopt;
    }
    if (job->error() != QKeychain::NoError) {
        fail(*job, "read");
    }
    co_return job->textData();
}

QCoro::Task<> KeychainSecretStore::write(QString key, QString value) {
    auto job = makeJob<QKeychain::WritePasswordJob>(m_service, key);
    job->setTextData(value);
    co_await run(job.get());
    if (job->error() != QKeychain::NoError) {
        fail(*job, "write");
    }
}

QCoro::Task<> KeychainSecretStore::remove(QString key) {
    auto job = makeJob<QKeychain::DeletePasswordJob>(m_service, key);
    co_await run(job.get());
    // Nothing to forget without a back end, and a missing entry is already gone.
    if (job->error() == QKeychain::NoError || job->error() == QKeychain::EntryNotFound || noBackend(*job)) {
        co_return;
    }
    fail(*job, "delete");
}

QString KeychainSecretStore::refreshLockPath() const {
    // Where the app's other per-user locks live: the app, the background schedule check and a
    // second start all find the same file.
    return userLockDirectory() + QStringLiteral("/") + m_service + QStringLiteral("-refresh.lock");
}

CachedSecretStore::CachedSecretStore(std::shared_ptr<PlatformSecretStore> backend) : m_backend(std::move(backend)) {}

QCoro::Task<std::optional<QString>> CachedSecretStore::read(QString key) {
    // Local shared pointers keep the cache and the back end alive through the wait, even if this
    // object is destroyed meanwhile.
    auto known = m_known;
    auto backend = m_backend;
    if (auto it = known->values.constFind(key); it != known->values.constEnd()) {
        co_return *it;
    }
    const quint64 changes = known->changes;
    std::optional<QString> value = co_await backend->read(key);
    // If the counter was 4 before the wait and a write made it 5, the value is still returned but
    // not remembered. A missing key is remembered as well, as an empty optional.
    if (known->changes == changes) {
        known->values.insert(key, value);
    }
    co_return value;
}

QCoro::Task<> CachedSecretStore::write(QString key, QString value) {
    auto known = m_known;
    auto backend = m_backend;
    // Counted and dropped before the wait, so if the back end throws, the old value is no longer
    // remembered.
    const quint64 mine = ++known->changes;
    known->values.remove(key);
    co_await backend->write(key, value);
    // Another change started meanwhile: which one the store kept is not ours to guess.
    if (known->changes == mine) {
        known->values.insert(key, value);
    } else {
        // Say two writes of one key take the numbers 1 and 2. If the second ends first, it
        // remembers its value; the first then finds 2 instead of 1 and drops it, and the next read
        // asks the back end. The counter covers all keys, so a change to another key has the same
        // effect.
        known->values.remove(key);
    }
}

void CachedSecretStore::forgetRemembered() {
    // Clearing alone would not do: writes and removals in flight also compare the counter before
    // they remember their result.
    m_known->values.clear();
    ++m_known->changes; // a read in flight must not put back what it got
}

QCoro::Task<> CachedSecretStore::remove(QString key) {
    auto known = m_known;
    auto backend = m_backend;
    const quint64 mine = ++known->changes;
    known->values.remove(key);
    co_await backend->remove(key);
    if (known->changes == mine) {
        // Remembers that the key is absent, so the next read answers without asking the back end.
        known->values.insert(key, std::nullopt);
    } else {
        known->values.remove(key);
    }
}

} // namespace tarnvale
