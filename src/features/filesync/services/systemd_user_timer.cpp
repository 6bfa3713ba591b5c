/*
 * Keeps a systemd user timer in step with whether periodic sync checks are wanted. apply stores
 * the wish and runs installUnits or removeUnits, one change at a time, repeating until the wish
 * has stopped changing. Installing probes systemd, writes both units, then reloads and enables as
 * needed; a failure after the probe goes to giveUp, which marks the timer unavailable and tells
 * the registered callbacks. The wish, flags and results live in one Shared block that the
 * coroutines hold jointly with the object.
 */
#include "features/filesync/services/systemd_user_timer.h"

#include "core/async/detached.h"
#include "core/logging/categories.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <algorithm>
#include <vector>

namespace tarnvale {

// Coroutines take this by shared pointer, so a detached change can finish after the
// SystemdUserTimer itself is gone.
struct SystemdUserTimer::Shared {
    std::shared_ptr<ProgramRunner> runner;
    QString unitDirectory;
    QStringList command;
    // Empty until the first probe, then kept: once false, later installs stop at the probe without
    // calling systemctl again.
    std::optional<bool> available;
    std::optional<QString> reason;
    // The latest wish, which apply compares with the one it has just carried out.
    bool wanted = false;
    bool enabled = false; // this process enabled the timer over the units as they are
    bool busy = false;
    std::vector<std::function<void()>> unavailableCallbacks;
};

namespace {

const QString systemctlProgram = QStringLiteral("systemctl");

// Logs a failure but still returns it, leaving the caller to decide whether it matters.
// `arguments` is taken by value so that it lives across the await.
QCoro::Task<ProgramOutcome> runSystemctl(std::shared_ptr<SystemdUserTimer::Shared> shared, QStringList arguments) {
    arguments.prepend(QStringLiteral("--user"));
    ProgramOutcome outcome = co_await shared->runner->run(systemctlProgram, arguments);
    if (!outcome.started || outcome.exitCode != 0) {
        qCWarning(lcFileSync) << "systemctl" << arguments << "failed:"
                              << (outcome.started ? outcome.standardError.trimmed() : outcome.error);
    }
    co_return outcome;
}

bool systemctlSucceeded(const ProgramOutcome &outcome) { return outcome.started && outcome.exitCode == 0; }

// One word of an Exec line: quoted, with the characters systemd would expand escaped.
QString execWord(const QString &word) {
    // The quotes keep spaces inside one word, and % and $ are doubled: 5% of $x becomes "5%% of
    // $$x".
    QString escaped;
    for (const QChar c : word) {
        if (c == u'\\' || c == u'"') {
            escaped += u'\\';
        } else if (c == u'%') {
            escaped += u'%';
        } else if (c == u'$') {
            escaped += u'$';
        }
        escaped += c;
    }
    return u'"' + escaped + u'"';
}

// Writes `text` unless the file holds it already; whether it changed, nullopt on a failure.
std::optional<bool> writeUnit(const QString &path, const QString &text) {
    const QByteArray bytes = text.toUtf8();
    QFile current(path);
    // Comparing first lets installUnits skip the reload for unchanged units. A file that is
    // missing or cannot be opened counts as different and is written.
    if (current.open(QIODevice::ReadOnly) && current.readAll() == bytes) {
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        qCWarning(lcFileSync) << "cannot write" << path << ":" << file.errorString();
        return std::nullopt;
    }
    return true;
}

QCoro::Task<bool> probeSystemd(std::shared_ptr<SystemdUserTimer::Shared> shared) {
    if (shared->available) {
        co_return *shared->available;
    }
    // Reading a property changes nothing but needs the user manager to answer, so a systemctl that
    // starts and then fails is told apart below from one that could not start.
    const QStringList arguments{QStringLiteral("show"), QStringLiteral("--property=Version")};
    const ProgramOutcome outcome = co_await runSystemctl(shared, arguments);
    shared->available = systemctlSucceeded(outcome);
    if (!outcome.started) {
        shared->reason = QStringLiteral("systemctl is not installed here.");
    } else if (outcome.exitCode != 0) {
        shared->reason = QStringLiteral("no systemd user session answers here.");
    }
    co_return *shared->available;
}

// systemd answers but the timer cannot be installed: the app checks on its own timer instead,
// and the screen says why.
void giveUp(const std::shared_ptr<SystemdUserTimer::Shared> &shared, const QString &why) {
    // An empty optional does not equal false, so a timer not yet probed goes on; one already given
    // up returns here, and the callbacks do not run twice.
    if (shared->available == false) {
        return;
    }
    shared->available = false;
    shared->reason = QStringLiteral("the background timer could not be installed (") + why + QStringLiteral(").");
    // Runs over a copy, as a callback that calls onUnavailable would grow the vector and
    // invalidate the loop. The state and reason are set before, so callbacks can read them.
    const auto callbacks = shared->unavailableCallbacks;
    for (const auto &callback : callbacks) {
        callback();
    }
}

// Only the first line is kept, since giveUp puts it in brackets inside a one-sentence reason.
QString failureText(const ProgramOutcome &outcome) {
    const QString text = outcome.started ? outcome.standardError.trimmed() : outcome.error;
    return text.isEmpty() ? QStringLiteral("systemctl failed") : text.section(u'\n', 0, 0);
}

QCoro::Task<bool> installUnits(std::shared_ptr<SystemdUserTimer::Shared> shared) {
    const bool available = co_await probeSystemd(shared);
    if (!available) {
        co_return false;
    }
    // A line break inside a word would end the ExecStart line early, and execWord does not escape
    // control characters, so such a command is refused before anything is written.
    for (const QString &word : shared->command) {
        if (word.isEmpty() || std::any_of(word.begin(), word.end(), [](QChar c) { return c.category() == QChar::Other_Control; })) {
            qCWarning(lcFileSync) << "the background check's command cannot go into a unit:" << shared->command;
            giveUp(shared, QStringLiteral("its command line cannot go into a unit file"));
            co_return false;
        }
    }
    if (!QDir().mkpath(shared->unitDirectory)) {
        qCWarning(lcFileSync) << "cannot make" << shared->unitDirectory;
        giveUp(shared, shared->unitDirectory + QStringLiteral(" cannot be made"));
        co_return false;
    }
    const QDir dir(shared->unitDirectory);
    const std::optional<bool> service =
        writeUnit(dir.filePath(SystemdUserTimer::serviceUnit), SystemdUserTimer::serviceText(shared->command));
    const std::optional<bool> timer = writeUnit(dir.filePath(SystemdUserTimer::timerUnit), SystemdUserTimer::timerText());
    // An empty optional means the write failed; the value inside, tested below, says whether the
    // file changed.
    if (!service || !timer) {
        giveUp(shared, QStringLiteral("its units cannot be written to ") + shared->unitDirectory);
        co_return false;
    }
    if (!*service && !*timer && shared->enabled) {
        co_return true;
    }
    if (*service || *timer) {
        // systemd goes on using the units it has loaded until told to read the files again, so
        // this comes before the enable.
        const QStringList reload{QStringLiteral("daemon-reload")};
        const ProgramOutcome reloaded = co_await runSystemctl(shared, reload);
        if (!systemctlSucceeded(reloaded)) {
            giveUp(shared, failureText(reloaded));
            co_return false;
        }
    } else {
        // The same units, maybe enabled by another process: a query costs the user manager
        // nothing, an enable reloads it (and the check runs every minute).
        const QStringList query{QStringLiteral("show"), SystemdUserTimer::timerUnit, QStringLiteral("--property=UnitFileState"),
                                QStringLiteral("--property=ActiveState")};
        const ProgramOutcome state = co_await runSystemctl(shared, query);
        const QStringList lines = state.standardOutput.split(u'\n', Qt::SkipEmptyParts);
        // Both are needed: enabled alone does not mean the timer is running now, and active alone
        // does not mean it will start with the next session.
        if (systemctlSucceeded(state) && lines.contains(QStringLiteral("UnitFileState=enabled")) &&
            lines.contains(QStringLiteral("ActiveState=active"))) {
            shared->enabled = true;
            co_return true;
        }
    }
    const QStringList enable{QStringLiteral("enable"), QStringLiteral("--now"), SystemdUserTimer::timerUnit};
    const ProgramOutcome enabled = co_await runSystemctl(shared, enable);
    shared->enabled = systemctlSucceeded(enabled);
    if (!shared->enabled) {
        giveUp(shared, failureText(enabled));
    }
    co_return shared->enabled;
}

QCoro::Task<bool> removeUnits(std::shared_ptr<SystemdUserTimer::Shared> shared) {
    const QDir dir(shared->unitDirectory);
    const QString service = dir.filePath(SystemdUserTimer::serviceUnit);
    const QString timer = dir.filePath(SystemdUserTimer::timerUnit);
    // Cleared before the first await, so a later install cannot take its shortcut on a timer that
    // was removed.
    shared->enabled = false;
    if (!QFile::exists(service) && !QFile::exists(timer)) {
        co_return true;
    }
    // A timer already gone or a systemd that does not answer still leaves no units behind.
    const QStringList disable{QStringLiteral("disable"), QStringLiteral("--now"), SystemdUserTimer::timerUnit};
    co_await runSystemctl(shared, disable);
    bool removed = true;
    // A file already missing is no failure; one that stays behind makes the result false, but the
    // other is still tried.
    for (const QString &path : {timer, service}) {
        if (QFile::exists(path) && !QFile::remove(path)) {
            qCWarning(lcFileSync) << "cannot remove" << path;
            removed = false;
        }
    }
    const QStringList reload{QStringLiteral("daemon-reload")};
    const ProgramOutcome reloaded = co_await runSystemctl(shared, reload);
    // A failed reload is forgiven only when systemd is known to be unavailable; a state not yet
    // probed does not count.
    co_return removed && (systemctlSucceeded(reloaded) || shared->available == false);
}

} // namespace

SystemdUserTimer::SystemdUserTimer(std::shared_ptr<ProgramRunner> runner, QString unitDirectory, QStringList command)
    : m_shared(std::make_shared<Shared>()) {
    m_shared->runner = std::move(runner);
    m_shared->unitDirectory = std::move(unitDirectory);
    m_shared->command = std::move(command);
}

QString SystemdUserTimer::defaultUnitDirectory() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // The XDG rules have a relative path ignored, the same as an unset one.
    if (config.isEmpty() || !QDir::isAbsolutePath(config)) {
        config = QDir::homePath() + QStringLiteral("/.config");
    }
    return config + QStringLiteral("/systemd/user");
}

// installUnits compares this text with the file byte for byte, so a change to the template
// rewrites the unit on the next install. The words /opt/a b and --run give ExecStart="/opt/a b"
// "--run".
QString SystemdUserTimer::serviceText(const QStringList &command) {
    QStringList words;
    for (const QString &word : command) {
        words.append(execWord(word));
    }
    return QStringLiteral("# Written by the Tarnvale app while a file sync schedule is enabled; removed with the last one.\n"
                          "[Unit]\n"
                          "Description=Tarnvale: run the file sync schedules that are due\n"
                          "\n"
                          "[Service]\n"
                          "Type=oneshot\n"
                          "ExecStart=%1\n")
        .arg(words.join(u' '));
}

// With no Unit= line, the timer starts the service of the same base name, so the two unit names
// must match apart from their suffix.
QString SystemdUserTimer::timerText() {
    // Every minute; Persistent starts one check at once for the minutes a sleep or a switched
    // off machine missed.
    return QStringLiteral("# Written by the Tarnvale app while a file sync schedule is enabled; removed with the last one.\n"
                          "[Unit]\n"
                          "Description=Tarnvale: check the file sync schedules every minute\n"
                          "\n"
                          "[Timer]\n"
                          "OnCalendar=*-*-* *:*:00\n"
                          "AccuracySec=5s\n"
                          "Persistent=true\n"
                          "\n"
                          "[Install]\n"
                          "WantedBy=timers.target\n");
}

// The argument is ignored because there is one timer. The call does not hand apply's result back
// to the caller.
void SystemdUserTimer::registerPeriodicTask(const QString &) { runDetached(apply(true), lcFileSync(), "timer registration"); }

void SystemdUserTimer::cancelTask(const QString &) { runDetached(apply(false), lcFileSync(), "timer removal"); }

QCoro::Task<bool> SystemdUserTimer::checkAvailable() { co_return co_await probeSystemd(m_shared); }

// Empty while nothing has failed, which includes the time before the first probe.
std::optional<QString> SystemdUserTimer::unavailableReason() const { return m_shared->reason; }

bool SystemdUserTimer::busy() const { return m_shared->busy; }

// Register before the first install: a callback added after giveUp has run is not called for it.
void SystemdUserTimer::onUnavailable(std::function<void()> callback) {
    m_shared->unavailableCallbacks.push_back(std::move(callback));
}

QCoro::Task<bool> SystemdUserTimer::apply(bool wanted) {
    const auto shared = m_shared;
    shared->wanted = wanted;
    // True here means handed over, not done.
    if (shared->busy) {
        co_return true; // the change under way picks up the new wish
    }
    shared->busy = true;
    bool done = true;
    for (;;) {
        // If apply(false) arrives while an install awaits, `wanted` no longer equals `target` and
        // the loop goes on to remove the units. `done` then reports only the last pass.
        const bool target = shared->wanted;
        if (target) {
            done = co_await installUnits(shared);
        } else {
            done = co_await removeUnits(shared);
        }
        if (shared->wanted == target) {
            break;
        }
    }
    // No await lies between the last look at `wanted` and this line, so no other coroutine on the
    // thread can leave a wish unseen.
    shared->busy = false;
    co_return done;
}

} // namespace tarnvale
