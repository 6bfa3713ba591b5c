// The file sync holder against the dev backend over HTTPS and a dev agent the backend starts
// for each host registration, as in the demo.
#include "features/filesync/providers/filesync_provider.h"
#include "features/filesync/screens/file_browser_view_model.h"
#include "features/filesync/screens/file_sync_view_model.h"
#include "features/filesync/screens/schedule_view_model.h"
#include "features/filesync/screens/setup_host_view_model.h"
#include "features/filesync/services/sync_runtime_state.h"
#include "dev_agent.h"
#include "support/auth_scope.h"
#include "support/task_probe.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <mutex>

namespace tarnvale {
namespace {

using testing::await;

// Gives each test a signed-in account with two devices, Home PC as the host and Laptop as the
// source, and a holder built directly on the scope's API client and clock. Its preferences live in
// a temporary directory. Member order matters: prefsDir must exist before prefs takes a path in
// it, and agent is destroyed before the hostRoot directory it serves.
struct HolderFixture : ::testing::Test {
    void SetUp() override {
        scope.signIn();
        // The holder works with this clock, while the files written by the tests get real
        // modification times, so the two are brought together.
        scope.clock->setWallClock(QDateTime::currentDateTimeUtc());
        owner = scope.ownerId();
        devbackend::DeviceRecord pc;
        pc.ownerId = owner;
        pc.deviceName = "Home PC";
        pc.platform = "linux";
        pc.publicKey = devbackend::DeviceStore::randomPublicKey();
        hostId = QString::fromStdString(scope.server.backend().devices().add(pc).id);
        devbackend::DeviceRecord laptop = pc;
        laptop.deviceName = "Laptop";
        // The copy would otherwise share the host's public key.
        laptop.publicKey = devbackend::DeviceStore::randomPublicKey();
        meId = QString::fromStdString(scope.server.backend().devices().add(laptop).id);
        // Each registration (re)starts the host's agent on loopback, like the demo backend.
        scope.server.backend().setHostRegisteredHook([this](const std::string &,
                                                            const devbackend::Json &host) -> std::optional<int> {
            // The hook replaces the agent that an earlier registration may have left, so the swap
            // is done under a lock.
            std::lock_guard lock(agentMutex);
            // Stopped before the new one is built. Assigning over it would construct the new agent
            // while the old one still existed, and both may want the same port.
            agent.reset();
            agent = std::make_unique<devagent::DevAgent>(devagent::Options{
                hostRoot.path().toStdString(), "127.0.0.1", host.value("agent_port", 0), host.value("agent_token", ""), ""});
            return agent->start();
        });
        // The lambda holds its own shared pointer, so the store lives as long as the holder can
        // ask for it.
        auto store = prefs;
        holder = std::make_shared<FileSyncNotifier>(scope.registry.read(apiClientProvider), scope.clock,
                                                    [store] { return store; });
    }

    // Port 0 lets the system pick a free port, which start() returns. The probe is destroyed on
    // return and gives the port up again, so that the agent started by registerHost can listen on
    // it.
    int freePort() {
        devagent::DevAgent probe({hostRoot.path().toStdString(), "127.0.0.1", 0, "x", ""});
        return probe.start();
    }

    const FileSyncState &state() const { return holder->state(); }

    testing::AuthScope scope;
    std::string owner;
    QString hostId;
    QString meId;
    QTemporaryDir hostRoot;
    QTemporaryDir source;
    QTemporaryDir prefsDir;
    std::shared_ptr<KeyValueStore> prefs =
        std::make_shared<KeyValueStore>(prefsDir.filePath(QStringLiteral("prefs.ini")));
    std::mutex agentMutex;
    std::unique_ptr<devagent::DevAgent> agent;
    std::shared_ptr<FileSyncNotifier> holder;
};

// Register a host, expose folders, create, toggle and delete schedules, then one manual run
// that the recent jobs show.
TEST_F(HolderFixture, AHostItsFoldersSchedulesAndAManualRun) {
    const QString token = SetupHostViewModel::generateToken();
    // Registering is also what starts the agent, through the hook from SetUp, with this token and
    // port. The manual run further down depends on it.
    ASSERT_TRUE(await(holder->registerHost(hostId, token, freePort())));
    const auto host = await(holder->getHostInfo(hostId));
    ASSERT_TRUE(host);
    EXPECT_EQ(host->agentToken, token);
    EXPECT_EQ(host->localIpv4, QStringLiteral("127.0.0.1"));

    ASSERT_TRUE(await(holder->addFolder(hostId, QStringLiteral("Photos"), QStringLiteral("/srv/photos"))));
    const auto second = await(holder->addFolder(hostId, QStringLiteral("Docs"), QStringLiteral("/srv/docs")));
    ASSERT_TRUE(second);
    ASSERT_EQ(state().hostFolders.size(), 2);
    EXPECT_EQ(state().hostFolders.last().displayName, QStringLiteral("Docs")) << "a new folder comes last";
    // The reload replaces the list; appending to it would give four folders.
    await(holder->loadHostFolders(hostId));
    EXPECT_EQ(state().hostFolders.size(), 2);
    // Photos goes, and the remaining entry must equal the folder that addFolder returned, field
    // for field.
    EXPECT_TRUE(await(holder->deleteFolder(state().hostFolders.first().id)));
    EXPECT_EQ(state().hostFolders, QList<SyncFolder>{*second});

    EXPECT_EQ(await(holder->setHostShared(hostId, true)), std::optional(true));
    EXPECT_TRUE(state().hostIsShared);

    // Hourly, with clearing after 30 days switched on. The call passes no host name, so the Home
    // PC expected below has to come from the host's device record.
    const auto first = await(holder->createSchedule(meId, second->id, source.path(),
                                                    QStringLiteral("Laptop docs"), QStringLiteral("0 * * * *"), true, 30));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->hostDeviceName, QStringLiteral("Home PC"));
    EXPECT_TRUE(first->autoClearEnabled);
    EXPECT_EQ(first->autoClearAfterDays, 30);
    const auto newest = await(holder->createSchedule(meId, second->id, source.path(),
                                                     QStringLiteral("Everything"), QStringLiteral("0 2 * * *"), false, 14));
    ASSERT_TRUE(newest);
    ASSERT_EQ(state().schedules.size(), 2);
    EXPECT_EQ(state().schedules.first().id, newest->id) << "a new schedule comes first";

    // The older schedule now sits last, because the newer one was put in front of it.
    EXPECT_TRUE(await(holder->toggleSchedule(first->id, false)));
    EXPECT_FALSE(state().schedules.last().enabled);
    await(holder->loadSchedules(meId));
    EXPECT_EQ(state().schedules.size(), 2);

    // A manual run: progress, then the result line; the recent jobs follow.
    QFile file(source.filePath(QStringLiteral("notes.txt")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // 2048 bytes are exactly two units of 1024, which gives the 2.0 KB in the result line.
    file.write(QByteArray(2048, 'n'));
    file.close();
    QStringList progress;
    // stateChanged also fires for changes that leave the message alone, so a text is recorded only
    // when it differs from the one before.
    QObject::connect(holder.get(), &FileSyncNotifier::stateChanged, [&] {
        if (state().syncProgressMessage && (progress.isEmpty() || progress.last() != *state().syncProgressMessage)) {
            progress.append(*state().syncProgressMessage);
        }
    });
    // Kept without awaiting, so that the next call meets a run already under way. That call
    // returns at once without an error, and only then is the first run awaited to its end.
    auto run = holder->runSync(*newest, QStringLiteral("Laptop"));
    await(holder->runSync(*first, QStringLiteral("Laptop"))); // ignored: one run at a time
    await(std::move(run));
    EXPECT_EQ(progress.first(), QStringLiteral("Connecting to Home PC…"));
    EXPECT_EQ(*state().syncProgressMessage, QStringLiteral("Synced 1 file(s) — 2.0 KB"));
    // The run clears its busy flag and active schedule when it ends, but the result line stays
    // until clearSyncProgress is called.
    EXPECT_FALSE(state().isSyncing);
    EXPECT_FALSE(state().activeSyncScheduleId);
    EXPECT_FALSE(state().error);
    // Only the schedule that ran gets a run time: the first in the list is the newest, the last is
    // the one whose run was ignored.
    EXPECT_TRUE(state().schedules.first().lastRunAt);
    EXPECT_FALSE(state().schedules.last().lastRunAt);
    ASSERT_EQ(state().recentJobs.size(), 1) << "the ignored second run recorded nothing";
    EXPECT_EQ(state().recentJobs.first().scheduleName, QStringLiteral("Everything"));
    // On the host a file lands under the folder's id, then the source device's name, then its path
    // within the source directory.
    EXPECT_TRUE(QFile::exists(hostRoot.filePath(second->id + QStringLiteral("/Laptop/notes.txt"))));
    holder->clearSyncProgress();
    EXPECT_FALSE(state().syncProgressMessage);

    // Deleting forgets the schedule's scan state.
    const SyncRuntimeState runtime([this] { return prefs; }, scope.clock);
    // Reads the same preferences as the holder. The scan time must be there before the delete, or
    // its absence afterwards would prove nothing.
    EXPECT_TRUE(runtime.loadScanState(newest->id).lastSuccessfulScanMs);
    EXPECT_TRUE(await(holder->deleteSchedule(newest->id)));
    EXPECT_EQ(state().schedules.size(), 1);
    EXPECT_FALSE(runtime.loadScanState(newest->id).lastSuccessfulScanMs);

    EXPECT_EQ(FileSyncNotifier::resultLine({2048, 3, 0, 2, std::nullopt}),
              QStringLiteral("Synced 3 file(s) — 2.0 KB · Cleared 2 old file(s) from device"));
    // With an error text set, the line gives only that text and none of the counts.
    EXPECT_EQ(FileSyncNotifier::resultLine({0, 0, 1, 0, QStringLiteral("boom")}), QStringLiteral("Sync failed: boom"));
}

// A folder list fetched before an add or a delete but answered after it is older than what the
// holder knows: it does not undo the change (the set-up screen's first look-up against a
// quick first folder).
TEST_F(HolderFixture, AFolderListAnsweredAfterAnEditDoesNotUndoIt) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(await(holder->registerHost(hostId, SetupHostViewModel::generateToken(), freePort())));
    auto &backend = scope.server.backend();
    const std::string path = "/sync/folders/" + hostId.toStdString();
    // Makes the race repeatable: take the list as it is, script it as a late answer, start the
    // load, edit while that answer is pending, then let the load finish. The holder thus gets a
    // list that was right when asked for and is out of date on arrival.
    const auto loadAcrossAnEdit = [&](const std::function<void()> &edit) {
        // Compared as a difference, because the path may have been requested in an earlier round.
        const int before = backend.requestCount(path);
        // The list as it was when asked, delivered late.
        const auto listed = backend.sync().folders(scope.ownerId(), hostId.toStdString());
        // The delay must outlast the edit's own round trip; otherwise the list would arrive first
        // and nothing would be out of date.
        backend.scriptNext(path, devbackend::Answer{.body = devbackend::Json(*listed).dump(), .delay = 300ms});
        auto load = tarnvale::testing::TaskProbe<void>(holder->loadHostFolders(hostId));
        // The edit waits until the request has reached the backend. Started sooner, it could
        // finish before the load had asked for anything.
        ASSERT_TRUE(tarnvale::testing::spinUntil([&] { return backend.requestCount(path) > before; }));
        edit();
        ASSERT_TRUE(tarnvale::testing::spinUntil([&] { return load.done(); }));
    };
    // The late list is empty here, and taking it would drop the new Photos folder.
    loadAcrossAnEdit([&] { ASSERT_TRUE(await(holder->addFolder(hostId, QStringLiteral("Photos"), QStringLiteral("/srv/photos")))); });
    ASSERT_EQ(state().hostFolders.size(), 1);
    // Setting the late list aside must still end the load, or the screen would go on showing it as
    // loading.
    EXPECT_FALSE(state().isLoading);
    // The other direction: this late list still holds Photos and would bring the deleted folder
    // back.
    loadAcrossAnEdit([&] { ASSERT_TRUE(await(holder->deleteFolder(state().hostFolders.first().id))); });
    EXPECT_TRUE(state().hostFolders.isEmpty());
    // Without an edit in between, the fetched list is taken as it is.
    ASSERT_TRUE(await(holder->addFolder(hostId, QStringLiteral("Docs"), QStringLiteral("/srv/docs"))));
    // An empty list while the holder has Docs, so the result shows that the answer was taken. An
    // earlier edit does not shield the list from a load that starts after it.
    backend.scriptNext(path, devbackend::Answer{.body = "[]"});
    await(holder->loadHostFolders(hostId));
    EXPECT_TRUE(state().hostFolders.isEmpty());
}

// Failures: the backend's words (405 in our own), a rejected job list keeps the old jobs, the
// shared hosts empty, and nothing is left half-changed.
TEST_F(HolderFixture, FailuresLeaveTheirTextAndKeepWhatWasThere) {
    auto &backend = scope.server.backend();
    // The 405 has a message of its own, yet the holder puts a fixed text in its place; the
    // failures further down show the backend's words.
    backend.scriptNext("/sync/schedules", {405, R"({"message":"Method Not Allowed"})"});
    await(holder->loadSchedules(meId));
    EXPECT_FALSE(state().isLoading);
    EXPECT_EQ(state().error, QStringLiteral("The sync API is not enabled on the server yet. Rebuild or redeploy the "
                                            "backend, then try again."));

    backend.scriptNext("/sync/jobs", {200, R"([{"id":"j1","schedule_id":"s1","status":"completed","schedule_name":"A"}])"});
    await(holder->loadRecentJobs(meId));
    ASSERT_EQ(state().recentJobs.size(), 1);
    // j3 has no schedule_id. The well-formed j2 is not kept either, so the list is taken whole or
    // not at all.
    backend.scriptNext("/sync/jobs", {200, R"([{"id":"j2","schedule_id":"s1","status":"completed"},{"id":"j3","status":"failed"}])"});
    await(holder->loadRecentJobs(meId));
    ASSERT_EQ(state().recentJobs.size(), 1);
    EXPECT_EQ(state().recentJobs.first().id, QStringLiteral("j1")) << "one bad entry rejects the whole list";

    backend.scriptNext("/sync/shared-hosts", {200, R"([{"device_id":"h1","device_name":"Maya's PC","is_online":true}])"});
    await(holder->loadSharedHosts());
    ASSERT_EQ(state().sharedHosts.size(), 1);
    // Unlike the job list, the shared hosts do not outlive a failed load: the one host loaded just
    // before is gone.
    backend.scriptNext("/sync/shared-hosts", {500, R"({"message":"down"})"});
    await(holder->loadSharedHosts());
    EXPECT_TRUE(state().sharedHosts.isEmpty());

    // This test never gets a host registered, so adding a folder and sharing the host are both
    // refused.
    EXPECT_FALSE(await(holder->addFolder(hostId, QStringLiteral("Photos"), QStringLiteral("/srv"))));
    EXPECT_EQ(state().error, QStringLiteral("Register this device as a sync host first."));
    EXPECT_FALSE(await(holder->registerHost(hostId, QStringLiteral("short"), 8765)));
    EXPECT_EQ(state().error, QStringLiteral("\"agent_token\" is too short."));
    EXPECT_FALSE(await(holder->getHostInfo(hostId))) << "no record: nothing, no error";
    EXPECT_FALSE(await(holder->setHostShared(hostId, true)));
    EXPECT_FALSE(state().hostIsShared);
    EXPECT_FALSE(await(holder->toggleSchedule(QStringLiteral("nope"), false)));
    EXPECT_FALSE(await(holder->deleteSchedule(QStringLiteral("nope"))));
    EXPECT_EQ(state().error, QStringLiteral("Schedule not found."));
}

// The rows of one directory of the agent's flat list, and the names a download may use.
TEST(FileBrowserItems, DirectoriesFirstByCodeOrderAndSafeNames) {
    // The agent lists files only, by full path with size and time; directories exist just as parts
    // of those paths. Sizes and times differ in every entry, so a mix-up between rows or fields
    // would show.
    const QList<RemoteFileEntry> entries = {{QStringLiteral("Pixel/DCIM/a.jpg"), 1, 10},
                                            {QStringLiteral("Pixel/DCIM/b.mp4"), 2, 20},
                                            {QStringLiteral("Pixel/notes.txt"), 3, 30},
                                            {QStringLiteral("Pixel/z/x.txt"), 4, 40},
                                            {QStringLiteral("Pixel/a.jpg"), 5, 50},
                                            {QStringLiteral("Pixel/B.jpg"), 6, 60}};
    // Joins each row's kind and name into one string, so a single comparison covers the order and
    // the split into directories and files.
    const auto names = [&](const QStringList &segments) {
        QStringList out;
        for (const BrowserItem &item : FileBrowserViewModel::currentItems(entries, segments)) {
            out.append((item.isDir ? QStringLiteral("dir:") : QString()) + item.name);
        }
        return out;
    };
    // Six files share the first segment and give one directory row.
    EXPECT_EQ(names({}), QStringList{QStringLiteral("dir:Pixel")});
    // Directories come first, then files, each group by character code: capital B is 66 and small
    // a is 97, so B.jpg precedes a.jpg. DCIM holds two files but appears once.
    EXPECT_EQ(names({QStringLiteral("Pixel")}),
              (QStringList{QStringLiteral("dir:DCIM"), QStringLiteral("dir:z"), QStringLiteral("B.jpg"),
                           QStringLiteral("a.jpg"), QStringLiteral("notes.txt")}));
    const auto dcim = FileBrowserViewModel::currentItems(entries, {QStringLiteral("Pixel"), QStringLiteral("DCIM")});
    ASSERT_EQ(dcim.size(), 2);
    // A row names the time before the size, the reverse of the agent's entry: 1, 10 above becomes
    // 10, 1 here.
    EXPECT_EQ(dcim.first(), (BrowserItem{QStringLiteral("a.jpg"), QStringLiteral("Pixel/DCIM/a.jpg"), false, 10, 1}));

    // The text after the last dot decides, whatever its case, so b.tar.gz goes by gz. A name
    // without a dot is looked up whole, which makes png an image and leaves README a plain file.
    const struct {
        const char *name;
        const char *kind;
    } kinds[] = {{"IMG.JPG", "image"}, {"clip.mkv", "video"}, {"song.flac", "audio"}, {"a.pdf", "pdf"},
                 {"b.tar.gz", "archive"}, {"README", "file"}, {"png", "image"}, {"x.docx", "file"}};
    for (const auto &[name, kind] : kinds) {
        EXPECT_EQ(FileBrowserViewModel::fileKind(QString::fromLatin1(name)), QString::fromLatin1(kind)) << name;
    }

    // The name is what follows the last slash. Nothing comes back when that is empty, is . or ..,
    // or holds a backslash, which separates directories on Windows, so a remote path cannot pick a
    // place outside the download folder.
    const struct {
        const char *path;
        std::optional<QString> name;
    } downloads[] = {{"Pixel/DCIM/a.jpg", QStringLiteral("a.jpg")},
                     {"a.jpg", QStringLiteral("a.jpg")},
                     {"Pixel/", std::nullopt},
                     {"Pixel/..", std::nullopt},
                     {"..", std::nullopt},
                     {".", std::nullopt},
                     {"Pixel/..\\..\\evil.txt", std::nullopt},
                     {"", std::nullopt}};
    for (const auto &[path, name] : downloads) {
        EXPECT_EQ(FileBrowserViewModel::downloadName(QString::fromUtf8(path)), name) << path;
    }
    // The arguments are the files saved, the files failed and the names that had to change. The
    // failure count and the names appear only when there are some.
    EXPECT_EQ(FileBrowserViewModel::downloadResult(2, 0, {}), QStringLiteral("Downloaded 2 file(s) to Documents"));
    EXPECT_EQ(FileBrowserViewModel::downloadResult(2, 1, {QStringLiteral("report (1).odt")}),
              QStringLiteral("Downloaded 2, failed 1 (saved as report (1).odt)"));
}

// Texts of the schedule form and the host set-up that follow fixed rules.
TEST(FileSyncTexts, CronRuleFolderNamesTokensAndJobLines) {
    // An empty string means the rule is met. Fields are counted between runs of blanks, so the
    // outer and doubled blanks of the third example still give five.
    EXPECT_EQ(ScheduleViewModel::cronRule(QStringLiteral("  ")), QStringLiteral("Required"));
    EXPECT_EQ(ScheduleViewModel::cronRule(QStringLiteral("0 2 * *")), QStringLiteral("Must have exactly 5 fields"));
    EXPECT_EQ(ScheduleViewModel::cronRule(QStringLiteral(" 0  2 * * 1 ")), QString());

    // A trailing separator is skipped, and both slash and backslash separate, whatever system the
    // test runs on. A path of separators alone leaves no name, hence the fixed fallback.
    EXPECT_EQ(SetupHostViewModel::folderNameFromPath(QStringLiteral("/srv/backup/photos/")), QStringLiteral("photos"));
    EXPECT_EQ(SetupHostViewModel::folderNameFromPath(QStringLiteral("C:\\Users\\Ann\\Backup")), QStringLiteral("Backup"));
    EXPECT_EQ(SetupHostViewModel::folderNameFromPath(QStringLiteral("///")), QStringLiteral("Sync Folder"));
    const QString token = SetupHostViewModel::generateToken();
    EXPECT_EQ(token.size(), 48);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[a-z0-9]{48}$")).match(token).hasMatch());
    // Two calls must differ, as the token is made afresh each time.
    EXPECT_NE(token, SetupHostViewModel::generateToken());

    SyncJob job;
    job.status = QStringLiteral("completed");
    job.filesSynced = 3;
    job.bytesTransferred = 2048;
    job.modeUsed = QStringLiteral("lan");
    EXPECT_EQ(FileSyncViewModel::jobSubtitle(job), QStringLiteral("3 synced · 2.0 KB · lan"));
    // The two optional parts of the line: the cleared count was left out above while it was zero,
    // and the mode drops out once it is reset.
    job.filesCleared = 2;
    job.modeUsed.reset();
    EXPECT_EQ(FileSyncViewModel::jobSubtitle(job), QStringLiteral("3 synced · 2.0 KB · 2 cleared"));

    const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000);
    // Ages on both sides of each change of unit. Parts of a unit are cut off, not rounded: 3599
    // seconds are 59 full minutes and 86399 are 23 full hours. The negative age is a time 30
    // seconds ahead of now, as when two clocks disagree, and reads as just now.
    const struct {
        qint64 agoSeconds;
        const char *text;
    } ages[] = {{-30, "just now"}, {59, "just now"}, {60, "1m ago"}, {3599, "59m ago"},
                {3600, "1h ago"},  {86399, "23h ago"}, {86400, "1d ago"}, {3 * 86400 + 5, "3d ago"}};
    for (const auto &[ago, text] : ages) {
        EXPECT_EQ(FileSyncViewModel::ageText(now.addSecs(-ago), now), QString::fromLatin1(text)) << ago;
    }
}

} // namespace
} // namespace tarnvale
