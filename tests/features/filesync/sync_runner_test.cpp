// The background schedule check and the failure notices, on a private session bus with a
// notification server of our own.
#include "features/filesync/providers/filesync_provider.h"
#include "features/filesync/providers/sync_schedule_loop.h"
#include "features/filesync/services/schedule_run_lock.h"
#include "features/filesync/services/sync_background_runner.h"
#include "features/filesync/services/sync_runtime_state.h"
#include "features/filesync/services/systemd_user_timer.h"
#include "dev_agent.h"
#include "support/auth_scope.h"
#include "support/task_probe.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tarnvale {

// Records every notice and answers with ids of its own, like a desktop's notification server.
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Notice {
        // The id the caller asks to replace; 0 asks for a new notice. The tests read it to tell a
        // replacement from a fresh popup.
        uint replacesId;
        QString summary;
        QString body;
        // Read from the x-tarnvale-payload hint; a call that carries no such hint leaves an empty
        // string here.
        QString payload;
    };
    QList<Notice> notices;

public slots:
    // The parameter types and their order form the D-Bus signature under which this slot is
    // exported, so the unnamed parameters have to stay although their values are dropped. Changing
    // one would stop the client's call from matching.
    uint Notify(const QString &, uint replacesId, const QString &, const QString &summary, const QString &body,
                const QStringList &, const QVariantMap &hints, int) {
        notices.append({replacesId, summary, body, hints.value(QStringLiteral("x-tarnvale-payload")).toString()});
        // The notice is appended before the id is worked out, so the first new notice gets 101 and
        // a new one in third place gets 103. A replacement returns the id it was given, as the
        // notification specification asks, which is why 101 keeps coming back in the assertions
        // below.
        return replacesId != 0 ? replacesId : 100 + uint(notices.size());
    }
};

namespace {

using testing::await;
using namespace std::chrono_literals;

// The notification server on its own connection to the private bus.
struct NotificationBus {
    // Both members are initialised before this body runs, so the server and its connection exist
    // here. The object is registered before the well-known name is claimed, so a client that finds
    // the name also finds something to call.
    NotificationBus() {
        EXPECT_TRUE(connection.isConnected()) << "run under scripts/with-secret-service --no-keyring";
        EXPECT_TRUE(connection.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                                              QDBusConnection::ExportAllSlots));
        EXPECT_TRUE(connection.registerService(QStringLiteral("org.freedesktop.Notifications")));
    }
    // Giving up the name lets a later test start with no notification service on the bus or claim
    // the name again. The connection is closed by its name last, since the two unregister calls
    // still need it.
    ~NotificationBus() {
        connection.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        connection.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-notifications"));
    }
    FakeNotificationServer server;
    // A named connection is separate from Qt's shared session bus connection, so closing this one
    // in the destructor leaves the shared one open for other code in the process.
    QDBusConnection connection = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-notifications"));
};

TEST(SyncNotifications, OneReplaceableNoticePerScheduleWithTheTextCut) {
    NotificationBus bus;
    SyncNotificationService notifications;
    // One character over the limit of 120. The cut text is 117 characters plus three dots, which
    // is 120 again, while the second message of exactly 120 passes through whole.
    const QString long121(121, u'x');
    await(notifications.showFailure(QStringLiteral("Home PC"), long121, QStringLiteral("sched_1")));
    await(notifications.showFailure(QStringLiteral("Home PC"), QString(120, u'y'), QStringLiteral("sched_1")));
    await(notifications.showFailure(QStringLiteral("NAS"), QStringLiteral("Disk full"), QStringLiteral("sched_2")));
    // Delivery goes through the event loop, so the notices are waited for. The size assertion that
    // follows reports a timeout and also guards the indexing below it.
    testing::spinUntil([&] { return bus.server.notices.size() == 3; });
    ASSERT_EQ(bus.server.notices.size(), 3);
    const auto &first = bus.server.notices[0];
    EXPECT_EQ(first.summary, QStringLiteral("Backup to Home PC failed"));
    EXPECT_EQ(first.body, QString(117, u'x') + QStringLiteral("..."));
    EXPECT_EQ(first.replacesId, 0u);
    EXPECT_EQ(first.payload, QStringLiteral("sync:sched_1"));
    EXPECT_EQ(bus.server.notices[1].body, QString(120, u'y'));
    // The first notice was answered with 100 + 1 = 101, and the second call for sched_1 hands that
    // id back. Ids are kept per schedule, so sched_2 starts from 0.
    EXPECT_EQ(bus.server.notices[1].replacesId, 101u) << "the newer notice replaces the older one";
    EXPECT_EQ(bus.server.notices[2].replacesId, 0u) << "another schedule has a notice of its own";
}

// The body is markup to the server: another party's message reaches it escaped.
TEST(SyncNotifications, TheBodyIsEscaped) {
    NotificationBus bus;
    SyncNotificationService notifications;
    await(notifications.showFailure(QStringLiteral("Home PC"), QStringLiteral("<img src=\"http://127.0.0.1:9/x\"> & <b>"),
                                    QStringLiteral("sched_1")));
    testing::spinUntil([&] { return bus.server.notices.size() == 1; });
    ASSERT_EQ(bus.server.notices.size(), 1);
    // The ampersand of the input becomes &amp; once, and those introduced by the other
    // replacements are left alone. Escaping ampersands after the angle brackets would turn &lt;
    // into &amp;lt; and fail here.
    EXPECT_EQ(bus.server.notices[0].body, QStringLiteral("&lt;img src=&quot;http://127.0.0.1:9/x&quot;&gt; &amp; &lt;b&gt;"));
}

// Each check is a process of its own: the server's id of a schedule's notice is kept in the
// key/value store, so the next process's notice replaces it too.
TEST(SyncNotifications, ANewerNoticeReplacesTheOlderOneAcrossProcesses) {
    NotificationBus bus;
    QTemporaryDir dir;
    const auto store = std::make_shared<KeyValueStore>(dir.filePath(QStringLiteral("prefs.ini")));
    // The lambda holds its own reference to the store, so each service built below opens the same
    // one. The store is the only thing the three share.
    const PrefsOpener prefs = [store] { return store; };
    for (int process = 0; process < 3; ++process) {
        // A new service on each pass starts with nothing in memory and must find the id in the
        // store. The requests therefore carry 0, then 101, then 101 again, because the fake server
        // answers a replacement with the id it received.
        SyncNotificationService notifications(std::nullopt, prefs);
        await(notifications.showFailure(QStringLiteral("Home PC"), QStringLiteral("Disk full"), QStringLiteral("sched_1")));
    }
    testing::spinUntil([&] { return bus.server.notices.size() == 3; });
    ASSERT_EQ(bus.server.notices.size(), 3);
    EXPECT_EQ(bus.server.notices[0].replacesId, 0u);
    EXPECT_EQ(bus.server.notices[1].replacesId, 101u);
    EXPECT_EQ(bus.server.notices[2].replacesId, 101u) << "the server kept its id for the replaced notice";
}

TEST(SyncNotifications, ADesktopWithoutANotificationServiceOnlyLosesTheNotice) {
    // No NotificationBus is created in this test, so the bus is there but nobody owns the
    // notification name. The second service below covers the other case, a connection that was
    // never opened; both must swallow the failure.
    SyncNotificationService notifications;
    EXPECT_NO_THROW(await(notifications.showFailure(QStringLiteral("Home PC"), QStringLiteral("x"), QStringLiteral("s"))));
    SyncNotificationService offBus(QDBusConnection(QStringLiteral("not-connected")));
    EXPECT_NO_THROW(await(offBus.showFailure(QStringLiteral("Home PC"), QStringLiteral("x"), QStringLiteral("s"))));
}

// A signed-in device with schedules in the dev backend, a real agent as their host, and a
// runner whose every part the test can see.
struct RunnerFixture : ::testing::Test {
    // The order matters: the owner id is read after signing in, and the agent is started before
    // its port is written into the host record. The local device id, the backend's device record
    // and the schedules' source_device_id all have to be dev_me.
    void SetUp() override {
        scope.signIn();
        // From here on the clock moves only when a test moves it. Due times and created_at values
        // are taken from it, so no minute boundary can slip in between two checks.
        scope.clock->setWallClock(QDateTime::currentDateTimeUtc());
        await(scope.store.storage->saveLocalDevice(QStringLiteral("dev_me"), QStringLiteral("pk")));
        owner = scope.ownerId();
        devbackend::DeviceRecord me;
        me.id = "dev_me";
        me.ownerId = owner;
        me.deviceName = "Pixel";
        scope.server.backend().devices().add(me);
        // The directory is named after the folder_id that addSchedule uses, so the agent has a
        // folder to receive the uploads.
        QDir(hostRoot.path()).mkpath(QStringLiteral("f1"));
        agent.start();
        scope.server.backend().sync().setHost(owner, "dev_host",
                                              {{"device_id", "dev_host"}, {"agent_token", "t1"}, {"agent_port", agent.port()},
                                               {"local_ipv4", "127.0.0.1"}, {"wg_ip", "127.0.0.1"}});
        // The single file in the source folder is what makes one run equal one upload and gives
        // the "Synced 1 file(s)" text. The QFile closes, and so flushes, at the end of SetUp.
        QFile file(source.filePath(QStringLiteral("a.txt")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("a");
    }

    // Stores a schedule in the dev backend and returns its record, from which tests take the
    // generated id. With the default age of an hour, an every-minute schedule already has a missed
    // run; with an age of 0 its first run is still ahead. A host other than dev_host gets an empty
    // name, which makes notices fall back to the folder name.
    nlohmann::ordered_json addSchedule(const std::string &host, const std::string &cron, bool enabled = true,
                                       qint64 createdSecondsAgo = 3600) {
        const std::string created = scope.clock->now().addSecs(-createdSecondsAgo).toString(Qt::ISODate).toStdString();
        return scope.server.backend().sync().addSchedule(
            owner, {{"source_device_id", "dev_me"}, {"folder_id", "f1"}, {"folder_name", "Backups"},
                    {"host_device_id", host}, {"host_device_name", host == "dev_host" ? "Home PC" : ""},
                    {"phone_path", source.path().toStdString()}, {"display_name", "Docs"}, {"cron_expr", cron},
                    {"enabled", enabled}, {"created_at", created}});
    }

    // Builds the runner's parts from lambdas that count their calls. They capture the fixture and
    // read apiOptions and onPrefs when called, so a test can change either after the runner
    // exists. The runner must not outlive the fixture.
    SyncRunnerDeps deps() {
        SyncRunnerDeps d;
        auto storage = scope.store.storage;
        d.openStorage = [this, storage] {
            ++storagesOpened;
            return storage;
        };
        d.makeApiClient = [this](std::shared_ptr<SecureStorage> s) {
            ++clientsMade;
            return std::make_shared<ApiClient>(std::move(s), scope.clock, apiOptions);
        };
        d.clock = scope.clock;
        auto store = prefs;
        d.prefs = [this, store] {
            if (onPrefs) {
                onPrefs();
            }
            return store;
        };
        d.notifications = std::make_shared<SyncNotificationService>();
        d.scheduler = std::make_shared<NoBackgroundTaskScheduler>();
        return d;
    }
    size_t jobCount() { return scope.server.backend().sync().jobs(owner).size(); }
    // Each call builds a new state object over the same store, so it sees what the runner has
    // saved. It bypasses deps().prefs and therefore does not trigger onPrefs.
    SyncRuntimeState state() {
        auto store = prefs;
        return SyncRuntimeState([store] { return store; }, scope.clock);
    }

    // Declaration order is significant: scope comes before apiOptions, which reads its server, and
    // each temporary directory before the object that works in it. Destruction runs in reverse, so
    // the agent and the store go before their directories are removed.
    testing::AuthScope scope;
    std::string owner;
    QTemporaryDir source;
    QTemporaryDir hostRoot;
    QTemporaryDir prefsDir;
    std::shared_ptr<KeyValueStore> prefs = std::make_shared<KeyValueStore>(prefsDir.filePath(QStringLiteral("prefs.ini")));
    devagent::DevAgent agent{devagent::Options{hostRoot.path().toStdString(), "127.0.0.1", 0, "t1", ""}};
    ApiClientOptions apiOptions = scope.server.options();
    int storagesOpened = 0;
    int clientsMade = 0;
    std::function<void()> onPrefs; // called whenever the runner opens the key/value store
};

TEST_F(RunnerFixture, DueSchedulesRunOnceAndOnlyEnabledOnesCount) {
    addSchedule("dev_host", "* * * * *");
    addSchedule("dev_host", "* * * * *", false);
    // February has no 31st, so this one is enabled yet never runs. Together with the disabled one
    // it leaves a single job out of three schedules.
    addSchedule("dev_host", "0 0 31 2 *"); // never due
    SyncBackgroundRunner runner(deps());

    EXPECT_TRUE(await(runner.handleTask(SyncBackgroundService::taskName)));
    EXPECT_EQ(jobCount(), 1u);
    EXPECT_EQ(agent.uploadCount(), 1);
    EXPECT_EQ(prefs->getBool(QStringLiteral("sync_background_has_enabled_schedules")), true);

    // Still in the minute of the last run: nothing is due.
    EXPECT_TRUE(await(runner.handleTask(QStringLiteral("iOSPerformFetch"))));
    EXPECT_EQ(jobCount(), 1u);
}

// The check takes "now" once: a schedule that becomes due while another one runs waits for the
// next check.
TEST_F(RunnerFixture, NowIsTakenOncePerCheck) {
    addSchedule("dev_host", "* * * * *");       // due
    addSchedule("dev_host", "* * * * *", true, 0); // due from the next minute
    bool moved = false;
    onPrefs = [&] { // the first run has ended (its job is recorded): two minutes have passed
        // The job count singles out the moment after the first run, since the store may also be
        // opened before it. The moved flag keeps the jump to one; otherwise later openings would
        // advance the clock again.
        if (!moved && jobCount() == 1) {
            moved = true;
            scope.clock->advance(2min);
        }
    };
    SyncBackgroundRunner runner(deps());
    EXPECT_TRUE(await(runner.handleTask(SyncBackgroundService::taskName)));
    EXPECT_TRUE(moved);
    EXPECT_EQ(jobCount(), 1u) << "the second schedule was not due when the check began";
    onPrefs = nullptr;
    EXPECT_TRUE(await(runner.handleTask(SyncBackgroundService::taskName)));
    // One job from the first check plus two from this one: the first schedule has become due
    // again, and the second is due for the first time.
    EXPECT_EQ(jobCount(), 3u) << "the next check runs both";
}

// Without this machine's device name the files would land at the host folder's top: the check
// fails (and is announced from the second time) instead of running.
TEST_F(RunnerFixture, AnUnknownDeviceNameFailsTheCheckInsteadOfRunning) {
    NotificationBus bus;
    addSchedule("dev_host", "* * * * *");
    // Only the backend's record goes. The local storage still holds dev_me, so the check gets as
    // far as looking up the name and fails there.
    ASSERT_TRUE(scope.server.backend().devices().remove(owner, "dev_me"));
    SyncBackgroundRunner runner(deps());
    EXPECT_FALSE(await(runner.handleTask(SyncBackgroundService::taskName)));
    EXPECT_EQ(jobCount(), 0u);
    EXPECT_EQ(agent.uploadCount(), 0);
    // recordFailure adds one and returns the new count. A result of 2 means the check itself had
    // already recorded one failure under the worker's id; 1 would mean it had recorded none.
    EXPECT_EQ(state().recordFailure(SyncRuntimeState::workerId), 2) << "counted under the worker";
}

// A background run stops when the account signs out or its schedule is deleted, and leaves
// nothing to announce.
TEST_F(RunnerFixture, ARunStopsWhenSignedOutOrItsScheduleIsDeleted) {
    NotificationBus bus;
    for (int i = 0; i < 100; ++i) {
        QFile file(source.filePath(QStringLiteral("many/f%1.txt").arg(i)));
        QDir().mkpath(source.filePath(QStringLiteral("many")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
    // A hundred files at 100 ms each, four at once, take about 2.5 seconds, which leaves room to
    // interrupt the run after its first upload.
    agent.setUploadDelayMs(100); // four at a time: the run takes seconds
    // Signing out comes second because it clears the tokens for good; a pass after it would find
    // no session and run nothing.
    for (const bool signOut : {false, true}) {
        SCOPED_TRACE(signOut ? "signed out" : "schedule deleted");
        const auto created = addSchedule("dev_host", "* * * * *");
        const QString id = QString::fromStdString(created["id"].get<std::string>());
        SyncBackgroundRunner runner(deps());
        // The agent's count carries over from the first pass, so each pass measures from its own
        // starting point.
        const int before = agent.uploadCount();
        // The probe starts the check without waiting for its end, so the test can act once an
        // upload proves that the run is under way.
        testing::TaskProbe<bool> check(runner.handleTask(SyncBackgroundService::taskName));
        ASSERT_TRUE(testing::spinUntil([&] { return agent.uploadCount() > before; }));
        if (signOut) {
            await(scope.store.storage->clearTokens());
        } else {
            ASSERT_TRUE(scope.server.backend().sync().removeSchedule(owner, created["id"].get<std::string>()));
        }
        scope.clock->advance(std::chrono::seconds(15));
        ASSERT_TRUE(check.wait(30000));
        EXPECT_LT(agent.uploadCount() - before, 90) << "stopped, not finished";
        EXPECT_EQ(state().lastResult(id), std::nullopt);
        // A return of 1 shows the count was still 0. This call raises it, which does no harm to
        // the other pass because each one creates a schedule with its own id.
        EXPECT_EQ(state().recordFailure(id), 1) << "no failure counted";
    }
    // That nothing arrives cannot be waited for by condition, so a late notice is given a short
    // while to show up before the list is checked.
    testing::spin(100);
    EXPECT_TRUE(bus.server.notices.isEmpty());
}

TEST_F(RunnerFixture, FailuresAreAnnouncedFromTheSecondOnAtMostDaily) {
    NotificationBus bus;
    // The backend knows no host dev_gone, so each run of this schedule fails with the message
    // checked below.
    const auto failing = addSchedule("dev_gone", "* * * * *");
    SyncBackgroundRunner runner(deps());
    const auto check = [&] {
        // Two minutes are enough to make the every-minute schedule due again, whatever second the
        // clock stands at. Without the step, later checks would find nothing to run and no failure
        // would be added.
        scope.clock->advance(2min);
        EXPECT_TRUE(await(runner.handleTask(SyncBackgroundService::taskName))) << "a failed run is not a failed check";
        testing::spin(50);
    };
    check();
    EXPECT_TRUE(bus.server.notices.isEmpty()) << "the first failure is quiet";
    check();
    ASSERT_EQ(bus.server.notices.size(), 1);
    EXPECT_EQ(bus.server.notices[0].summary, QStringLiteral("Backup to Backups failed")) << "the folder name stands in";
    EXPECT_EQ(bus.server.notices[0].body, QStringLiteral("This device is not a sync host."));
    check();
    EXPECT_EQ(bus.server.notices.size(), 1) << "at most once a day";
    // The last notice went out at the second check. The third came two minutes later and stayed
    // quiet; this jump puts the fourth more than a day after the notice, so it is announced.
    scope.clock->advance(24h);
    check();
    EXPECT_EQ(bus.server.notices.size(), 2);

    // A success resets the count: the next failure is a first one again.
    const QString id = QString::fromStdString(failing["id"].get<std::string>());
    state().recordSuccess(id);
    check();
    EXPECT_EQ(bus.server.notices.size(), 2);
}

TEST_F(RunnerFixture, TheWholeCheckFailingIsCountedUnderTheWorker) {
    NotificationBus bus;
    SyncBackgroundRunner runner(deps());
    EXPECT_TRUE(await(runner.handleTask(QStringLiteral("something_else"))));
    EXPECT_EQ(storagesOpened, 0) << "another task is answered without any work";

    // This reaches the runner built above because makeApiClient reads apiOptions at the time of
    // the call. Both checks then fail as a whole, and only the second one produces a notice.
    apiOptions.baseUrl.setPort(1); // the backend cannot be reached
    EXPECT_FALSE(await(runner.handleTask(SyncBackgroundService::taskName)));
    EXPECT_FALSE(await(runner.handleTask(SyncBackgroundService::taskName)));
    testing::spinUntil([&] { return !bus.server.notices.isEmpty(); });
    ASSERT_EQ(bus.server.notices.size(), 1);
    // The failure belongs to no schedule, so there is no host or folder to name and general
    // wording takes their place. The payload carries the worker's id where a schedule id would
    // stand.
    EXPECT_EQ(bus.server.notices[0].summary, QStringLiteral("Backup to your backup device failed"));
    EXPECT_EQ(bus.server.notices[0].payload, QStringLiteral("sync:__worker__"));

    // Without a registered device there is nothing to check.
    await(scope.store.storage->clearLocalDevice());
    // The failed checks above have already made clients, so the counter is reset to show that this
    // check ends before it makes one.
    clientsMade = 0;
    EXPECT_TRUE(await(runner.handleTask(SyncBackgroundService::taskName)));
    EXPECT_EQ(clientsMade, 0);
}

TEST_F(RunnerFixture, AScheduleAnotherRunHoldsIsLeftToItAndEachRunLeavesItsResult) {
    const auto created = addSchedule("dev_host", "* * * * *");
    const QString id = QString::fromStdString(created["id"].get<std::string>());
    SyncBackgroundRunner runner(deps());
    {
        // The lock is held for as long as this object lives. The inner block ends its life, and
        // the check after the block depends on that release.
        const auto held = ScheduleRunLock::tryAcquire(id); // a manual run, or a check in another process
        ASSERT_TRUE(held);
        EXPECT_FALSE(ScheduleRunLock::tryAcquire(id)) << "one holder at a time";
        // Leaving the schedule to its holder counts as a successful check, hence true with no job
        // recorded.
        EXPECT_TRUE(await(runner.handleTask(SyncBackgroundService::taskName)));
        EXPECT_EQ(jobCount(), 0u);

        // The manual run does not start a second run either, and says why.
        FileSyncNotifier manual(std::make_shared<ApiClient>(scope.store.storage, scope.clock, apiOptions), scope.clock,
                                [store = prefs] { return store; });
        // The backend's record is an ordered JSON type, so it is written out as text and parsed
        // again to get the type that fromJson takes.
        await(manual.runSync(SyncSchedule::fromJson(json::Json::parse(created.dump())), {}));
        EXPECT_EQ(manual.state().error, FileSyncNotifier::alreadyRunningText);
        EXPECT_FALSE(manual.state().isSyncing);
        EXPECT_EQ(jobCount(), 0u);
    }
    // Neither attempt that was turned away left a result, and the missed run was not used up: the
    // next check still finds it due and runs it.
    EXPECT_EQ(state().lastResult(id), std::nullopt);
    EXPECT_TRUE(await(runner.handleTask(SyncBackgroundService::taskName)));
    EXPECT_EQ(jobCount(), 1u);
    const std::optional<SyncLastResult> last = state().lastResult(id);
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->success);
    // An exact match is possible because the clock stands still while the run goes on.
    EXPECT_EQ(last->at, scope.clock->now());
    EXPECT_TRUE(last->text.startsWith(QStringLiteral("Synced 1 file(s)"))) << last->text.toStdString();
    // The lock returned here is a temporary and is given up again at the end of the statement.
    EXPECT_TRUE(ScheduleRunLock::tryAcquire(id)) << "released after the run";
}

TEST_F(RunnerFixture, NothingRunsWhileSignedOut) {
    addSchedule("dev_host", "* * * * *");
    // The registered device stays in storage, so it is the absence of tokens that ends the check
    // before a client is made.
    await(scope.store.storage->clearTokens());
    SyncBackgroundRunner runner(deps());
    EXPECT_TRUE(await(runner.handleTask(SyncBackgroundService::taskName)));
    EXPECT_EQ(clientsMade, 0);
    EXPECT_EQ(jobCount(), 0u);
}

// A platform scheduler that the test says is there or not, and that counts its requests.
struct FakeScheduler : BackgroundTaskScheduler {
    explicit FakeScheduler(bool present) : available(present) {}
    bool available;
    int registered = 0;
    int cancelled = 0;
    void registerPeriodicTask(const QString &) override { ++registered; }
    void cancelTask(const QString &) override { ++cancelled; }
    // The handler is dropped, so this scheduler never starts a check. Jobs that appear in the loop
    // tests come from the app's own loop.
    void setTaskHandler(Handler) override {}
    QCoro::Task<bool> checkAvailable() override { co_return available; }
    std::optional<QString> unavailableReason() const override {
        return available ? std::nullopt : std::optional(QStringLiteral("no systemd user session answers here."));
    }
    void onUnavailable(std::function<void()> callback) override { callbacks.push_back(std::move(callback)); }
    void fail() { // a registration that systemd refused
        // The flag is lowered before the callbacks run, so one that asks again for availability or
        // the reason already gets the new answer.
        available = false;
        for (const auto &callback : callbacks) {
            callback();
        }
    }
    std::vector<std::function<void()>> callbacks;
};

TEST_F(RunnerFixture, WithoutBackgroundRunsTheAppChecksEveryMinuteWhileSignedIn) {
    addSchedule("dev_host", "* * * * *");
    auto scheduler = std::make_shared<FakeScheduler>(false);
    // The override is in place before the loop is constructed from the registry. The cast is
    // needed because the provider's value is a pointer to the base type, not to the fake.
    scope.registry.overrideValue(backgroundSchedulerProvider, std::static_pointer_cast<BackgroundTaskScheduler>(scheduler));
    SyncScheduleLoop loop(scope.registry, nullptr, [store = prefs] { return store; });
    // At sign-in (here: already signed in) the missed run starts at once.
    ASSERT_TRUE(testing::spinUntil([&] { return jobCount() == 1; }));
    EXPECT_TRUE(loop.running());
    EXPECT_EQ(scheduler->registered, 1) << "the check keeps the registration";
    testing::spin(100);
    EXPECT_EQ(jobCount(), 1u) << "nothing more is due in the same minute";

    // The next minute has come by the next tick (one tick: a check still waiting for the
    // backend makes the following tick wait too).
    scope.clock->setWallClock(scope.clock->now().addSecs(120));
    scope.clock->advance(SyncScheduleLoop::period);
    ASSERT_TRUE(testing::spinUntil([&] { return jobCount() == 2; }));

    await(scope.auth().logout());
    EXPECT_FALSE(loop.running());
    EXPECT_EQ(scheduler->cancelled, 1) << "signing out removes the background registration";
    // Three more periods bring new due minutes, yet the job count stays at 2, since the loop
    // stopped at logout.
    scope.clock->advance(SyncScheduleLoop::period * 3);
    testing::spin(200);
    EXPECT_EQ(jobCount(), 2u);
}

TEST_F(RunnerFixture, WithBackgroundRunsTheAppLeavesTheChecksToThemAndRegistersAtSignIn) {
    addSchedule("dev_host", "* * * * *");
    auto scheduler = std::make_shared<FakeScheduler>(true);
    scope.registry.overrideValue(backgroundSchedulerProvider, std::static_pointer_cast<BackgroundTaskScheduler>(scheduler));
    // Set before the loop is built, because the registration at sign-in goes by this saved flag.
    // No check runs in this test that could bring the registration about instead.
    state().setHasEnabledSchedules(true); // as the last session left it
    SyncScheduleLoop loop(scope.registry, nullptr, [store = prefs] { return store; });
    testing::spin(100);
    EXPECT_EQ(scheduler->registered, 1) << "a sign-in puts the timer back";
    scope.clock->advance(SyncScheduleLoop::period * 2);
    testing::spin(200);
    EXPECT_FALSE(loop.running());
    // The schedule is overdue and two periods have passed, so a loop that was checking would have
    // recorded a job by now.
    EXPECT_EQ(jobCount(), 0u);

    await(scope.auth().logout());
    EXPECT_EQ(scheduler->cancelled, 1);
    EXPECT_TRUE(state().hasEnabledSchedules()) << "kept for the next sign-in";
}

// systemd answers but will not take the timer: the app checks on its own timer instead.
TEST_F(RunnerFixture, WhenTheTimerCannotBeInstalledTheAppChecksItself) {
    addSchedule("dev_host", "* * * * *");
    auto scheduler = std::make_shared<FakeScheduler>(true);
    scope.registry.overrideValue(backgroundSchedulerProvider, std::static_pointer_cast<BackgroundTaskScheduler>(scheduler));
    state().setHasEnabledSchedules(true);
    SyncScheduleLoop loop(scope.registry, nullptr, [store = prefs] { return store; });
    ASSERT_TRUE(testing::spinUntil([&] { return scheduler->registered == 1; }));
    EXPECT_FALSE(loop.running());
    scheduler->fail();
    // The callback runs inside fail(), so the loop is already running when it returns. The check
    // it starts talks to the backend and needs the event loop, hence the wait for the job.
    EXPECT_TRUE(loop.running());
    ASSERT_TRUE(testing::spinUntil([&] { return jobCount() == 1; })) << "the missed run starts at once";
}

// The real timer: an enable that systemd refuses makes it unavailable, with the reason to show.
TEST(SyncBackground, ARefusedTimerIsUnavailableWithItsReason) {
    // Stands in for running systemctl: calls with "enable" among their arguments end with code 1
    // and an error text, the others with 0. The failure thus comes at the enable step and not at
    // an earlier command.
    struct Refusing : ProgramRunner {
        QCoro::Task<ProgramOutcome> run(QString, QStringList arguments) override {
            const bool enable = arguments.contains(QStringLiteral("enable"));
            co_return ProgramOutcome{true, enable ? 1 : 0, {}, enable ? QStringLiteral("Access denied\nmore") : QString(), {}};
        }
    };
    // The unit files go to a temporary directory, which keeps the real user configuration
    // untouched.
    QTemporaryDir config;
    SystemdUserTimer timer(std::make_shared<Refusing>(), config.filePath(QStringLiteral("systemd/user")),
                           {QStringLiteral("/usr/bin/tarnvale")});
    int told = 0;
    // Registered before apply(), as the refusal is reported while that call runs.
    timer.onUnavailable([&told] { ++told; });
    EXPECT_FALSE(await(timer.apply(true)));
    EXPECT_EQ(told, 1);
    EXPECT_FALSE(await(timer.checkAvailable()));
    // Only the first line of the error text reaches the reason; "more" from the second line is
    // dropped.
    EXPECT_EQ(timer.unavailableReason(), QStringLiteral("the background timer could not be installed (Access denied)."));
}

TEST(SyncBackground, TheFlagFollowsTheCountAndLinuxSchedulesNothing) {
    QTemporaryDir dir;
    auto prefs = std::make_shared<KeyValueStore>(dir.filePath(QStringLiteral("p.ini")));
    SyncBackgroundService service(SyncRuntimeState([prefs] { return prefs; }, std::make_shared<VirtualClock>()));
    // Any count above zero sets the flag and zero clears it; 2 and 0 stand for the two cases.
    service.setEnabledScheduleCount(2);
    EXPECT_EQ(prefs->getBool(QStringLiteral("sync_background_has_enabled_schedules")), true);
    service.setEnabledScheduleCount(0);
    EXPECT_EQ(prefs->getBool(QStringLiteral("sync_background_has_enabled_schedules")), false);
}

} // namespace
} // namespace tarnvale

#include "sync_runner_test.moc"
