// The backup engine against the dev agent over real HTTP and the dev backend over HTTPS.
#include "features/filesync/services/sync_engine.h"
#include "features/devices/services/address_detection.h"
#include "features/filesync/services/local_scan.h"
#include "features/filesync/services/sync_runtime_state.h"
#include "dev_agent.h"
#include "support/auth_scope.h"
#include "support/task_probe.h"
#include "unprivileged.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvale {
namespace {

using testing::await;
using namespace std::chrono_literals;

constexpr qint64 hourMs = 3600LL * 1000;
constexpr qint64 dayMs = 24 * hourMs;

void setMtime(const QString &path, qint64 ms, long extraNanos = 0) {
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(ms / 1000);
    times[1].tv_nsec = static_cast<long>((ms % 1000) * 1000000 + extraNanos);
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0) << path.toStdString();
}

void writeFile(const QString &path, const QByteArray &content, qint64 mtimeMs) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
    file.close();
    setMtime(path, mtimeMs);
}

// Every regular file below `root`, by relative path, with a digest of its content.
std::map<QString, QString> contentsOf(const QString &root) {
    std::map<QString, QString> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        files[QDir(root).relativeFilePath(path)] =
            QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex().left(16));
    }
    return files;
}

// A signed-in account with a sync host served by an in-process agent, one schedule from a
// temporary source folder, and an engine on the virtual clock.
struct EngineFixture : ::testing::Test {
    void SetUp() override {
        scope.signIn();
        scope.clock->setWallClock(QDateTime::fromMSecsSinceEpoch(QDateTime::currentMSecsSinceEpoch() / 1000 * 1000, Qt::UTC));
        owner = scope.ownerId();
        QDir(hostRoot.path()).mkpath(QStringLiteral("f1"));
        // This machine and the host, seen by the backend at one public address: one network.
        auto &devices = scope.server.backend().devices();
        devbackend::DeviceRecord me;
        me.id = "dev_me";
        me.ownerId = owner;
        me.deviceName = "Pixel";
        devices.add(me);
        devbackend::DeviceRecord hostDevice;
        hostDevice.id = "dev_host";
        hostDevice.ownerId = owner;
        hostDevice.deviceName = "Home PC";
        hostDevice.publicIpv4 = "127.0.0.1";
        devices.add(hostDevice);
        startAgent("t1");
        setHost(json::OrderedJson{{"local_ipv4", "127.0.0.1"}, {"wg_ip", "127.0.0.1"}});
        const auto added = scope.server.backend().sync().addSchedule(
            owner, {{"source_device_id", "dev_me"}, {"folder_id", "f1"}, {"folder_name", "Backups"},
                    {"host_device_id", "dev_host"}, {"host_device_name", "Home PC"},
                    {"phone_path", source.path().toStdString()}, {"display_name", "Photos"}, {"cron_expr", "0 2 * * *"},
                    {"auto_clear_enabled", false}, {"auto_clear_after_days", 30}});
        schedule = SyncSchedule::fromJson(json::Json::parse(added.dump()));
        engine = makeEngine();
    }

    std::unique_ptr<SyncEngine> makeEngine() {
        auto store = prefs;
        SyncEngineOptions options;
        // The boot clock is the virtual clock's monotonic time: advance() moves it, a wall-clock
        // step does not.
        options.bootTime = [clock = scope.clock] { return std::optional(BootTime{QStringLiteral("boot-1"), clock->monotonic().count()}); };
        return std::make_unique<SyncEngine>(scope.registry.read(apiClientProvider), scope.clock, [store] { return store; },
                                            options);
    }

    void startAgent(const std::string &token, const std::string &previous = "") {
        agent.reset();
        agent = std::make_unique<devagent::DevAgent>(
            devagent::Options{hostRoot.path().toStdString(), "127.0.0.1", agentPort, token, previous});
        agentPort = agent->start();
    }

    // The host record; `fields` replace the defaults (a null removes one).
    void setHost(const json::OrderedJson &fields) {
        json::OrderedJson host = {{"device_id", "dev_host"}, {"device_name", "Home PC"}, {"agent_token", "t1"},
                                  {"agent_port", agentPort}, {"is_online", true}, {"is_shared", false}};
        for (const auto &[key, value] : fields.items()) {
            if (value.is_null()) {
                host.erase(key);
            } else {
                host[key] = value;
            }
        }
        scope.server.backend().sync().setHost(owner, "dev_host", host);
    }

    SyncRunOutcome run(const QString &deviceName = QStringLiteral("Pixel"), QStringList *progress = nullptr) {
        SyncEngine::Progress onProgress;
        if (progress) {
            onProgress = [progress](const QString &text) { progress->append(text); };
        }
        return await(engine->run(schedule, deviceName, onProgress));
    }

    QString src(const QString &relative) const { return source.filePath(relative); }
    QString hosted(const QString &key) const { return hostRoot.filePath(QStringLiteral("f1/") + key); }
    qint64 now() const { return scope.clock->now().toMSecsSinceEpoch(); }
    [[nodiscard]] SyncScanState scanState() const {
        auto store = prefs;
        return SyncRuntimeState([store] { return store; }, scope.clock).loadScanState(schedule.id);
    }
    nlohmann::ordered_json lastJob() { return scope.server.backend().sync().jobs(owner).front(); } // newest first

    testing::AuthScope scope;
    std::string owner;
    QTemporaryDir source;
    QTemporaryDir hostRoot;
    QTemporaryDir prefsDir;
    std::shared_ptr<KeyValueStore> prefs = std::make_shared<KeyValueStore>(prefsDir.filePath(QStringLiteral("prefs.ini")));
    int agentPort = 0;
    std::unique_ptr<devagent::DevAgent> agent;
    SyncSchedule schedule;
    std::unique_ptr<SyncEngine> engine;
};

TEST_F(EngineFixture, AFirstRunIsFullThenIncrementalUntilTwentyFourHoursHavePassed) {
    const qint64 t0 = now();
    writeFile(src("a/one.txt"), "one", t0 - hourMs);
    writeFile(src("two.txt"), "two", t0 - hourMs);

    QStringList progress;
    SyncRunOutcome first = run(QStringLiteral("Pixel"), &progress);
    EXPECT_EQ(first, (SyncRunOutcome{6, 2, 0, 0, std::nullopt}));
    EXPECT_EQ(agent->lastSince(), -1) << "no scan state: full, no since";
    EXPECT_EQ(progress, (QStringList{QStringLiteral("Connecting to Home PC…"), QStringLiteral("Syncing via local network…"),
                                     QStringLiteral("Scanning local files…"), QStringLiteral("Uploading 2 file(s)…")}));
    EXPECT_EQ(scanState().lastFullScanMs, t0);
    EXPECT_EQ(lastJob()["status"], "completed");
    EXPECT_EQ(lastJob()["mode_used"], "lan");
    EXPECT_EQ(lastJob()["files_synced"], 2);

    // New content under an unchanged directory is only seen by a full scan; a new file in the
    // root is seen at once.
    writeFile(src("a/one.txt"), "one, edited", t0 + hourMs);
    scope.clock->advance(23h + 59min);
    writeFile(src("three.txt"), "three", now() - 1000);
    SyncRunOutcome incremental = run();
    EXPECT_EQ(incremental, (SyncRunOutcome{5, 1, 0, 0, std::nullopt}));
    EXPECT_EQ(scanState().lastFullScanMs, t0) << "an incremental run keeps the last full scan's time";
    EXPECT_EQ(scanState().lastSuccessfulScanMs, now());

    scope.clock->advance(1min);
    SyncRunOutcome full = run();
    EXPECT_EQ(full, (SyncRunOutcome{11, 1, 0, 0, std::nullopt}));
    EXPECT_EQ(agent->lastSince(), -1);
    EXPECT_EQ(contentsOf(hostRoot.filePath(QStringLiteral("f1/Pixel"))), contentsOf(source.path()));

    // Nothing new: no upload at all, and the tree only from shortly before the last run.
    const int uploads = agent->uploadCount();
    EXPECT_EQ(run(), (SyncRunOutcome{0, 0, 0, 0, std::nullopt}));
    EXPECT_EQ(agent->uploadCount(), uploads);
    EXPECT_EQ(agent->lastSince(), now() - 2000);
}

TEST_F(EngineFixture, RemoteTimesAndDeviceNamesDecideWhatIsUploadedAndWhere) {
    const qint64 t = now() - dayMs;
    struct Case {
        const char *name;
        std::optional<qint64> remoteMtime; // none: the host lacks the file
        bool uploaded;
    };
    const Case cases[] = {
        {"equal.txt", t, false},
        {"older.txt", t - 1, true},
        {"newer.txt", t + 1, false},
        {"missing.txt", std::nullopt, true},
    };
    for (const Case &c : cases) {
        writeFile(src(QString::fromLatin1(c.name)), "local", t);
        setMtime(src(QString::fromLatin1(c.name)), t, 700000); // sub-millisecond parts are dropped
        if (c.remoteMtime) { // of the same size: only the times decide
            writeFile(hosted(QStringLiteral("Pixel/") + QString::fromLatin1(c.name)), "REMOT", *c.remoteMtime);
        }
    }
    EXPECT_EQ(run().filesSynced, 2);
    for (const Case &c : cases) {
        QFile copy(hosted(QStringLiteral("Pixel/") + QString::fromLatin1(c.name)));
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly)) << c.name;
        EXPECT_EQ(copy.readAll(), c.uploaded ? QByteArray("local") : QByteArray("REMOT")) << c.name;
    }

    // Without a device name the files go to the folder's top.
    writeFile(src("a/b.jpg"), "jpeg", t);
    scope.clock->advance(24h);
    EXPECT_EQ(run(QString()).filesSynced, 5);
    EXPECT_TRUE(QFile::exists(hosted(QStringLiteral("a/b.jpg"))));
    EXPECT_TRUE(QFile::exists(hosted(QStringLiteral("equal.txt"))));
}

TEST_F(EngineFixture, ARotatedTokenFallsBackToThePreviousOneForTheWholeRun) {
    startAgent("t-old"); // the agent has not heard of the rotation yet
    setHost(json::OrderedJson{{"agent_token", "t-new"}, {"previous_agent_token", "t-old"}, {"local_ipv4", "127.0.0.1"}});
    schedule.autoClearEnabled = true;
    writeFile(src("old.jpg"), "old", now() - 31 * dayMs);
    const SyncRunOutcome outcome = run();
    EXPECT_EQ(outcome, (SyncRunOutcome{3, 1, 0, 1, std::nullopt})) << outcome.error.value_or(QString()).toStdString();
    EXPECT_FALSE(QFile::exists(src("old.jpg"))) << "the clearing tree used the previous token too";

    startAgent("t-other");
    const SyncRunOutcome refused = run();
    EXPECT_EQ(refused.error, QStringLiteral("Invalid agent token.")) << "the last token's failure is the run's";
    EXPECT_EQ(lastJob()["status"], "failed");
    EXPECT_EQ(lastJob()["error_text"], "Invalid agent token.");
}

// One file that fails does not hold back the others: it is named, the scan is kept for the rest,
// the rest are cleared, and the next run, even an incremental one, tries only that file again.
TEST_F(EngineFixture, AFailedUploadIsNamedAndTriedAgainAloneWhileTheRestIsKept) {
    schedule.autoClearEnabled = true;
    const qint64 old = now() - 40 * dayMs;
    for (int i = 0; i < 10; ++i) {
        writeFile(src(QStringLiteral("d/f%1.txt").arg(i)), QByteArray(100, char('a' + i)), old);
    }
    setMtime(source.filePath(QStringLiteral("d")), old);
    agent->failNextUploads(1);
    const qint64 start = now();
    const SyncRunOutcome failed = run();
    ASSERT_EQ(failed.failedFiles.size(), 1);
    const QString stuck = failed.failedFiles.front();
    EXPECT_EQ(failed.error, QStringLiteral("1 file(s) could not be backed up: ") + stuck + u'.');
    EXPECT_EQ(failed.filesSynced, 9);
    EXPECT_EQ(failed.filesCleared, 9) << "what the host holds is cleared";
    EXPECT_EQ(scanState().lastSuccessfulScanMs, start) << "the scan is kept for everything else";
    EXPECT_EQ(scanState().retryFiles, QStringList{src(stuck)});
    EXPECT_EQ(contentsOf(source.path()).size(), 1u);
    EXPECT_EQ(lastJob()["status"], "failed");
    EXPECT_EQ(lastJob()["error_text"], (QStringLiteral("1 file(s) could not be backed up: ") + stuck + u'.').toStdString());

    scope.clock->advance(1h);
    const int uploads = agent->uploadCount();
    EXPECT_EQ(run(), (SyncRunOutcome{100, 1, 0, 0, std::nullopt})) << "incremental, its folder unchanged";
    EXPECT_EQ(agent->uploadCount(), uploads + 1);
    EXPECT_TRUE(scanState().retryFiles.isEmpty());
    EXPECT_EQ(contentsOf(hostRoot.filePath(QStringLiteral("f1/Pixel"))).size(), 10u);
}

TEST_F(EngineFixture, AutoClearDeletesOnlyOldFilesTheHostReallyHolds) {
    schedule.autoClearEnabled = true;
    writeFile(src("d31.jpg"), "thirty-one", now() - 31 * dayMs);
    writeFile(src("d29.jpg"), "twenty-nine", now() - 29 * dayMs);
    // The host has another file under the same key, newer, so nothing is uploaded over it.
    writeFile(src("other.jpg"), "local copy", now() - 40 * dayMs);
    writeFile(hosted(QStringLiteral("Pixel/other.jpg")), "a different file", now() - dayMs);
    EXPECT_EQ(run(), (SyncRunOutcome{21, 2, 0, 1, std::nullopt}));
    EXPECT_FALSE(QFile::exists(src("d31.jpg")));
    EXPECT_TRUE(QFile::exists(src("d29.jpg")));
    EXPECT_TRUE(QFile::exists(src("other.jpg"))) << "a host copy of another size is never cleared";
    QStringList progress;
    run(QStringLiteral("Pixel"), &progress);
    EXPECT_FALSE(progress.contains(QStringLiteral("Checking files to clear…"))) << "never on an incremental run";
}

// The clock jumping: a stored scan time in the future expires (a full scan, no `since`), and
// auto-clear counts only the time the boot clock saw pass, so a forward jump never makes a
// recent file look old.
TEST_F(EngineFixture, ClockJumpsNeitherStopFullScansNorMoveAutoClear) {
    schedule.autoClearEnabled = true;
    writeFile(src("recent.jpg"), "recent", now() - 20 * dayMs);
    EXPECT_EQ(run().filesSynced, 1);

    // The wall clock jumps ten days ahead (the boot clock does not move): nothing is cleared.
    scope.clock->setWallClock(scope.clock->now().addDays(10).addSecs(3600));
    EXPECT_EQ(run(), (SyncRunOutcome{0, 0, 0, 0, std::nullopt}));
    EXPECT_TRUE(QFile::exists(src("recent.jpg"))) << "20 days old, not 30";

    // Put back: the stored times lie in the future, and the next run scans fully at once.
    scope.clock->setWallClock(scope.clock->now().addDays(-10));
    writeFile(src("a/edited.txt"), "edited", now() - 2 * dayMs); // older than the stored scan times
    const SyncRunOutcome back = run();
    EXPECT_EQ(back.filesSynced, 1);
    EXPECT_EQ(agent->lastSince(), -1) << "a full scan";
    EXPECT_EQ(scanState().lastFullScanMs, now());

    // Ten days that really pass are counted.
    scope.clock->advance(std::chrono::hours(24 * 10 + 1));
    EXPECT_EQ(run().filesCleared, 1);
    EXPECT_FALSE(QFile::exists(src("recent.jpg")));
}

// Content can change under an older time (cp -p, an unpacked archive, a clock that was wrong).
// While the host holds what this machine sent, the changed file is sent; a host copy this machine
// did not send keeps the rule that the newer copy wins, and that file is never auto-cleared.
TEST_F(EngineFixture, ContentUnderAnOlderTimeIsSentWhileTheHostHoldsWhatWasSent) {
    schedule.autoClearEnabled = true;
    struct Case {
        const char *name;
        qint64 sentAt; // the time the first version carried when it was sent
    };
    const Case cases[] = {{"past.txt", now() - hourMs}, {"future.txt", now() + 10 * dayMs}};
    for (const Case &c : cases) {
        writeFile(src(QString::fromLatin1(c.name)), "version-1", c.sentAt);
    }
    EXPECT_EQ(run(), (SyncRunOutcome{18, 2, 0, 0, std::nullopt}));
    for (const Case &c : cases) {
        writeFile(src(QString::fromLatin1(c.name)), "version-2", now() - 40 * dayMs);
    }
    scope.clock->advance(24h);
    EXPECT_EQ(run(), (SyncRunOutcome{18, 2, 0, 2, std::nullopt})) << "sent, then cleared as the host holds them";
    for (const Case &c : cases) {
        QFile held(hosted(QStringLiteral("Pixel/") + QString::fromLatin1(c.name)));
        ASSERT_TRUE(held.open(QIODevice::ReadOnly)) << c.name;
        EXPECT_EQ(held.readAll(), QByteArray("version-2")) << c.name;
    }
    // A file the host holds byte for byte but this machine never sent stays as well.
    writeFile(src("theirs.txt"), "same", now() - 40 * dayMs);
    writeFile(hosted(QStringLiteral("Pixel/theirs.txt")), "same", now() - 40 * dayMs);
    scope.clock->advance(24h);
    EXPECT_EQ(run().filesCleared, 0);
    EXPECT_TRUE(QFile::exists(src("theirs.txt")));
}

// Files edited while an auto-clear run is going are looked at again just before deletion.
TEST_F(EngineFixture, AFileEditedDuringAnAutoClearRunIsKept) {
    const qint64 old = now() - 40 * dayMs;
    for (const char *name : {"edited.txt", "time-reset.txt", "replaced.txt", "untouched.txt"}) {
        writeFile(src(name), "original", old);
    }
    EXPECT_EQ(run().filesSynced, 4);
    schedule.autoClearEnabled = true;
    scope.clock->advance(24h);
    SyncEngine::Progress duringRun = [this, old](const QString &text) {
        if (text != QStringLiteral("Checking files to clear…")) {
            return;
        }
        writeFile(src("edited.txt"), "EDITED!!", now()); // same size, a normal edit
        // Same size and the very time it had: only the change time tells (written again until
        // the kernel's coarse clock has moved on from the sent version's).
        const qint64 sentChange = scanState().sentFiles.value(QStringLiteral("Pixel/time-reset.txt")).changedNs;
        writeFile(src("time-reset.txt"), "RESTORED", old);
        while (filesync::currentFileOf(src("time-reset.txt"))->changedNs == sentChange) {
            std::this_thread::sleep_for(1ms);
            writeFile(src("time-reset.txt"), "RESTORED", old);
        }
        // Written beside and renamed over, as editors save.
        writeFile(src("replaced.new"), "REPLACED", old);
        QFile::remove(src("replaced.txt"));
        QFile::rename(src("replaced.new"), src("replaced.txt"));
    };
    const SyncRunOutcome outcome = await(engine->run(schedule, QStringLiteral("Pixel"), duringRun));
    EXPECT_EQ(outcome, (SyncRunOutcome{0, 0, 0, 1, std::nullopt}));
    EXPECT_FALSE(QFile::exists(src("untouched.txt")));
    EXPECT_EQ(contentsOf(source.path()).size(), 3u) << "every edited file is still here";
}

// A rename or a move keeps the file's time; the changed directory is compared in full.
TEST_F(EngineFixture, RenamedAndMovedFilesAreSentByTheNextIncrementalRun) {
    const qint64 old = now() - 5 * dayMs;
    writeFile(src("a/x.txt"), "x", old);
    writeFile(src("a/y.txt"), "y", old);
    setMtime(source.filePath(QStringLiteral("a")), old); // the renames below surely change it
    EXPECT_EQ(run().filesSynced, 2);
    ASSERT_TRUE(QFile::rename(src("a/x.txt"), src("a/renamed.txt")));
    QDir().mkpath(src("b/new"));
    ASSERT_TRUE(QFile::rename(src("a/y.txt"), src("b/new/moved.txt")));
    scope.clock->advance(1h);
    EXPECT_EQ(run(), (SyncRunOutcome{2, 2, 0, 0, std::nullopt})) << "incremental, and the unrenamed files are not sent again";
    EXPECT_TRUE(QFile::exists(hosted(QStringLiteral("Pixel/a/renamed.txt"))));
    EXPECT_TRUE(QFile::exists(hosted(QStringLiteral("Pixel/b/new/moved.txt"))));
    EXPECT_EQ(agent->lastSince(), -1) << "the whole tree decided";
}

// File times are coarser than the run's clock: an edit made just as a run starts may carry a
// time a few milliseconds before it, and the next incremental run still sends it.
TEST_F(EngineFixture, AnEditAtTheStartOfARunIsSentByTheNextOne) {
    writeFile(src("a.txt"), "first", now() - hourMs);
    EXPECT_EQ(run().filesSynced, 1);
    scope.clock->advance(1h);
    const qint64 secondStart = now();
    EXPECT_EQ(run().filesSynced, 0);
    writeFile(src("a.txt"), "second", secondStart - 4); // the root's time does not change
    scope.clock->advance(1h);
    EXPECT_EQ(run(), (SyncRunOutcome{6, 1, 0, 0, std::nullopt}));
    QFile held(hosted(QStringLiteral("Pixel/a.txt")));
    ASSERT_TRUE(held.open(QIODevice::ReadOnly));
    EXPECT_EQ(held.readAll(), QByteArray("second"));
}

// Random changes to a real folder, full and incremental runs, auto-clear on and off and edits
// made during runs, checked against the host byte for byte after every run: no local file is
// ever gone unless the host holds exactly its bytes, and after a full run every local file is
// on the host byte for byte or named in the run's result. Among the changes: new content under
// an older time, new files deep below unchanged folders, Latin-1 names, folders that become
// unreadable and readable again, a file that cannot be read for three runs, and the clock
// stepping back and forth. A failure prints the seed and every change made.
TEST_F(EngineFixture, RandomChangesNeverLoseAFileTheHostDoesNotHold) {
    if (testing::rerunUnprivileged()) {
        return;
    }
    // Another seed can be tried with TARNVALE_SYNC_SEED (a child run as nobody inherits it).
    const unsigned seed = qEnvironmentVariableIsSet("TARNVALE_SYNC_SEED")
                              ? qEnvironmentVariable("TARNVALE_SYNC_SEED").toUInt()
                              : 20261216U;
    constexpr int rounds = 80;
    std::mt19937 rng(seed);
    const auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::ostringstream journal;
    journal << "seed " << seed << "\n";
    const auto note = [&journal](const std::string &what) { journal << "  " << what << "\n"; };

    std::map<QString, QByteArray> model; // what the test last wrote, by relative path
    std::optional<QString> pendingRetry;
    std::optional<QString> lastRetry;
    std::set<QString> lockedFolders;        // no permissions at all
    std::map<QString, int> lockedFiles;     // unreadable, with the runs left until unlocked
    std::set<QString> unsendable;           // Latin-1 names, as a run shows them
    std::set<QString> touchedDuringRun;
    const auto underLocked = [&](const QString &rel) {
        return std::any_of(lockedFolders.begin(), lockedFolders.end(),
                           [&rel](const QString &folder) { return rel.startsWith(folder + u'/'); });
    };
    const auto usable = [&](const QString &rel) { return !underLocked(rel) && !lockedFiles.count(rel); };
    QTemporaryDir outside;
    const QString secret = outside.filePath(QStringLiteral("secret.txt"));
    writeFile(secret, "not to be sent", now());
    int made = 0;
    const auto randomBytes = [&](int size) {
        QByteArray bytes(size, '\0');
        for (char &c : bytes) {
            c = static_cast<char>('a' + pick(26));
        }
        return bytes;
    };
    const auto randomTime = [&]() -> qint64 {
        switch (pick(4)) {
        case 0: return now() - qint64(pick(60)) * dayMs - pick(1000); // into the past
        case 1: return now() + qint64(1 + pick(10)) * dayMs;            // into the future
        default: return now() - pick(5000);                             // a normal edit
        }
    };
    const auto existing = [&]() -> std::optional<QString> {
        std::vector<QString> candidates;
        for (const auto &[rel, bytes] : model) {
            if (usable(rel)) {
                candidates.push_back(rel);
            }
        }
        if (candidates.empty()) {
            return std::nullopt;
        }
        return candidates[size_t(pick(int(candidates.size())))];
    };
    const auto put = [&](const QString &rel, const QByteArray &bytes, qint64 time) {
        writeFile(src(rel), bytes, time);
        model[rel] = bytes;
    };
    const QStringList folders{QString(), QStringLiteral("a"), QStringLiteral("a/b"), QStringLiteral("c"),
                              QStringLiteral("a/b/deep/er")};

    // Files auto-clear may take: sent long enough ago and still there.
    const auto clearable = [&]() {
        std::vector<QString> candidates;
        const QHash<QString, SentFile> sent = scanState().sentFiles;
        for (const auto &[rel, bytes] : model) {
            const auto record = sent.constFind(QStringLiteral("Pixel/") + rel);
            if (record != sent.constEnd() && record->mtimeMs < now() - 30 * dayMs && usable(rel)) {
                candidates.push_back(rel);
            }
        }
        return candidates;
    };
    // During a run only rewrites; while files are being cleared, of a file that could go.
    const auto mutate = [&](bool duringRun, bool clearing) {
        const int kind = duringRun ? pick(3) : pick(15);
        std::optional<QString> some = existing();
        if (const std::vector<QString> candidates = clearing ? clearable() : std::vector<QString>{}; !candidates.empty()) {
            some = candidates[size_t(pick(int(candidates.size())))];
        }
        if (duringRun && !some) {
            return; // edits during a run change what is there
        }
        QString folder = folders[pick(int(folders.size()))];
        if (underLocked(folder + QStringLiteral("/x")) || lockedFolders.count(folder)) {
            folder.clear();
        }
        if (duringRun && some) {
            touchedDuringRun.insert(*some);
        }
        const QString fresh = (folder.isEmpty() ? QString() : folder + u'/') + QStringLiteral("f%1.txt").arg(made++);
        const qint64 time = randomTime();
        if (kind == 0 && some) { // same-size rewrite
            put(*some, randomBytes(int(model[*some].size())), time);
            note("rewrite same size " + some->toStdString() + " t=" + std::to_string(time));
        } else if (kind == 1 && some) { // new size
            put(*some, randomBytes(1 + pick(40)), time);
            note("rewrite new size " + some->toStdString() + " t=" + std::to_string(time));
        } else if (kind == 2 && some) { // truncation
            const QByteArray shorter = model[*some].left(pick(int(model[*some].size()) + 1));
            put(*some, shorter, time);
            note("truncate " + some->toStdString() + " to " + std::to_string(shorter.size()));
        } else if (kind == 3 && some) {
            QFile::remove(src(*some));
            model.erase(*some);
            note("delete " + some->toStdString());
        } else if ((kind == 4 || kind == 5) && some) { // rename in place, or move into a new folder
            const QString target = kind == 4 ? QFileInfo(*some).path() + QStringLiteral("/r%1.txt").arg(made++)
                                             : QStringLiteral("m%1/n/%2").arg(made++).arg(QFileInfo(*some).fileName());
            const QString rel = QDir::cleanPath(target).remove(QRegularExpression(QStringLiteral("^\\./")));
            QDir().mkpath(QFileInfo(src(rel)).path());
            EXPECT_TRUE(QFile::rename(src(*some), src(rel)));
            model[rel] = model[*some];
            model.erase(*some);
            note("move " + some->toStdString() + " -> " + rel.toStdString());
        } else if (kind == 6 && some) {
            setMtime(src(*some), time);
            note("set time " + some->toStdString() + " t=" + std::to_string(time));
        } else if (kind == 7 && some) {
            setMtime(src(*some), now());
            note("touch " + some->toStdString());
        } else if (kind == 11) { // a name that is not UTF-8: a file, or a folder with a file
            const QByteArray base = QFile::encodeName(folder.isEmpty() ? source.path() : src(folder));
            const QByteArray name = "n" + QByteArray::number(made++) + "-caf\xe9";
            const bool asFolder = pick(2) == 0;
            const QByteArray dir = asFolder ? base + '/' + name : base;
            if (asFolder) {
                QDir().mkpath(QFile::decodeName(base));
                EXPECT_EQ(::mkdir(dir.constData(), 0755), 0);
            }
            const QByteArray file = dir + (asFolder ? QByteArray("/inside.txt") : '/' + name + ".txt");
            QDir().mkpath(QFile::decodeName(base));
            const int fd = ::open(file.constData(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            EXPECT_GE(fd, 0);
            EXPECT_EQ(::write(fd, "latin", 5), 5);
            ::close(fd);
            const QString shown = (folder.isEmpty() ? QString() : folder + u'/') + QString::fromLatin1(name).replace(
                                      QChar(0xe9), QStringLiteral("\\xE9")) + (asFolder ? QStringLiteral("/") : QStringLiteral(".txt"));
            unsendable.insert(shown);
            note("latin-1 " + shown.toStdString());
        } else if (kind == 12 && !folder.isEmpty() && QFileInfo::exists(src(folder)) && !lockedFolders.count(folder) &&
                   std::none_of(lockedFiles.begin(), lockedFiles.end(),
                                [&folder](const auto &file) { return file.first.startsWith(folder + u'/'); })) {
            // Entries below a locked folder are skipped by the checks while it is locked.
            ASSERT_EQ(::chmod(QFile::encodeName(src(folder)).constData(), 0), 0);
            lockedFolders.insert(folder);
            note("lock folder " + folder.toStdString());
        } else if (kind == 13 && lockedFiles.empty()) { // a new file it cannot read for three runs
            put(fresh, randomBytes(1 + pick(40)), now() - pick(5000));
            ASSERT_EQ(::chmod(QFile::encodeName(src(fresh)).constData(), 0), 0);
            lockedFiles[fresh] = 3;
            note("lock file " + fresh.toStdString());
        } else if (kind == 8) {
            const QString link = (folder.isEmpty() ? QString() : folder + u'/') + QStringLiteral("l%1.txt").arg(made++);
            QDir().mkpath(QFileInfo(src(link)).path());
            EXPECT_TRUE(QFile::link(secret, src(link)));
            note("symlink " + link.toStdString());
        } else {
            put(fresh, randomBytes(pick(50)), time);
            note("create " + fresh.toStdString() + " t=" + std::to_string(time));
        }
    };

    for (int round = 0; round < rounds; ++round) {
        if (!lockedFolders.empty() && pick(3) == 0) { // readable again, its time unchanged
            const QString folder = *lockedFolders.begin();
            ASSERT_EQ(::chmod(QFile::encodeName(src(folder)).constData(), 0755), 0);
            lockedFolders.erase(folder);
            note("unlock folder " + folder.toStdString());
        }
        for (int n = 1 + pick(6); n > 0; --n) {
            mutate(false, false);
        }
        touchedDuringRun.clear();
        const bool full = pick(3) == 0;
        scope.clock->advance(full ? 25h : 1h);
        if (const int step = pick(8); step == 0) { // the clock was ahead and is put right
            scope.clock->setWallClock(scope.clock->now().addDays(-(1 + pick(3))));
            note("clock back");
        } else if (step == 1) {
            scope.clock->setWallClock(scope.clock->now().addDays(1 + pick(3)));
            note("clock forward");
        }
        const qint64 runStart = now();
        schedule.autoClearEnabled = pick(2) == 0;
        const bool clearing = full && schedule.autoClearEnabled;
        const bool editDuring = pick(2) == 0 || (clearing && !clearable().empty());
        const QString editAt =
            clearing && pick(4) != 0 ? QStringLiteral("Checking files to clear") : QStringLiteral("Uploading");
        journal << "round " << round << (full ? " full" : " incremental") << (schedule.autoClearEnabled ? " auto-clear" : "")
                << (editDuring ? " edit during " + editAt.toStdString() : "") << "\n";
        SyncEngine::Progress onProgress = [&](const QString &text) {
            if (editDuring && text.startsWith(editAt)) {
                mutate(true, text.startsWith(QStringLiteral("Checking")));
            }
        };
        const SyncRunOutcome outcome = await(engine->run(schedule, QStringLiteral("Pixel"), onProgress));
        const bool wasFull = scanState().lastFullScanMs == runStart;
        // The only failures are the unreadable file's, named; everything else went through.
        for (const QString &failed : outcome.failedFiles) {
            ASSERT_TRUE(lockedFiles.count(failed)) << failed.toStdString() << " failed\n" << journal.str();
        }
        ASSERT_EQ(outcome.error.has_value(), !outcome.failedFiles.isEmpty())
            << outcome.error.value_or(QString()).toStdString() << "\n" << journal.str();
        for (auto it = lockedFiles.begin(); it != lockedFiles.end();) {
            if (!underLocked(it->first) && model.count(it->first)) { // tried, and named, every run
                ASSERT_TRUE(outcome.failedFiles.contains(it->first)) << it->first.toStdString() << "\n" << journal.str();
            }
            if (--it->second > 0) {
                ++it;
                continue;
            }
            ASSERT_EQ(::chmod(QFile::encodeName(src(it->first)).constData(), 0644), 0);
            note("unlock file " + it->first.toStdString());
            touchedDuringRun.insert(it->first);
            pendingRetry = it->first;
            it = lockedFiles.erase(it);
        }
        const std::set<QString> named(outcome.unsendable.cbegin(), outcome.unsendable.cend());
        std::set<QString> reachable;
        std::copy_if(unsendable.begin(), unsendable.end(), std::inserter(reachable, reachable.end()),
                     [&](const QString &name) { return !underLocked(name); });
        ASSERT_EQ(named, reachable) << "every name that cannot be sent is named, every run\n" << journal.str();
        for (const QString &folder : lockedFolders) {
            if (!underLocked(folder)) {
                ASSERT_TRUE(outcome.unreadable.contains(folder + u'/')) << folder.toStdString() << "\n" << journal.str();
            }
        }
        // Whatever auto-clear took, the host holds byte for byte.
        for (auto it = model.begin(); it != model.end();) {
            if (underLocked(it->first) || QFile::exists(src(it->first))) {
                ++it;
                continue;
            }
            QFile held(hosted(QStringLiteral("Pixel/") + it->first));
            ASSERT_TRUE(held.open(QIODevice::ReadOnly)) << it->first.toStdString() << " was cleared unsent\n" << journal.str();
            ASSERT_EQ(held.readAll(), it->second) << it->first.toStdString() << " was cleared, the host holds other bytes\n"
                                                  << journal.str();
            note("cleared " + it->first.toStdString());
            it = model.erase(it);
        }
        if (wasFull) {
            for (const auto &[rel, bytes] : model) {
                if (!usable(rel) || touchedDuringRun.count(rel)) {
                    continue; // named in the result, or changed after the scan
                }
                QFile held(hosted(QStringLiteral("Pixel/") + rel));
                ASSERT_TRUE(held.open(QIODevice::ReadOnly)) << rel.toStdString() << " is not on the host after a full run\n"
                                                            << journal.str();
                const SentFile record = scanState().sentFiles.value(QStringLiteral("Pixel/") + rel);
                ASSERT_EQ(held.readAll(), bytes)
                    << rel.toStdString() << " differs on the host after a full run; sent " << record.size << " bytes at "
                    << record.mtimeMs << ", held at " << QFileInfo(held).lastModified().toMSecsSinceEpoch() << ", local at "
                    << QFileInfo(src(rel)).lastModified().toMSecsSinceEpoch() << "\n" << journal.str();
            }
        }
        // A file that could not be read is sent by the next run once it can be, full or not.
        if (lastRetry) {
            QFile held(hosted(QStringLiteral("Pixel/") + *lastRetry));
            if (model.count(*lastRetry) && usable(*lastRetry) && !touchedDuringRun.count(*lastRetry)) {
                ASSERT_TRUE(held.open(QIODevice::ReadOnly)) << lastRetry->toStdString() << "\n" << journal.str();
                ASSERT_EQ(held.readAll(), model[*lastRetry]) << lastRetry->toStdString() << "\n" << journal.str();
            }
        }
        lastRetry = pendingRetry;
        pendingRetry.reset();
        QDirIterator links(hostRoot.path(), QDir::Files, QDirIterator::Subdirectories);
        while (links.hasNext()) {
            ASSERT_FALSE(QFileInfo(links.next()).fileName().startsWith(u'l')) << "a link was followed\n" << journal.str();
        }
    }
    for (const QString &folder : lockedFolders) {
        ::chmod(QFile::encodeName(src(folder)).constData(), 0755);
    }
}

// A backslash is a name character on Linux: "a\\b.jpg" and "a/b.jpg" are two files with two keys,
// and a host copy of one never lets auto-clear delete the other unsent.
TEST_F(EngineFixture, ABackslashInANameIsNotASeparator) {
    schedule.autoClearEnabled = true;
    const qint64 old = now() - 40 * dayMs;
    writeFile(src(QStringLiteral("a\\b.jpg")), "backslash", old);
    // The host already holds a/b.jpg, same size and newer: under a shared key the backslash file
    // would count as backed up and be deleted without ever being sent.
    writeFile(hosted(QStringLiteral("Pixel/a/b.jpg")), "slashed!!", now() - dayMs);
    const SyncRunOutcome first = run();
    EXPECT_EQ(first.filesSynced, 1);
    QFile sent(hosted(QStringLiteral("Pixel/a\\b.jpg")));
    ASSERT_TRUE(sent.open(QIODevice::ReadOnly)) << "the backslash file reached the host under its own key";
    EXPECT_EQ(sent.readAll(), QByteArray("backslash"));
    EXPECT_EQ(first.filesCleared, 1) << "cleared once the host holds it";

    scope.clock->advance(24h);
    writeFile(src(QStringLiteral("a\\b.jpg")), "backslash 2", now() - 60'000);
    writeFile(src(QStringLiteral("a/b.jpg")), "slash 2", now() - 60'000);
    EXPECT_EQ(run().filesSynced, 2);
    QFile slash(hosted(QStringLiteral("Pixel/a/b.jpg")));
    ASSERT_TRUE(slash.open(QIODevice::ReadOnly));
    EXPECT_EQ(slash.readAll(), QByteArray("slash 2"));
    QFile back(hosted(QStringLiteral("Pixel/a\\b.jpg")));
    ASSERT_TRUE(back.open(QIODevice::ReadOnly));
    EXPECT_EQ(back.readAll(), QByteArray("backslash 2"));
}

TEST_F(EngineFixture, TheHostAddressFollowsTheModeAndFailuresEndInTheJobRecord) {
    writeFile(src("x.txt"), "x", now() - hourMs);
    struct Case {
        const char *label;
        json::OrderedJson host;
        const char *mode;
        std::optional<QString> error;
    };
    const Case cases[] = {
        {"local agent", {{"local_ipv4", "127.0.0.1"}, {"wg_ip", nullptr}}, "lan", std::nullopt},
        {"no local address", {{"local_ipv4", nullptr}, {"wg_ip", "127.0.0.1"}}, "online", std::nullopt},
        {"local address not answering", {{"local_ipv4", "127.0.0.2"}, {"wg_ip", "127.0.0.1"}}, "online", std::nullopt},
        {"no address at all", {{"local_ipv4", nullptr}, {"wg_ip", nullptr}}, "online", QString()},
    };
    for (const Case &c : cases) {
        setHost(c.host);
        engine = makeEngine(); // a fresh reachability cache
        const SyncRunOutcome outcome = run();
        EXPECT_EQ(lastJob()["mode_used"], c.mode) << c.label;
        EXPECT_EQ(outcome.error.has_value(), c.error.has_value()) << c.label;
    }

    setHost(json::OrderedJson{{"local_ipv4", "127.0.0.1"}});
    const QString missing = source.filePath(QStringLiteral("gone"));
    schedule.phonePath = missing;
    EXPECT_EQ(run().error, QStringLiteral("Exception: Source folder not found: ") + missing);
    schedule.hostDeviceId = QStringLiteral("dev_unknown");
    EXPECT_EQ(run().error, QStringLiteral("This device is not a sync host."));
    EXPECT_EQ(lastJob()["status"], "failed");
    EXPECT_EQ(lastJob()["mode_used"], "online") << "the mode had not been found yet";
}

// A host copy with the right time and another size is a torn write: sent again, then cleared.
TEST_F(EngineFixture, AHostCopyOfTheSameTimeButAnotherSizeIsSentAgain) {
    schedule.autoClearEnabled = true;
    const qint64 old = now() - 40 * dayMs;
    writeFile(src("photo.jpg"), "the whole photo", old);
    writeFile(hosted(QStringLiteral("Pixel/photo.jpg")), "the wh", old);
    EXPECT_EQ(run(), (SyncRunOutcome{15, 1, 0, 1, std::nullopt}));
    QFile copy(hosted(QStringLiteral("Pixel/photo.jpg")));
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), QByteArray("the whole photo"));
}

// The chosen folder may be a link; below it links are still skipped. A folder that is missing or
// cannot be listed fails the run instead of backing up nothing.
TEST_F(EngineFixture, ALinkedSourceFolderIsFollowedAndAnUnreadableOneFails) {
    writeFile(src("a/one.txt"), "one", now() - hourMs);
    QTemporaryDir elsewhere;
    writeFile(elsewhere.filePath(QStringLiteral("outside.txt")), "outside", now() - hourMs);
    ASSERT_TRUE(QFile::link(elsewhere.path(), src("inner-link")));
    QTemporaryDir home;
    const QString pictures = home.filePath(QStringLiteral("Pictures"));
    ASSERT_TRUE(QFile::link(source.path(), pictures));
    schedule.phonePath = pictures;
    EXPECT_EQ(run(), (SyncRunOutcome{3, 1, 0, 0, std::nullopt}));
    EXPECT_EQ(contentsOf(hostRoot.filePath(QStringLiteral("f1/Pixel"))).size(), 1u);
    EXPECT_TRUE(QFile::exists(hosted(QStringLiteral("Pixel/a/one.txt"))));

    const QString dangling = home.filePath(QStringLiteral("dangling"));
    ASSERT_TRUE(QFile::link(home.filePath(QStringLiteral("nothing")), dangling));
    const QString loop = home.filePath(QStringLiteral("loop"));
    ASSERT_TRUE(QFile::link(loop, loop));
    const QString plainFile = src("a/one.txt");
    struct Case {
        QString path;
        QString error;
    };
    std::vector<Case> cases = {
        {dangling, QStringLiteral("Exception: Source folder not found: ") + dangling},
        {loop, QStringLiteral("Exception: Source folder cannot be read: ") + loop + QStringLiteral(" (Too many levels of symbolic links)")},
        {plainFile, QStringLiteral("Exception: Source folder cannot be read: ") + plainFile + QStringLiteral(" (it is not a folder)")},
    };
    if (::geteuid() != 0) { // root reads any folder
        const QString locked = home.filePath(QStringLiteral("locked"));
        QDir().mkpath(locked);
        ::chmod(QFile::encodeName(locked).constData(), 0);
        cases.push_back({locked, QStringLiteral("Exception: Source folder cannot be read: ") + locked + QStringLiteral(" (Permission denied)")});
    }
    for (const Case &c : cases) {
        schedule.phonePath = c.path;
        EXPECT_EQ(run().error, c.error);
        EXPECT_EQ(lastJob()["status"], "failed") << c.path.toStdString();
    }
}

// Cancelling stops the uploads in flight at once, starts no more, and the next run sends all.
TEST_F(EngineFixture, ACancelledRunStopsItsTransfersAndKeepsNothingHalfDone) {
    schedule.autoClearEnabled = true;
    for (int i = 0; i < 12; ++i) {
        writeFile(src(QStringLiteral("f%1.txt").arg(i)), QByteArray(100, char('a' + i)), now() - 40 * dayMs);
    }
    agent->setUploadDelayMs(3000); // every upload in flight when the cancel comes
    auto cancel = std::make_shared<CancelToken>();
    testing::TaskProbe<SyncRunOutcome> probe(engine->run(schedule, QStringLiteral("Pixel"), {}, cancel));
    ASSERT_TRUE(testing::spinUntil([&] { return agent->uploadCount() >= 4; }));
    cancel->cancel();
    ASSERT_TRUE(probe.wait(1500)) << "the uploads in flight were not stopped";
    SyncRunOutcome expected{0, 0, 0, 0, SyncEngine::cancelledText};
    expected.cancelled = true;
    EXPECT_EQ(probe.value(), expected);
    EXPECT_EQ(agent->uploadCount(), 4) << "nothing started after the cancel";
    EXPECT_EQ(lastJob()["status"], "failed");
    EXPECT_EQ(lastJob()["error_text"], "Cancelled by the user.");
    EXPECT_EQ(scanState().lastSuccessfulScanMs, std::nullopt);
    EXPECT_EQ(contentsOf(source.path()).size(), 12u);

    // The agent may still store what it had read of the stopped uploads; either way the next
    // run completes the host's copy.
    startAgent("t1");
    schedule.autoClearEnabled = false;
    EXPECT_EQ(run().error, std::nullopt);
    EXPECT_EQ(contentsOf(hostRoot.filePath(QStringLiteral("f1/Pixel"))), contentsOf(source.path()));
}

// The host's local address gets the token and the files in clear only on the host's own network
// (the backend sees this machine and the host at one public address); elsewhere the same address
// may be anyone's, and the run goes through the tunnel.
TEST_F(EngineFixture, LanModeOnlyOnTheHostsOwnNetwork) {
    const std::optional<QString> physical = detectPhysicalIP();
    if (!physical) {
        GTEST_SKIP() << "this machine has no LAN address to serve an agent on";
    }
    // The agent as the local network sees it; the tunnel's end is the loopback agent.
    devagent::DevAgent onLan(devagent::Options{hostRoot.path().toStdString(), physical->toStdString(), agentPort, "t1", ""});
    ASSERT_EQ(onLan.start(), agentPort);
    setHost(json::OrderedJson{{"local_ipv4", physical->toStdString()}, {"wg_ip", "127.0.0.1"}});
    struct Case {
        const char *label;
        std::optional<std::string> hostPublicIpv4; // where the backend last saw the host
        const char *mode;
    };
    const Case cases[] = {
        {"same network", "127.0.0.1", "lan"}, // the backend sees this test at 127.0.0.1
        {"another network with the same private range", "198.51.100.7", "online"},
        {"host never seen", std::nullopt, "online"},
    };
    int file = 0;
    for (const Case &c : cases) {
        scope.server.backend().devices().update(owner, "dev_host", [&c](devbackend::DeviceRecord &device) {
            device.publicIpv4 = c.hostPublicIpv4;
        });
        engine = makeEngine(); // a fresh reachability cache
        writeFile(src(QStringLiteral("f%1.txt").arg(++file)), "x", now() - hourMs);
        const int onLanBefore = onLan.uploadCount();
        const int viaTunnelBefore = agent->uploadCount();
        const SyncRunOutcome outcome = run();
        EXPECT_EQ(outcome.error, std::nullopt) << c.label;
        EXPECT_EQ(lastJob()["mode_used"], c.mode) << c.label;
        const bool lan = std::string(c.mode) == "lan";
        EXPECT_EQ(onLan.uploadCount() - onLanBefore, lan ? 1 : 0) << c.label;
        EXPECT_EQ(agent->uploadCount() - viaTunnelBefore, lan ? 0 : 1) << c.label;
    }
    // The browser asks the same way; without this machine's device nothing tells the network.
    scope.server.backend().devices().update(owner, "dev_host", [](devbackend::DeviceRecord &device) {
        device.publicIpv4 = "127.0.0.1";
    });
    const SyncHostInfo host = await(engine->fetchHostInfo(QStringLiteral("dev_host")));
    EXPECT_EQ(await(engine->detectMode(host, QStringLiteral("dev_me"))), QStringLiteral("lan"));
    EXPECT_EQ(await(makeEngine()->detectMode(host, QString())), QStringLiteral("online")) << "this machine unknown";
}

// A loopback local address skips the network check only for this machine's own host record: on
// another host it is a value its owner wrote.
TEST_F(EngineFixture, ALoopbackAddressIsTrustedOnlyForThisMachinesOwnHost) {
    scope.server.backend().devices().update(owner, "dev_host", [](devbackend::DeviceRecord &device) {
        device.publicIpv4 = "198.51.100.7"; // another network
    });
    SyncHostInfo host = await(engine->fetchHostInfo(QStringLiteral("dev_host")));
    ASSERT_EQ(host.localIpv4, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(await(makeEngine()->detectMode(host, QStringLiteral("dev_me"))), QStringLiteral("online"));
    host.deviceId = QStringLiteral("dev_me"); // this machine hosts its own backup
    EXPECT_EQ(await(makeEngine()->detectMode(host, QStringLiteral("dev_me"))), QStringLiteral("lan"));
}

TEST_F(EngineFixture, TheFileBrowserReadsListsAndDownloads) {
    writeFile(hosted(QStringLiteral("Pixel/a/b.jpg")), "jpeg bytes", 1714550000123);
    const SyncHostInfo host = await(engine->fetchHostInfo(QStringLiteral("dev_host")));
    const QString mode = await(engine->detectMode(host, QStringLiteral("dev_me")));
    EXPECT_EQ(mode, QStringLiteral("lan"));

    const QList<RemoteFileEntry> tree = await(engine->fetchFileTree(QStringLiteral("f1"), host, mode));
    EXPECT_EQ(tree, (QList<RemoteFileEntry>{{QStringLiteral("Pixel/a/b.jpg"), 1714550000123, 10}}));
    EXPECT_EQ(await(engine->fetchFileBytes(QStringLiteral("f1"), host, mode, QStringLiteral("Pixel/a/b.jpg"))),
              QByteArray("jpeg bytes"));
    EXPECT_EQ(await(engine->fetchFileBytes(QStringLiteral("f1"), host, mode, QStringLiteral("nope"))), std::nullopt);

    // A restore never replaces a file of the same name: the copy takes the next free number.
    const QString target = source.filePath(QStringLiteral("b.jpg"));
    writeFile(source.filePath(QStringLiteral("b (1).jpg")), "kept too", now());
    for (const QString &expected : {target, source.filePath(QStringLiteral("b (2).jpg")), source.filePath(QStringLiteral("b (3).jpg"))}) {
        EXPECT_EQ(await(engine->downloadFileTo(QStringLiteral("f1"), host, mode, QStringLiteral("Pixel/a/b.jpg"), target)),
                  expected);
        QFile downloaded(expected);
        ASSERT_TRUE(downloaded.open(QIODevice::ReadOnly));
        EXPECT_EQ(downloaded.readAll(), QByteArray("jpeg bytes"));
    }
    QFile kept(source.filePath(QStringLiteral("b (1).jpg")));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("kept too"));
    EXPECT_EQ(QDir(source.path()).entryList(QDir::Files | QDir::Hidden).size(), 4) << "no staging file left";
    const struct {
        const char *name;
        int n;
        const char *numbered;
    } names[] = {{"report.odt", 1, "report (1).odt"}, {"report.odt", 0, "report.odt"}, {"README", 2, "README (2)"},
                 {".bashrc", 1, ".bashrc (1)"},      {"a.tar.gz", 1, "a (1).tar.gz"}, {"x.y.jpg", 3, "x.y (3).jpg"}};
    for (const auto &c : names) {
        EXPECT_EQ(filesync::numberedName(QString::fromUtf8(c.name), c.n), QString::fromUtf8(c.numbered)) << c.name;
    }
    EXPECT_EQ(testing::errorOf<AgentHttpError>(
                  engine->downloadFileTo(QStringLiteral("f1"), host, mode, QStringLiteral("nope"), source.filePath(QStringLiteral("n")))),
              "Request failed with status code 404");
    EXPECT_FALSE(QFile::exists(source.filePath(QStringLiteral("n")))) << "no file from a failed download";
}

TEST(AgentClientLimits, AnAgentThatNeverAnswersTimesOutOnTheClock) {
    auto clock = std::make_shared<VirtualClock>();
    AgentClient client(clock);
    QTcpServer silent; // accepts and says nothing
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/folders/f1/tree").arg(silent.serverPort()));
    testing::TaskProbe<QByteArray> probe(client.get(url, QStringLiteral("t")));
    ASSERT_TRUE(testing::spinUntil([&] { return silent.hasPendingConnections(); }));
    testing::spin(50);
    clock->advance(Millis(599000));
    EXPECT_FALSE(probe.done()) << "the receive limit is ten minutes, for large files";
    clock->advance(Millis(1000));
    ASSERT_TRUE(probe.wait());
    EXPECT_EQ(testing::errorOf<AgentHttpError>(client.get(QUrl(QStringLiteral("http://127.0.0.1:1/x")), QStringLiteral("t")))
                  .rfind("Unable to reach the sync host at 127.0.0.1:1.", 0),
              0u);
    try {
        probe.value();
        FAIL() << "no answer is no success";
    } catch (const AgentHttpError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Timed out while waiting for a response from the sync host at %1.")
                                       .arg(QStringLiteral("127.0.0.1:%1").arg(silent.serverPort())));
    }
}

// An agent that answers every request with the bytes a test gives it, and counts connections.
struct ScriptedAgent {
    ScriptedAgent() {
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                ++connections;
                last = socket;
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    const QByteArray chunk = socket->readAll();
                    requests += chunk;
                    if (chunk.contains("\r\n\r\n") && !reply.isEmpty()) { // one answer per request
                        socket->write(reply);
                        socket->flush();
                    }
                });
            }
        });
    }
    QUrl url(const char *path = "/folders/f1/tree") const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(QString::fromLatin1(path)));
    }

    QTcpServer server;
    QByteArray reply;
    QByteArray requests;
    QPointer<QTcpSocket> last;
    int connections = 0;
};

// Answers without a body, interim answers, answers longer than announced and bodies too large
// to hold: none waits for the agent to close, and none keeps bytes it should not.
TEST(AgentClientAnswers, BodiesEndWhereTheHeadSaysAndNoFurther) {
    auto clock = std::make_shared<VirtualClock>();
    struct Case {
        const char *label;
        QByteArray reply;
        qint64 maxBody;
        std::string error; // empty: success with `body`
        QByteArray body;
    };
    const std::string at = "sync host at 127.0.0.1:";
    const Case cases[] = {
        {"204 without length", "HTTP/1.1 204 No Content\r\n\r\n", 1000, "", ""},
        {"204 claiming a length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", 1000, "", ""},
        {"100 then 200", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 1000, "", "ok"},
        {"longer than announced", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", 1000, "sent more than it announced.", ""},
        {"announced too large", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n0123456789a", 10, "sent more than 10 bytes.", ""},
        {"chunked too large", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n6\r\n6789ab\r\n0\r\n\r\n", 10,
         "sent more than 10 bytes.", ""},
        {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", 1000, "sent a malformed answer.", ""},
    };
    for (const Case &c : cases) {
        ScriptedAgent agent;
        agent.reply = c.reply;
        AgentClient client(clock);
        testing::TaskProbe<QByteArray> probe(client.get(agent.url(), QStringLiteral("t"), c.maxBody));
        ASSERT_TRUE(probe.wait()) << c.label << ": waited for the agent to close";
        if (c.error.empty()) {
            EXPECT_FALSE(probe.failed()) << c.label;
            if (!probe.failed()) {
                EXPECT_EQ(probe.value(), c.body) << c.label;
            }
        } else {
            try {
                probe.value();
                ADD_FAILURE() << c.label << ": succeeded";
            } catch (const AgentHttpError &error) {
                const std::string text = error.what();
                EXPECT_NE(text.find(at), std::string::npos) << c.label << ": " << text;
                EXPECT_EQ(text.substr(text.size() - std::min(text.size(), c.error.size())), c.error) << c.label;
            }
        }
    }

    // An upload answered 204 is a success, and its connection serves the next request.
    ScriptedAgent agent;
    agent.reply = "HTTP/1.1 204 No Content\r\n\r\n";
    AgentClient client(clock);
    QTemporaryDir dir;
    writeFile(dir.filePath(QStringLiteral("a.txt")), "abc", 1714550000000);
    AgentForm form;
    form.fileName = QStringLiteral("a.txt");
    form.fileType = "text/plain";
    form.filePath = dir.filePath(QStringLiteral("a.txt"));
    EXPECT_NO_THROW(await(client.post(agent.url("/sync/upload"), QStringLiteral("t"), form)));
    EXPECT_NO_THROW(await(client.post(agent.url("/sync/upload"), QStringLiteral("t"), form)));
    EXPECT_EQ(agent.connections, 1);

    // A download that runs past its length leaves no file; its connection is not used again.
    agent.reply = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfileEXTRA";
    const QString target = dir.filePath(QStringLiteral("down.bin"));
    EXPECT_EQ(testing::errorOf<AgentHttpError>(client.download(agent.url("/folders/f1/download"), QStringLiteral("t"), target)),
              "The sync host at " + agent.url().authority().toStdString() + " sent more than it announced.");
    EXPECT_FALSE(QFile::exists(target));
    agent.reply = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfile";
    EXPECT_NO_THROW(await(client.download(agent.url("/folders/f1/download"), QStringLiteral("t"), target)));
    EXPECT_EQ(agent.connections, 2);
}

// An agent that sends a byte now and then never runs into the receive limit, but the whole
// exchange has a deadline that only a steady enough transfer keeps moving.
TEST(AgentClientAnswers, ATricklingAgentRunsOutOfTimeOnTheClock) {
    auto clock = std::make_shared<VirtualClock>();
    ScriptedAgent agent;
    agent.reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    AgentClient client(clock, HttpTimeLimits{Millis(15000), Millis(30000), Millis(30000)},
                       AgentDeadline{Millis(60000), 1000});
    testing::TaskProbe<QByteArray> probe(client.get(agent.url(), QStringLiteral("t")));
    testing::pumpUntil([&] { return agent.last && agent.requests.contains("\r\n\r\n"); });
    int sent = 0;
    while (!probe.done() && sent < 10) {
        agent.last->write("x");
        agent.last->flush();
        ++sent;
        testing::spin(30);
        clock->advance(Millis(20000));
        testing::spin(10);
    }
    ASSERT_TRUE(probe.done());
    EXPECT_EQ(sent, 4) << "60 s and a millisecond per byte: the fourth byte came at 80 s";
    EXPECT_EQ(testing::errorOf<AgentHttpError>(client.get(QUrl(QStringLiteral("http://127.0.0.1:1/x")), QStringLiteral("t")))
                  .rfind("Unable to reach", 0),
              0u);
    try {
        probe.value();
        FAIL() << "a trickle is no answer";
    } catch (const AgentHttpError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Timed out: the sync host at 127.0.0.1:%1 is too slow.").arg(agent.server.serverPort()));
    }
}

TEST(SyncTree, RepliesAreReadStrictlyAndARepeatedPathKeepsItsFirstPlace) {
    const auto entries = filesync::parseTree(
        R"([{"path":"a","mtime_ms":5,"size":1},{"path":"b","mtime_ms":6.9,"size":2},{"path":"a","mtime_ms":7,"size":3}])");
    EXPECT_EQ(entries, (QList<RemoteFileEntry>{{QStringLiteral("a"), 7, 3}, {QStringLiteral("b"), 6, 2}}));
    for (const char *bad : {R"({"path":"a"})", R"([{"path":"a","mtime_ms":"5","size":1}])", R"([{"mtime_ms":5,"size":1}])",
                            "not json", R"([{"path":"a","mtime_ms":1e300,"size":1}])"}) {
        EXPECT_THROW(filesync::parseTree(bad), json::FormatError) << bad;
    }
}

// Faults: the agent failing uploads, and the app killed half-way through a run. Each time the
// next run completes and the host holds the source folder byte for byte.
TEST_F(EngineFixture, NothingIsLostWhenTheAgentFailsOrTheRunIsKilled) {
    for (int i = 0; i < 40; ++i) {
        QByteArray content(256 * 1024 + i, char('A' + i % 26));
        writeFile(src(QStringLiteral("dir%1/file%2.bin").arg(i % 5).arg(i)), content, now() - hourMs);
    }
    agent->failNextUploads(3);
    const SyncRunOutcome partial = run();
    EXPECT_EQ(partial.filesFailed, 3);
    EXPECT_EQ(partial.filesSynced, 37);

    // A second host folder, so the killed run starts from nothing.
    QDir(hostRoot.path()).mkpath(QStringLiteral("f2"));
    agent->setUploadDelayMs(30);
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TARNVALE_SYNC_CHILD_PORT"), QString::number(agentPort));
    env.insert(QStringLiteral("TARNVALE_SYNC_CHILD_SOURCE"), source.path());
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=SyncChild.RunsOneBackupToF2")});
    ASSERT_TRUE(child.waitForStarted());
    const int before = agent->uploadCount();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (agent->uploadCount() < before + 12 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    child.kill();
    child.waitForFinished();
    agent->setUploadDelayMs(0);
    const auto halfway = contentsOf(hostRoot.filePath(QStringLiteral("f2/Pixel")));
    EXPECT_GE(agent->uploadCount(), before + 12);
    EXPECT_LT(halfway.size(), 40u) << "the run was stopped half-way";

    for (const QString &folder : {QStringLiteral("f1"), QStringLiteral("f2")}) {
        scope.clock->advance(24h); // full scans
        schedule.folderId = folder;
        const SyncRunOutcome next = run();
        EXPECT_EQ(next.error, std::nullopt) << folder.toStdString();
        EXPECT_EQ(contentsOf(hostRoot.filePath(folder + QStringLiteral("/Pixel"))), contentsOf(source.path()))
            << folder.toStdString();
    }
    EXPECT_TRUE(scope.server.backend().sync().jobs(owner).size() >= 3);
}

// The process the fault test kills: a run of its own against the parent's agent.
TEST(SyncChild, RunsOneBackupToF2) {
    const QByteArray port = qgetenv("TARNVALE_SYNC_CHILD_PORT");
    if (port.isEmpty()) {
        GTEST_SKIP() << "only started by the fault test";
    }
    testing::AuthScope scope;
    scope.signIn();
    const std::string owner = scope.ownerId();
    scope.server.backend().sync().setHost(owner, "dev_host",
                                          {{"device_id", "dev_host"}, {"agent_token", "t1"}, {"agent_port", port.toInt()},
                                           {"local_ipv4", "127.0.0.1"}, {"wg_ip", "127.0.0.1"}});
    SyncSchedule schedule;
    schedule.id = QStringLiteral("child");
    schedule.folderId = QStringLiteral("f2");
    schedule.hostDeviceId = QStringLiteral("dev_host");
    schedule.phonePath = QString::fromLocal8Bit(qgetenv("TARNVALE_SYNC_CHILD_SOURCE"));
    QTemporaryDir prefsDir;
    auto prefs = std::make_shared<KeyValueStore>(prefsDir.filePath(QStringLiteral("prefs.ini")));
    SyncEngine engine(scope.registry.read(apiClientProvider), scope.clock, [prefs] { return prefs; });
    testing::TaskProbe<SyncRunOutcome> probe(engine.run(schedule, QStringLiteral("Pixel")));
    probe.wait(60000);
}

} // namespace
} // namespace tarnvale
