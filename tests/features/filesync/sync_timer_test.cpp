// The systemd user timer of the schedule check: the units it writes and removes, and the
// systemctl runs it makes, against a unit directory of the test's and a recording systemctl.
#include "features/filesync/services/systemd_user_timer.h"
#include "support/task_probe.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <deque>

namespace tarnvale {
namespace {

using testing::await;

// Answers every systemctl run with exit 0 unless told otherwise; a run can be held until the
// test lets it go, to see what happens while a change is under way.
struct FakeSystemctl : ProgramRunner {
    // Each entry is the program followed by its arguments, recorded before the run is answered, so
    // a held run is already in the list. The tests compare whole lists, which checks order and
    // number alike.
    std::vector<QStringList> runs;
    ProgramOutcome answer; // for every run
    // Works once: the run that takes the hold clears it, and later runs pass. A query for the
    // timer's state returns earlier and leaves it set.
    bool holdNext = false;
    // One flag for each held run, shared with its coroutine; setting it to true lets the run go.
    // Entries stay after their release.
    std::deque<std::shared_ptr<bool>> held;

    QString timerState; // what `show` answers for the timer's state

    // The parameters are taken by value because the coroutine can be suspended: its frame then
    // holds its own copies, whatever becomes of the caller's.
    QCoro::Task<ProgramOutcome> run(QString program, QStringList arguments) override {
        runs.push_back(QStringList{program} + arguments);
        // Compares whole arguments, so the probe, which is also a `show` but asks for Version,
        // falls through to the plain answer.
        if (arguments.contains(QStringLiteral("--property=UnitFileState"))) {
            ProgramOutcome shown = answer;
            shown.standardOutput = timerState;
            co_return shown;
        }
        if (holdNext) {
            holdNext = false;
            auto released = std::make_shared<bool>(false);
            held.push_back(released);
            // Sleeps on the event loop between looks at the flag instead of blocking, so the
            // test's own code can go on and set it.
            while (!*released) {
                co_await QCoro::sleepFor(std::chrono::milliseconds(5));
            }
        }
        co_return answer;
    }
};

// The command lines expected in the tests, compared argument by argument. The probe shows up once
// for each scheduler object that has to ask whether systemd answers.
const QStringList probe{"systemctl", "--user", "show", "--property=Version"};
const QStringList reload{"systemctl", "--user", "daemon-reload"};
const QStringList enable{"systemctl", "--user", "enable", "--now", "tarnvale-sync.timer"};
const QStringList disable{"systemctl", "--user", "disable", "--now", "tarnvale-sync.timer"};
const QStringList state{"systemctl", "--user", "show", "tarnvale-sync.timer", "--property=UnitFileState",
                        "--property=ActiveState"};

// unitDir is built from config, so config has to be declared first. The path is only named here,
// not created, which lets a test check that nothing made it. Googletest builds a new fixture for
// each test, hence a fresh directory and recorder.
struct TimerFixture : ::testing::Test {
    QTemporaryDir config;
    QString unitDir = config.filePath(QStringLiteral("systemd/user"));
    std::shared_ptr<FakeSystemctl> systemctl = std::make_shared<FakeSystemctl>();
    // The space in the path is there to show that the arguments are quoted in the unit.
    QStringList command{QStringLiteral("/opt/My Apps/tarnvale"), QStringLiteral("--run-due-schedules")};

    // Each call gives a scheduler that remembers nothing but shares the directory and the
    // recorder, which is how the tests stand in for another process.
    SystemdUserTimer timer() { return SystemdUserTimer(systemctl, unitDir, command); }
    // A missing file reads as an empty string, so a non-empty result proves that the unit exists
    // and has text.
    QString unit(const QString &name) {
        QFile file(QDir(unitDir).filePath(name));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
};

TEST_F(TimerFixture, RegisteringWritesBothUnitsAndEnablesTheTimerOnce) {
    SystemdUserTimer scheduler = timer();
    EXPECT_TRUE(await(scheduler.apply(true)));
    // The order counts: the probe comes before anything is written, and systemd has to reload its
    // units before it can enable a new one.
    EXPECT_EQ(systemctl->runs, (std::vector<QStringList>{probe, reload, enable}));
    const QString service = unit(SystemdUserTimer::serviceUnit);
    // The newlines on both sides make this match a whole line, not a part of a longer one.
    EXPECT_TRUE(service.contains(QStringLiteral("\nType=oneshot\n"))) << service.toStdString();
    EXPECT_TRUE(service.contains(QStringLiteral("\nExecStart=\"/opt/My Apps/tarnvale\" \"--run-due-schedules\"\n"))) << service.toStdString();
    const QString timerUnit = unit(SystemdUserTimer::timerUnit);
    EXPECT_TRUE(timerUnit.contains(QStringLiteral("\nOnCalendar=*-*-* *:*:00\n"))) << timerUnit.toStdString();
    EXPECT_TRUE(timerUnit.contains(QStringLiteral("\nPersistent=true\n"))) << timerUnit.toStdString();
    EXPECT_TRUE(timerUnit.contains(QStringLiteral("\nWantedBy=timers.target\n"))) << timerUnit.toStdString();

    // Every schedule refresh registers again: nothing more runs.
    EXPECT_TRUE(await(scheduler.apply(true)));
    // The list was not cleared, so still three runs means that the second call did not even probe.
    EXPECT_EQ(systemctl->runs.size(), 3u);

    // The check in another process removed them (no enabled schedule left then): the next
    // registration writes them again.
    QFile::remove(QDir(unitDir).filePath(SystemdUserTimer::serviceUnit));
    QFile::remove(QDir(unitDir).filePath(SystemdUserTimer::timerUnit));
    systemctl->runs.clear();
    EXPECT_TRUE(await(scheduler.apply(true)));
    // No probe here: this object already had its answer from the first registration. The missing
    // files alone bring back the reload and the enable.
    EXPECT_EQ(systemctl->runs, (std::vector<QStringList>{reload, enable}));
    EXPECT_FALSE(unit(SystemdUserTimer::timerUnit).isEmpty());

    // Another process (the check itself, every minute) finds the same units: it asks their state
    // and enables the timer only when it is not enabled and running (an enable reloads the user
    // manager).
    struct Case {
        const char *state;
        bool enables;
    };
    // Enabled but inactive still needs the enable, since its --now is what starts the timer. Empty
    // output counts as not enabled.
    const Case cases[] = {{"UnitFileState=enabled\nActiveState=active\n", false},
                          {"UnitFileState=disabled\nActiveState=inactive\n", true},
                          {"UnitFileState=enabled\nActiveState=inactive\n", true},
                          {"", true}};
    for (const Case &c : cases) {
        systemctl->runs.clear();
        systemctl->timerState = QString::fromLatin1(c.state);
        // A new object for each case, so the probe runs again, while the units written above are
        // still on disk.
        SystemdUserTimer second = timer();
        EXPECT_TRUE(await(second.apply(true))) << c.state;
        // Neither list has a reload, because the files found already hold the wanted text.
        EXPECT_EQ(systemctl->runs, c.enables ? (std::vector<QStringList>{probe, state, enable})
                                             : (std::vector<QStringList>{probe, state}))
            << c.state;
    }
}

TEST_F(TimerFixture, CancellingDisablesAndRemovesTheUnitsAndIsQuietWithoutThem) {
    SystemdUserTimer scheduler = timer();
    EXPECT_TRUE(await(scheduler.apply(false)));
    EXPECT_TRUE(systemctl->runs.empty()) << "no units, nothing to ask systemd";

    await(scheduler.apply(true));
    systemctl->runs.clear();
    EXPECT_TRUE(await(scheduler.apply(false)));
    // The disable comes first, while the unit files it refers to still exist; the reload after the
    // removal makes systemd drop them. The probe was answered during the registration and is not
    // repeated.
    EXPECT_EQ(systemctl->runs, (std::vector<QStringList>{disable, reload}));
    EXPECT_FALSE(QFile::exists(QDir(unitDir).filePath(SystemdUserTimer::serviceUnit)));
    EXPECT_FALSE(QFile::exists(QDir(unitDir).filePath(SystemdUserTimer::timerUnit)));
}

TEST_F(TimerFixture, CharactersSystemdWouldExpandAreEscapedAndControlCharactersRefused) {
    // The section is everything after `ExecStart=`, so this also fixes that line as the last of
    // the service. Quote and backslash get a backslash, while % and $ are doubled: %i becomes %%i
    // and $HOME becomes $$HOME.
    EXPECT_EQ(SystemdUserTimer::serviceText({QStringLiteral("/a\"b\\c"), QStringLiteral("--dev-api-url=https://h/%i$HOME")})
                  .section(QStringLiteral("ExecStart="), 1),
              QStringLiteral("\"/a\\\"b\\\\c\" \"--dev-api-url=https://h/%%i$$HOME\"\n"));

    // Written as it is, the newline would end the ExecStart line and turn the rest into a
    // directive of its own.
    command = {QStringLiteral("/usr/bin/tarnvale"), QStringLiteral("--dev-api-url=https://h\nExecStartPre=/bin/evil")};
    SystemdUserTimer scheduler = timer();
    EXPECT_FALSE(await(scheduler.apply(true)));
    EXPECT_FALSE(QFile::exists(QDir(unitDir).filePath(SystemdUserTimer::serviceUnit)));
    // The probe has run by the time the command is refused; with no file written there is nothing
    // to reload or enable.
    EXPECT_EQ(systemctl->runs, (std::vector<QStringList>{probe}));
}

TEST_F(TimerFixture, WithoutAUserSystemdNothingIsWrittenAndTheReasonIsKnown) {
    struct Case {
        const char *name;
        ProgramOutcome answer;
        QString reason;
    };
    const Case cases[] = {
        {"no user instance", ProgramOutcome{true, 1, {}, QStringLiteral("Failed to connect to bus"), {}},
         QStringLiteral("no systemd user session answers here.")},
        {"no systemctl", ProgramOutcome{false, 0, {}, {}, QStringLiteral("No such file")},
         QStringLiteral("systemctl is not installed here.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        systemctl->runs.clear();
        systemctl->answer = c.answer;
        SystemdUserTimer scheduler = timer();
        EXPECT_EQ(scheduler.unavailableReason(), std::nullopt) << "not known before it is asked";
        EXPECT_FALSE(await(scheduler.apply(true)));
        // Answered from the failed probe of apply, as the single run checked below shows.
        EXPECT_FALSE(await(scheduler.checkAvailable()));
        EXPECT_EQ(scheduler.unavailableReason(), c.reason);
        EXPECT_EQ(systemctl->runs, (std::vector<QStringList>{probe})) << "asked once";
        EXPECT_FALSE(QDir(unitDir).exists());
    }
}

TEST_F(TimerFixture, AChangeDuringAnotherEndsAtTheLastWish) {
    SystemdUserTimer scheduler = timer();
    systemctl->holdNext = true; // the probe of the registration
    // Goes as far as the held probe and stays unfinished there, so the next calls meet a change
    // under way. The hold has to be set before this, as the probe is the first run.
    testing::TaskProbe<bool> registering(scheduler.apply(true));
    ASSERT_TRUE(testing::spinUntil([&] { return systemctl->held.size() == 1; }));
    EXPECT_TRUE(scheduler.busy());
    // Returns while the probe is still held, so it only leaves its wish and does not wait for the
    // outcome.
    EXPECT_TRUE(await(scheduler.apply(false))) << "left to the change under way";
    *systemctl->held.front() = true;
    ASSERT_TRUE(registering.wait());
    EXPECT_FALSE(scheduler.busy());
    EXPECT_FALSE(QFile::exists(QDir(unitDir).filePath(SystemdUserTimer::timerUnit)));
    // The registration is carried through to its enable, and only then is the later wish met with
    // a disable and a reload, without a second probe.
    EXPECT_EQ(systemctl->runs, (std::vector<QStringList>{probe, reload, enable, disable, reload}));
}

TEST(SystemdUserTimer, UnitsGoToTheUsersConfigDirectory) {
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", "/tmp/cfg");
    EXPECT_EQ(SystemdUserTimer::defaultUnitDirectory(), QStringLiteral("/tmp/cfg/systemd/user"));
    qunsetenv("XDG_CONFIG_HOME");
    // The same process gets a different answer now, so the variable is read on each call and not
    // remembered.
    EXPECT_EQ(SystemdUserTimer::defaultUnitDirectory(), QDir::homePath() + QStringLiteral("/.config/systemd/user"));
    qputenv("XDG_CONFIG_HOME", saved);
}

} // namespace
} // namespace tarnvale
