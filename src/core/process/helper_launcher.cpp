/*
 * Runs the root helper and turns its outcome into a result or an exception. A run first settles
 * which helper file to use, then whether a launcher is needed, and then waits its turn in a queue
 * shared by all launcher objects. The answers about root and the launcher's path are kept in the
 * object for later runs. A failed run is sorted into a declined prompt or an error with the best
 * text available.
 */
#include "core/process/helper_launcher.h"

#include "core/async/serial_queue.h"
#include "core/errors.h"
#include "core/logging/categories.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace tarnvale {

namespace {

// The app runs one privileged helper at a time, whoever asks (the client tunnel, the node):
// two runs at once would race on the kernel and could raise two admin prompts.
SerialQueue &privilegedRuns() {
    // A function-local static, so every HelperLauncher in the process shares this one queue.
    static SerialQueue queue;
    return queue;
}

const QString declined = QStringLiteral("The administrator prompt was cancelled or refused, so nothing was changed.");

// The helper logs to standard error with a time stamp on each line and writes its error last;
// the error may span lines (a program's own output in it).
QString errorAfterLog(const QString &text) {
    static const QRegularExpression logLine(QStringLiteral(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*$)"),
                                            QRegularExpression::MultilineOption);
    // Finds the end of the last time-stamped line and keeps what follows: two log lines and then
    // "bad key" give "bad key". Text without such a line is returned whole, and a log line at the
    // very end leaves an empty result, for which run() uses its general failure text.
    qsizetype end = -1;
    for (auto it = logLine.globalMatch(text); it.hasNext();) {
        end = it.next().capturedEnd();
    }
    return end < 0 ? text : text.mid(end).trimmed();
}

} // namespace

HelperLauncher::HelperLauncher(std::shared_ptr<ProgramRunner> runner, QString helperDirectory, Texts texts,
                               const QLoggingCategory &(*category)())
    : m_runner(std::move(runner)), m_helperDirectory(std::move(helperDirectory)), m_texts(std::move(texts)),
      m_category(category) {}

QString HelperLauncher::helperPath(const QString &fileName) const { return QDir(m_helperDirectory).filePath(fileName); }

QCoro::Task<bool> HelperLauncher::isRoot() {
    if (m_runsAsRoot) {
        co_return *m_runsAsRoot;
    }
    auto runner = m_runner;
    const QString program = QStringLiteral("id");
    const QStringList arguments{QStringLiteral("-u")};
    const ProgramOutcome outcome = co_await runner->run(program, arguments);
    // A failed check counts as not root but is not remembered, so the next run asks again.
    if (!outcome.started || outcome.exitCode != 0) {
        co_return false;
    }
    m_runsAsRoot = outcome.standardOutput.trimmed() == QStringLiteral("0");
    co_return *m_runsAsRoot;
}

QCoro::Task<std::optional<QString>> HelperLauncher::findExecutable(QString name) {
    auto runner = m_runner;
    const QString program = QStringLiteral("which");
    const QStringList arguments{name};
    const ProgramOutcome outcome = co_await runner->run(program, arguments);
    const QString path = outcome.standardOutput.trimmed();
    if (!outcome.started || outcome.exitCode != 0 || path.isEmpty()) {
        co_return std::nullopt;
    }
    co_return path;
}

QCoro::Task<ProgramOutcome> HelperLauncher::run(QString command, QStringList arguments, QString fileName) {
    QString helper = helperPath(fileName);
    if (fileName != helperFileName && !QFileInfo(helper).isFile()) {
        helper = helperPath(helperFileName); // a build without the second name
    }
    // An empty directory would resolve the helper's name against the current directory, so it is
    // refused before anything is started.
    if (m_helperDirectory.isEmpty() || !QFileInfo(helper).isFile()) {
        throw WireGuardUnavailableException(m_texts.helperMissing);
    }
    const QStringList helperArguments = QStringList{command} + arguments;
    QString program = helper;
    QStringList programArguments = helperArguments;
    if (!co_await isRoot()) {
        std::optional<QString> launcher = m_launcherPath;
        if (!launcher) {
            const QString pkexec = QStringLiteral("pkexec");
            const QString sudo = QStringLiteral("sudo");
            // pkexec is preferred and sudo looked up only when it is not found. If both are absent
            // nothing is remembered, so one installed later is found by the next run.
            launcher = co_await findExecutable(pkexec);
            if (!launcher) {
                launcher = co_await findExecutable(sudo);
            }
        }
        if (!launcher) {
            throw WireGuardUnavailableException(m_texts.noLauncher);
        }
        m_launcherPath = launcher;
        program = *launcher;
        // The helper becomes the launcher's first argument, giving "pkexec <helper> <command>
        // <arguments>".
        programArguments = QStringList{helper} + helperArguments;
    }
    qCInfo(m_category) << "running helper" << command;
    qCDebug(lcHelperTraffic).noquote() << "helper run:" << program << programArguments.join(QLatin1Char(' '));
    auto runner = m_runner;
    // Only wraps the call, so the program starts when the queue invokes it. The captures are
    // copies, so it does not depend on this object's members.
    std::function<QCoro::Task<ProgramOutcome>()> once = [runner, program, programArguments]() {
        return runner->run(program, programArguments);
    };
    ProgramOutcome outcome = co_await privilegedRuns().run<ProgramOutcome>(once);
    qCDebug(lcHelperTraffic).noquote() << "helper" << command << "started:" << outcome.started
                                       << "exit:" << outcome.exitCode << "stdout:" << outcome.standardOutput.trimmed()
                                       << "stderr:" << outcome.standardError.trimmed() << outcome.error;
    if (outcome.started && outcome.exitCode == 0) {
        co_return outcome;
    }
    // pkexec: 126 when the prompt was dismissed, 127 when authorization was refused; sudo
    // without a terminal or a cached password fails with its own "sudo:" line.
    const QString launcherName = QFileInfo(program).fileName();
    // Exit code 1 from sudo may also be the helper's own, so the "sudo:" prefix has to tell them
    // apart.
    if (outcome.started && ((launcherName == QStringLiteral("pkexec") && (outcome.exitCode == 126 || outcome.exitCode == 127)) ||
                            (launcherName == QStringLiteral("sudo") && outcome.exitCode == 1 &&
                             outcome.standardError.trimmed().startsWith(QStringLiteral("sudo:"))))) {
        qCInfo(m_category) << "admin prompt for" << command << "cancelled or refused";
        throw AuthorizationDeclined(declined);
    }
    // Standard error is preferred, then standard output. A program that could not be started
    // normally leaves both empty, and the caller gets the general failure text.
    QString message = outcome.standardError.trimmed();
    if (message.isEmpty()) {
        message = outcome.standardOutput.trimmed();
    }
    // Other exit codes keep the whole text, log lines included.
    if (m_texts.lastLineOnly && outcome.started && outcome.exitCode == 1) {
        message = errorAfterLog(message);
    }
    throw WireGuardUnavailableException(message.isEmpty() ? m_texts.failed : message);
}

} // namespace tarnvale
