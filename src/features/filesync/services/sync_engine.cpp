#include "features/filesync/services/sync_engine.h"

#include "core/api/api_exception.h"
#include "core/api/api_path.h"
#include "core/json/reader.h"
#include "core/logging/categories.h"
#include "features/devices/models/device.h"
#include "features/devices/services/address_detection.h"
#include "features/filesync/services/local_scan.h"
#include "features/filesync/services/mode_detector.h"
#include "features/filesync/services/sync_runtime_state.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QMimeDatabase>
#include <QRandomGenerator>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <cerrno>
#include <coroutine>

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvale {

struct SyncEngine::Shared {
    Shared(std::shared_ptr<ApiClient> client, std::shared_ptr<Clock> time, PrefsOpener prefs, SyncEngineOptions opts)
        : api(std::move(client)), clock(std::move(time)), state(std::move(prefs), clock), options(opts),
          agent(clock, opts.agentLimits, opts.agentDeadline), modes(clock) {}

    std::shared_ptr<ApiClient> api;
    std::shared_ptr<Clock> clock;
    SyncRuntimeState state;
    SyncEngineOptions options;
    AgentClient agent;
    ModeDetector modes;
    StoragePermissionService permission;
};

namespace {

constexpr qint64 dayMs = 24LL * 3600 * 1000;
// File times come from the kernel's coarse clock, the run's start from a precise one: a file
// written just as a run starts may carry a time a few milliseconds before it. The next run
// looks back this far.
constexpr qint64 fileTimeMarginMs = 2000;

struct UploadResult {
    qint64 bytes = 0;
    bool failed = false;
    bool skipped = false; // not tried: the run was cancelled
    std::optional<SentFile> sent; // none when the file changed while it was being sent
};

QString segment(const QString &text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }

// Resumes the awaiting coroutine on the next turn of the event loop (no timer: not a delay).
struct NextTurn {
    QObject *context;
    [[nodiscard]] bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) const {
        QMetaObject::invokeMethod(context, [waiting] { waiting.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

// The wall clock as far as the boot clock vouches for it: a jump forward since the last run's
// mark is not counted (a timer firing before time sync, another system's clock). Time that went
// backwards is taken as it is. Without a mark of this boot, the wall clock.
qint64 vouchedNowMs(qint64 wallMs, const std::optional<ClockMark> &mark, const std::optional<BootTime> &boot) {
    if (!mark || !boot || boot->bootId != mark->bootId || boot->ms < mark->bootMs) {
        return wallMs;
    }
    return std::min(wallMs, mark->wallMs + (boot->ms - mark->bootMs));
}

// A few names for a message, and how many more there are.
QString someOf(const QStringList &names) {
    constexpr qsizetype shown = 5;
    QString text = names.mid(0, shown).join(QStringLiteral(", "));
    if (names.size() > shown) {
        text += QStringLiteral(" and %1 more").arg(names.size() - shown);
    }
    return text;
}

QUrl treeUrl(const QUrl &base, const QString &folderId, std::optional<qint64> since) {
    QUrl url(base.toString() + QStringLiteral("/folders/") + segment(folderId) + QStringLiteral("/tree"),
             QUrl::StrictMode);
    if (since) {
        url.setQuery(QStringLiteral("since=") + QString::number(*since));
    }
    return url;
}

QUrl downloadUrl(const QUrl &base, const QString &folderId, const QString &path) {
    QUrl url(base.toString() + QStringLiteral("/folders/") + segment(folderId) + QStringLiteral("/download"),
             QUrl::StrictMode);
    url.setQuery(QStringLiteral("path=") + segment(path), QUrl::StrictMode);
    return url;
}

qint64 wholeNumber(const json::Json &entry, const char *key) {
    const auto it = entry.find(key);
    if (it == entry.end() || !it->is_number()) {
        throw json::FormatError(key, "a number is required");
    }
    const std::optional<qint64> value = json::integerValue(*it);
    if (!value) {
        throw json::FormatError(key, "the number is out of range");
    }
    return *value;
}

QCoro::Task<QList<RemoteFileEntry>> requestTree(std::shared_ptr<SyncEngine::Shared> shared, QUrl base,
                                                QString folderId, QString token, std::optional<qint64> since,
                                                std::shared_ptr<CancelToken> cancel = {}) {
    const QByteArray body =
        co_await shared->agent.get(treeUrl(base, folderId, since), token, AgentClient::defaultMaxBody, std::move(cancel));
    co_return filesync::parseTree(body);
}

// LAN mode sends the agent token and the files in clear, to whatever answers at the host's local
// address: a café network may use the same private range. It is used only when the backend sees
// this machine (asked now, by a heartbeat) and the host at the same public address; any doubt
// goes through the tunnel.
QCoro::Task<bool> onHostNetwork(std::shared_ptr<SyncEngine::Shared> shared, QString hostDeviceId, QString localDeviceId) {
    if (hostDeviceId.isEmpty() || localDeviceId.isEmpty()) {
        co_return false;
    }
    try {
        const std::optional<json::OrderedJson> body = heartbeatBody(detectPhysicalIP(), detectPublicIPv6());
        const QString heartbeatPath = apiPath(QStringLiteral("/devices/{}/heartbeat"), {localDeviceId});
        const QString hostPath = apiPath(QStringLiteral("/devices/{}"), {hostDeviceId});
        const json::Json seen = co_await shared->api->post(heartbeatPath, body);
        const json::Json host = co_await shared->api->get(hostPath);
        if (!seen.is_object() || !host.is_object()) {
            co_return false;
        }
        const std::optional<QString> ours = json::optionalText(seen, "public_ipv4");
        const std::optional<QString> theirs = json::optionalText(host, "public_ipv4");
        co_return ours && theirs && !ours->isEmpty() && *ours == *theirs;
    } catch (const std::exception &error) {
        // A shared host's device record is not ours to read: through the tunnel.
        qCInfo(lcFileSync) << "cannot tell whether the host is on this network:" << error.what();
    }
    co_return false;
}

QCoro::Task<QString> modeFor(std::shared_ptr<SyncEngine::Shared> shared, SyncHostInfo host, QString localDeviceId) {
    if (!host.localIpv4) {
        co_return QStringLiteral("online");
    }
    // This machine's own host record may give a loopback address: nothing crosses a network. Any
    // other host's address is what its owner wrote (a shared host's owner is someone else), so
    // even a loopback one needs the public-address check.
    bool sameNetwork = !localDeviceId.isEmpty() && host.deviceId == localDeviceId &&
                       QHostAddress(*host.localIpv4).isLoopback();
    if (!sameNetwork) {
        sameNetwork = co_await onHostNetwork(shared, host.deviceId, localDeviceId);
    }
    if (!sameNetwork) {
        co_return QStringLiteral("online");
    }
    co_return co_await shared->modes.detectMode(std::move(host));
}

QHash<QString, RemoteFileEntry> byPath(const QList<RemoteFileEntry> &entries) {
    QHash<QString, RemoteFileEntry> map;
    map.reserve(entries.size());
    for (const RemoteFileEntry &entry : entries) {
        map.insert(entry.path, entry);
    }
    return map;
}

// Guessed from the extension, application/octet-stream when unknown; remembered per extension
// because a backup asks for thousands of files of a few kinds.
QByteArray contentTypeOf(const QString &name) {
    static const QMimeDatabase mimeTypes;
    static QHash<QString, QByteArray> known;
    // The file name's complete suffix (after its first dot), without building a file info.
    const qsizetype dot = name.indexOf(u'.', name.lastIndexOf(u'/') + 1);
    const QString suffix = dot < 0 ? QString() : name.sliced(dot + 1).toLower();
    if (const auto it = known.constFind(suffix); it != known.constEnd()) {
        return *it;
    }
    const QByteArray type = mimeTypes.mimeTypeForFile(name, QMimeDatabase::MatchExtension).name().toLatin1();
    if (!suffix.isEmpty()) { // names without one may match whole-name patterns
        known.insert(suffix, type);
    }
    return type;
}

QCoro::Task<UploadResult> uploadFile(std::shared_ptr<SyncEngine::Shared> shared, QUrl url, QString token,
                                     QString folderId, QString phonePath, QString deviceName, LocalFileEntry file,
                                     std::shared_ptr<CancelToken> cancel) {
    if (cancel && cancel->isCancelled()) {
        co_return UploadResult{0, false, true, std::nullopt};
    }
    const QString relative = filesync::relativePathOf(file.file, phonePath);
    AgentForm form;
    form.fields = {{"folder_id", folderId},
                   {"relative_path", relative},
                   {"mtime", QString::number(file.modified.toMSecsSinceEpoch())}};
    if (!deviceName.isEmpty()) {
        form.fields.append({"device_name", deviceName});
    }
    form.fileName = relative;
    form.fileType = contentTypeOf(relative);
    form.filePath = file.file;
    // A small file is read here: when the open file, once read, is still the scanned one, what
    // was sent is that file, and no second look at the path is needed after the upload.
    std::optional<SentFile> readAs;
    if (std::optional<SmallFileRead> small = readSmallFile(file.file, file.size)) {
        form.content = std::move(small->bytes);
        readAs = filesync::sentFileOf(small->status);
    }

    bool failed = false;
    try {
        co_await shared->agent.post(url, token, std::move(form), cancel);
    } catch (const std::exception &) {
        if (cancel && cancel->isCancelled()) {
            co_return UploadResult{0, false, true, std::nullopt};
        }
        qCWarning(lcFileSync) << "upload of" << relative << "failed:" << filesync::errorMessage(std::current_exception());
        failed = true;
    }
    if (failed) {
        co_return UploadResult{0, true, false, std::nullopt};
    }
    // Only a file that is still what was scanned is known to be on the host byte for byte.
    const SentFile scanned = filesync::sentFileOf(file);
    const bool unchanged = (readAs ? readAs : filesync::currentFileOf(file.file)) == std::optional(scanned);
    co_return UploadResult{file.size, false, false, unchanged ? std::optional(scanned) : std::nullopt};
}

} // namespace

SyncEngine::SyncEngine(std::shared_ptr<ApiClient> api, std::shared_ptr<Clock> clock, PrefsOpener prefs,
                       SyncEngineOptions options)
    : m_shared(std::make_shared<Shared>(std::move(api), std::move(clock), std::move(prefs), options)) {}

SyncEngine::~SyncEngine() = default;

QCoro::Task<SyncHostInfo> SyncEngine::fetchHostInfo(QString hostDeviceId) {
    auto shared = m_shared;
    const json::Json body = co_await shared->api->get(QStringLiteral("/sync/host/") + pathSegment(hostDeviceId));
    co_return SyncHostInfo::fromJson(body);
}

QCoro::Task<QString> SyncEngine::detectMode(SyncHostInfo host, QString localDeviceId) {
    auto shared = m_shared;
    co_return co_await modeFor(shared, std::move(host), std::move(localDeviceId));
}

QCoro::Task<QList<RemoteFileEntry>> SyncEngine::fetchFileTree(QString folderId, SyncHostInfo host, QString mode) {
    auto shared = m_shared;
    co_return co_await requestTree(shared, filesync::agentBaseUrl(host, mode), folderId, host.agentToken, std::nullopt);
}

QCoro::Task<std::optional<QByteArray>> SyncEngine::fetchFileBytes(QString folderId, SyncHostInfo host, QString mode,
                                                                  QString path, qint64 maxBytes) {
    auto shared = m_shared;
    std::optional<QByteArray> bytes;
    try {
        bytes = co_await shared->agent.get(downloadUrl(filesync::agentBaseUrl(host, mode), folderId, path),
                                           host.agentToken, maxBytes);
    } catch (const std::exception &) {
        bytes.reset();
    }
    co_return bytes;
}

QCoro::Task<QString> SyncEngine::downloadFileTo(QString folderId, SyncHostInfo host, QString mode, QString path,
                                                QString localPath) {
    auto shared = m_shared;
    // Fetched whole under a name of its own, then moved to a free name: a restore never destroys
    // the current (perhaps never backed-up) file of that name.
    const QFileInfo wanted(localPath);
    QString staging;
    do {
        staging = wanted.absolutePath() + QStringLiteral("/.tarnvale-download-") +
                  QString::number(QRandomGenerator::system()->generate64(), 36);
    } while (QFileInfo::exists(staging));
    try {
        co_await shared->agent.download(downloadUrl(filesync::agentBaseUrl(host, mode), folderId, path),
                                        host.agentToken, staging);
        co_return filesync::moveToFreeName(staging, wanted.absoluteFilePath());
    } catch (...) {
        QFile::remove(staging);
        throw;
    }
}

QCoro::Task<SyncRunOutcome> SyncEngine::run(SyncSchedule schedule, QString deviceName, Progress onProgress,
                                            std::shared_ptr<CancelToken> cancel) {
    auto shared = m_shared;
    const auto stopIfCancelled = [&cancel] {
        if (cancel && cancel->isCancelled()) {
            throw SyncRunError(cancelledText);
        }
    };
    Clock &clock = *shared->clock;
    const QDateTime start = clock.now();
    const qint64 startMs = start.toMSecsSinceEpoch();
    const Stopwatch watch(clock);
    const auto progress = [&onProgress](const QString &text) {
        if (onProgress) {
            onProgress(text);
        }
    };
    const auto timing = [&watch](const QString &label) {
        qCInfo(lcFileSyncPerformance).noquote()
            << label + QStringLiteral(" completed at ") + QString::number(watch.elapsed().count()) + QStringLiteral(" ms");
    };

    // What was sent is kept whether or not the run succeeds (those files are on the host), with
    // the scan, in one write at the end of the run.
    QHash<QString, SentFile> runSent;
    QStringList runGone;
    const auto keepSentRecords = [&runSent, &runGone](const QHash<QString, SentFile> &sent, const QStringList &gone) {
        for (const QString &key : gone) {
            runSent.remove(key);
        }
        runGone += gone;
        runSent.insert(sent);
    };

    SyncRunOutcome outcome;
    QString mode = QStringLiteral("online");
    SyncScanState loaded;
    bool fullScan = true;
    QHash<QString, qint64> directoryTimes;
    QStringList retryFiles;
    bool uploadFailuresOnly = false;
    try {
        loaded = shared->state.loadScanState(schedule.id);
        // A stored time in the future comes from a run while the clock was ahead (another system
        // booted, a timer before time sync): it has expired, or full scans would stop until the
        // clock catches up and `since` would hide every edit made meanwhile.
        const bool fromTheFuture = (loaded.lastFullScanMs && *loaded.lastFullScanMs > startMs) ||
                                   (loaded.lastSuccessfulScanMs && *loaded.lastSuccessfulScanMs > startMs);
        fullScan = !loaded.lastFullScanMs || fromTheFuture || startMs - *loaded.lastFullScanMs >= dayMs;
        directoryTimes = loaded.directoryMtimes;
        std::optional<qint64> since;
        if (!fullScan && loaded.lastSuccessfulScanMs) {
            since = *loaded.lastSuccessfulScanMs - fileTimeMarginMs;
        }
        // The walk blocks on the disk, off the UI thread; it needs nothing from the host, so it
        // runs while the backend and the agent are asked. Its result is used only once the checks
        // below have passed (a run that fails before drops it).
        const QString root = schedule.phonePath;
        const QHash<QString, qint64> loadedTimes = loaded.directoryMtimes;
        QFuture<filesync::LocalScan> scanning = QtConcurrent::run([root, fullScan, since, loadedTimes] {
            return filesync::enumerateLocalFiles(root, fullScan, since, loadedTimes);
        });

        progress(QStringLiteral("Connecting to ") + schedule.hostDeviceName + QStringLiteral("…"));
        const SyncHostInfo host = co_await fetchHostInfo(schedule.hostDeviceId);
        stopIfCancelled();
        mode = co_await modeFor(shared, host, schedule.sourceDeviceId);
        stopIfCancelled();
        const QUrl base = filesync::agentBaseUrl(host, mode);
        progress(QStringLiteral("Syncing via ") +
                 (mode == QStringLiteral("lan") ? QStringLiteral("local network") : QStringLiteral("VPN")) +
                 QStringLiteral("…"));

        // The first token the agent accepts serves the whole run: the current one, or the one
        // from before a rotation the agent has not seen yet.
        std::optional<QString> token;
        QHash<QString, RemoteFileEntry> remote;
        std::exception_ptr lastFailure;
        for (const QString &candidate : host.agentTokens()) {
            try {
                const QList<RemoteFileEntry> entries =
                    co_await requestTree(shared, base, schedule.folderId, candidate, since, cancel);
                remote = byPath(entries);
                token = candidate;
                break;
            } catch (const std::exception &) {
                lastFailure = std::current_exception();
            }
            stopIfCancelled();
        }
        if (!token) {
            if (lastFailure) {
                std::rethrow_exception(lastFailure);
            }
            throw SyncRunError(QStringLiteral("Host authentication failed"));
        }
        timing(QStringLiteral("remote tree"));

        const bool permitted = co_await shared->permission.hasAccess();
        if (!permitted) {
            throw SyncRunError(QStringLiteral(
                "Storage permission not granted — open the app and grant file access to back up this folder."));
        }
        // A link to a folder counts as that folder; a dangling one is a missing folder. Other
        // failures are the scan's to report.
        struct stat sourceInfo {};
        if (::stat(QFile::encodeName(schedule.phonePath).constData(), &sourceInfo) != 0 && errno == ENOENT) {
            throw SyncRunError(QStringLiteral("Source folder not found: ") + schedule.phonePath);
        }

        progress(QStringLiteral("Scanning local files…"));
        const filesync::LocalScan scan = co_await scanning;
        stopIfCancelled();
        // An empty listing of a folder that could not be read is no backup of it.
        if (scan.rootError) {
            throw SyncRunError(QStringLiteral("Source folder cannot be read: ") + schedule.phonePath +
                               QStringLiteral(" (") + *scan.rootError + u')');
        }
        directoryTimes = scan.directoryMtimes;
        outcome.unreadable = scan.unreadable;
        outcome.unsendable = scan.unsendable;
        // Files whose upload failed last time are looked at again wherever they are.
        QList<LocalFileEntry> scanned = scan.files;
        if (!loaded.retryFiles.isEmpty()) {
            QSet<QString> listed;
            for (const LocalFileEntry &file : scanned) {
                listed.insert(file.file);
            }
            for (const QString &path : loaded.retryFiles) {
                if (!listed.contains(path)) {
                    if (const std::optional<LocalFileEntry> file = filesync::scanFile(path)) {
                        scanned.append(*file);
                    }
                }
            }
        }
        timing(QStringLiteral("local scan (") + QString::number(scanned.size()) + QStringLiteral(" files)"));

        // A changed directory lists files older than `since`, which the tree asked with `since`
        // leaves out: only the whole tree tells whether the host holds them (a rename, a move).
        if (since && std::any_of(scanned.cbegin(), scanned.cend(), [&since](const LocalFileEntry &file) {
                return file.modified.toMSecsSinceEpoch() < *since;
            })) {
            const QList<RemoteFileEntry> whole =
                co_await requestTree(shared, base, schedule.folderId, *token, std::nullopt, cancel);
            remote = byPath(whole);
        }

        QList<LocalFileEntry> uploads =
            filesync::computeDelta(scanned, remote, schedule.phonePath, deviceName, loaded.sentFiles);
        // A file that failed, or changed while it was being sent, is sent again whatever the times
        // say: what the host holds of it is not known to be this file.
        if (!loaded.retryFiles.isEmpty()) {
            const QSet<QString> retry(loaded.retryFiles.cbegin(), loaded.retryFiles.cend());
            QSet<QString> queued;
            for (const LocalFileEntry &file : uploads) {
                queued.insert(file.file);
            }
            for (const LocalFileEntry &file : scanned) {
                if (retry.contains(file.file) && !queued.contains(file.file)) {
                    uploads.append(file);
                }
            }
        }
        progress(QStringLiteral("Uploading ") + QString::number(uploads.size()) + QStringLiteral(" file(s)…"));
        const QUrl uploadUrl(base.toString() + QStringLiteral("/sync/upload"));
        const QString runToken = *token;
        const QString folderId = schedule.folderId;
        const QString phonePath = schedule.phonePath;
        std::function<QCoro::Task<UploadResult>(LocalFileEntry)> upload =
            [shared, uploadUrl, runToken, folderId, phonePath, deviceName, cancel](LocalFileEntry file) {
                return uploadFile(shared, uploadUrl, runToken, folderId, phonePath, deviceName, std::move(file), cancel);
            };
        const QList<UploadResult> results =
            co_await runWithConcurrency<LocalFileEntry, UploadResult>(uploads, upload, shared->options.maxUploads);
        QHash<QString, SentFile> sentNow;
        retryFiles.clear();
        // Records of files sent again in an unknown state, and of files a full scan no longer
        // finds, go; the rest are kept for auto-clear.
        QStringList gone;
        for (qsizetype i = 0; i < results.size(); ++i) {
            const UploadResult &result = results[i];
            if (result.skipped) {
                continue; // its record, if any, stays as it was
            }
            outcome.bytesTransferred += result.bytes;
            (result.failed ? outcome.filesFailed : outcome.filesSynced) += 1;
            const QString relative = filesync::relativePathOf(uploads[i].file, phonePath);
            const QString key = filesync::fileKey(relative, deviceName);
            if (result.failed) {
                outcome.failedFiles.append(relative);
                retryFiles.append(uploads[i].file);
            }
            if (result.sent) {
                sentNow.insert(key, *result.sent);
            } else if (!result.failed) {
                gone.append(key);
                retryFiles.append(uploads[i].file); // changed while it was sent
            }
        }
        if (fullScan && !loaded.sentFiles.isEmpty()) {
            QSet<QString> scannedKeys;
            for (const LocalFileEntry &file : scanned) {
                scannedKeys.insert(filesync::fileKey(filesync::relativePathOf(file.file, phonePath), deviceName));
            }
            // What could not be read is not gone: its records are kept for when it can be.
            QStringList unread;
            for (const QString &item : scan.unreadable) {
                unread.append(filesync::fileKey(item, deviceName));
            }
            const auto unreadable = [&unread](const QString &key) {
                return std::any_of(unread.cbegin(), unread.cend(), [&key](const QString &item) {
                    return item.endsWith(u'/') ? key.startsWith(item) : key == item;
                });
            };
            for (auto it = loaded.sentFiles.constBegin(); it != loaded.sentFiles.constEnd(); ++it) {
                if (!scannedKeys.contains(it.key()) && !unreadable(it.key())) {
                    gone.append(it.key());
                }
            }
        }
        keepSentRecords(sentNow, gone);
        timing(QStringLiteral("uploads (") + QString::number(outcome.filesSynced) + QStringLiteral(" succeeded, ") +
               QString::number(outcome.filesFailed) + QStringLiteral(" failed)"));

        stopIfCancelled();
        if (outcome.filesFailed > 0) {
            // Named, so a stuck file can be found; everything else counts as backed up.
            outcome.error = QString::number(outcome.filesFailed) + QStringLiteral(" file(s) could not be backed up: ") +
                            someOf(outcome.failedFiles) + u'.';
            uploadFailuresOnly = true;
        }
        // Clearing checks each file against what was sent: one stuck file does not hold back the rest.
        if (schedule.autoClearEnabled && fullScan) {
            progress(QStringLiteral("Checking files to clear…"));
            const QList<RemoteFileEntry> fresh =
                co_await requestTree(shared, base, schedule.folderId, runToken, std::nullopt, cancel);
            stopIfCancelled();
            const QHash<QString, RemoteFileEntry> freshTree = byPath(fresh);
            QHash<QString, SentFile> sentFiles = loaded.sentFiles;
            for (const QString &key : gone) {
                sentFiles.remove(key);
            }
            for (auto it = sentNow.constBegin(); it != sentNow.constEnd(); ++it) {
                sentFiles.insert(it.key(), it.value());
            }
            // A clock that jumped ahead must not make recent files look old.
            const qint64 clearNow = vouchedNowMs(clock.now().toMSecsSinceEpoch(), loaded.clockMark,
                                                 shared->options.bootTime ? shared->options.bootTime() : std::nullopt);
            const QDateTime cutOff = QDateTime::fromMSecsSinceEpoch(clearNow - schedule.autoClearAfterDays * dayMs, Qt::UTC);
            const QList<LocalFileEntry> files = scanned;
            // The token is read from the clearing thread: only its atomic flag.
            const std::shared_ptr<CancelToken> stopToken = cancel;
            std::function<bool()> stop = [stopToken] { return stopToken && stopToken->isCancelled(); };
            QFuture<QStringList> clearing = QtConcurrent::run([files, freshTree, sentFiles, phonePath, deviceName, cutOff, stop] {
                return filesync::autoClear(files, freshTree, sentFiles, phonePath, deviceName, cutOff, stop);
            });
            const QStringList cleared = co_await clearing;
            outcome.filesCleared = cleared.size();
            keepSentRecords({}, cleared);
            if (stop()) {
                outcome.error = cancelledText; // what was cleared before the stop is counted
                uploadFailuresOnly = false;
            }
        }
    } catch (const std::exception &) {
        outcome.error = filesync::errorMessage(std::current_exception());
        outcome.filesCleared = 0;
        uploadFailuresOnly = false;
    }
    // Whatever failed last, a cancelled run says it was cancelled.
    if (cancel && cancel->isCancelled() && outcome.error) {
        outcome.cancelled = true;
        outcome.error = cancelledText;
    }

    json::OrderedJson job = {
        {"schedule_id", schedule.id.toStdString()},
        {"status", outcome.error ? "failed" : "completed"},
        {"mode_used", mode.toStdString()},
        {"bytes_transferred", outcome.bytesTransferred},
        {"files_synced", outcome.filesSynced},
        {"files_failed", outcome.filesFailed},
        {"files_cleared", outcome.filesCleared},
    };
    if (outcome.error) {
        job["error_text"] = outcome.error->toStdString();
    }
    job["duration_seconds"] = start.msecsTo(clock.now()) / 1000;
    // The job record goes out first and the scan state is written while it travels: one turn of
    // the event loop hands the request to the network before the write blocks this thread.
    std::optional<json::OrderedJson> record = std::move(job);
    QCoro::Task<json::Json> posting = shared->api->post(QStringLiteral("/sync/jobs"), std::move(record));
    {
        QObject turn; // takes the posted call along should this run be dropped meanwhile
        const NextTurn next{&turn};
        co_await next;
    }

    // A run whose only fault is files that failed to upload keeps its scan for everything else:
    // the next run tries just those again.
    std::optional<SyncRuntimeState::ScanPart> scanPart;
    if (!outcome.error || uploadFailuresOnly) {
        std::optional<ClockMark> mark;
        if (const std::optional<BootTime> boot = shared->options.bootTime ? shared->options.bootTime() : std::nullopt) {
            mark = ClockMark{vouchedNowMs(clock.now().toMSecsSinceEpoch(), loaded.clockMark, boot), boot->bootId, boot->ms};
        }
        scanPart = SyncRuntimeState::ScanPart{directoryTimes, fullScan ? std::optional(startMs) : loaded.lastFullScanMs,
                                              startMs, retryFiles, mark};
    }
    if (scanPart || !runSent.isEmpty() || !runGone.isEmpty()) {
        try {
            shared->state.saveRun(schedule.id, scanPart, runSent, runGone);
        } catch (const std::exception &error) {
            // The backup itself went through; the next run just compares more (and a file
            // without a record is only never auto-cleared).
            qCWarning(lcFileSync) << "cannot keep the scan state of" << schedule.id << error.what();
        }
    }

    try {
        co_await std::move(posting);
    } catch (const std::exception &error) {
        qCInfo(lcFileSync) << "the job record of" << schedule.id << "was not taken:" << error.what();
    }
    co_return outcome;
}

std::optional<BootTime> systemBootTime() {
    QFile id(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    timespec since{};
    if (!id.open(QIODevice::ReadOnly) || ::clock_gettime(CLOCK_BOOTTIME, &since) != 0) {
        return std::nullopt;
    }
    const QString bootId = QString::fromLatin1(id.readAll()).trimmed();
    if (bootId.isEmpty()) {
        return std::nullopt;
    }
    return BootTime{bootId, static_cast<qint64>(since.tv_sec) * 1000 + since.tv_nsec / 1000000};
}

std::optional<QString> SyncRunOutcome::warning() const {
    QStringList parts;
    if (!unreadable.isEmpty()) {
        parts.append(QStringLiteral("%1 item(s) could not be read: ").arg(unreadable.size()) + someOf(unreadable));
    }
    if (!unsendable.isEmpty()) {
        parts.append(QStringLiteral("%1 name(s) are not valid UTF-8 and cannot be sent: ").arg(unsendable.size()) +
                     someOf(unsendable));
    }
    if (parts.isEmpty()) {
        return std::nullopt;
    }
    return parts.join(QStringLiteral("; "));
}

namespace filesync {

QString errorMessage(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ApiException &e) {
        if (e.statusCode() == 405) {
            return QStringLiteral(
                "The sync API is not enabled on the server yet. Rebuild or redeploy the backend, then try again.");
        }
        return e.message();
    } catch (const AgentHttpError &e) {
        return e.message();
    } catch (const SyncRunError &e) {
        return QStringLiteral("Exception: ") + QString::fromUtf8(e.what());
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

QUrl agentBaseUrl(const SyncHostInfo &host, const QString &mode) {
    const std::optional<QString> &address = mode == QStringLiteral("lan") ? host.localIpv4 : host.wgIp;
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(address.value_or(QString()), QUrl::StrictMode);
    url.setPort(static_cast<int>(host.agentPort));
    return url;
}

QList<RemoteFileEntry> parseTree(const QByteArray &body) {
    const std::optional<json::Json> parsed =
        json::parseUntrusted(std::string_view(body.constData(), size_t(body.size())));
    if (!parsed || !parsed->is_array()) {
        throw json::FormatError("tree", "a JSON array of files is required");
    }
    QList<RemoteFileEntry> entries;
    QHash<QString, qsizetype> seen;
    entries.reserve(qsizetype(parsed->size()));
    for (const json::Json &item : *parsed) {
        json::requireObject(item, "tree entry");
        RemoteFileEntry entry{json::requiredText(item, "path"), wholeNumber(item, "mtime_ms"), wholeNumber(item, "size")};
        if (const auto it = seen.constFind(entry.path); it != seen.constEnd()) {
            entries[*it] = std::move(entry);
        } else {
            seen.insert(entry.path, entries.size());
            entries.append(std::move(entry));
        }
    }
    return entries;
}

QString numberedName(const QString &name, int n) {
    if (n <= 0) {
        return name;
    }
    // The number goes before the extension ("photo (1).jpg", "backup (1).tar.gz"); a leading dot
    // is part of the name (".bashrc (1)").
    qsizetype dot = name.lastIndexOf(u'.');
    if (const qsizetype tar = name.lastIndexOf(QStringLiteral(".tar."), -1, Qt::CaseInsensitive); tar > 0) {
        dot = tar;
    }
    const QString number = QStringLiteral(" (") + QString::number(n) + u')';
    return dot <= 0 ? name + number : name.left(dot) + number + name.mid(dot);
}

QString moveToFreeName(const QString &from, const QString &wanted) {
    const QFileInfo target(wanted);
    const QByteArray source = QFile::encodeName(from);
    for (int n = 0; n < 10000; ++n) {
        const QString candidate = target.absolutePath() + u'/' + numberedName(target.fileName(), n);
        const QByteArray encoded = QFile::encodeName(candidate);
        if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, encoded.constData(), RENAME_NOREPLACE) == 0) {
            return candidate;
        }
        int error = errno;
        if (error == EINVAL || error == ENOSYS) {
            // A file system without no-replace renames: a hard link fails on an existing name too.
            if (::link(source.constData(), encoded.constData()) == 0) {
                ::unlink(source.constData());
                return candidate;
            }
            error = errno;
        }
        if (error != EEXIST) {
            throw AgentHttpError(0, {}, QStringLiteral("Cannot write %1: %2").arg(candidate, qt_error_string(error)));
        }
    }
    throw AgentHttpError(0, {}, QStringLiteral("Cannot write %1: every numbered name is taken").arg(wanted));
}

} // namespace filesync

} // namespace tarnvale
