#include "core/process/helper_launcher.h"

#include "core/errors.h"
#include "core/logging/categories.h"

#include <QDir>
#include <QFileInfo>

namespace tarnvale {

HelperLauncher::HelperLauncher(std::shared_ptr<ProgramRunner> runner, QString helperDirectory, Texts texts,
                               const QLoggingCategory &(*category)())
    : m_runner(std::move(runner)), m_helperDirectory(std::move(helperDirectory)), m_texts(std::move(texts)),
      m_category(category) {}

QString HelperLauncher::helperPath(const QString &fileName) const { return QDir(m_helperDirectory).filePath(fileName); }

QCoro::Task<bool> HelperLauncher::isRoot() {
    auto runner = m_runner;
    const QString program = QStringLiteral("id");
    const QStringList arguments{QStringLiteral("-u")};
    const ProgramOutcome outcome = co_await runner->run(program, arguments);
    co_return outcome.started && outcome.exitCode == 0 && outcome.standardOutput.trimmed() == QStringLiteral("0");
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
    if (m_helperDirectory.isEmpty() || !QFileInfo(helper).isFile()) {
        throw WireGuardUnavailableException(m_texts.helperMissing);
    }
    const QStringList helperArguments = QStringList{command} + arguments;
    QString program = helper;
    QStringList programArguments = helperArguments;
    if (!co_await isRoot()) {
        const QString pkexec = QStringLiteral("pkexec");
        const QString sudo = QStringLiteral("sudo");
        std::optional<QString> launcher = co_await findExecutable(pkexec);
        if (!launcher) {
            launcher = co_await findExecutable(sudo);
        }
        if (!launcher) {
            throw WireGuardUnavailableException(m_texts.noLauncher);
        }
        program = *launcher;
        programArguments = QStringList{helper} + helperArguments;
    }
    qCInfo(m_category) << "running helper" << command;
    qCDebug(lcHelperTraffic).noquote() << "helper run:" << program << programArguments.join(QLatin1Char(' '));
    auto runner = m_runner;
    ProgramOutcome outcome = co_await runner->run(program, programArguments);
    qCDebug(lcHelperTraffic).noquote() << "helper" << command << "started:" << outcome.started
                                       << "exit:" << outcome.exitCode << "stdout:" << outcome.standardOutput.trimmed()
                                       << "stderr:" << outcome.standardError.trimmed() << outcome.error;
    if (outcome.started && outcome.exitCode == 0) {
        co_return outcome;
    }
    QString message = outcome.standardError.trimmed();
    if (message.isEmpty()) {
        message = outcome.standardOutput.trimmed();
    }
    if (const qsizetype lastBreak = message.lastIndexOf(u'\n');
        m_texts.lastLineOnly && lastBreak >= 0 && outcome.started && outcome.exitCode == 1) {
        message = message.mid(lastBreak + 1).trimmed();
    }
    throw WireGuardUnavailableException(message.isEmpty() ? m_texts.failed : message);
}

} // namespace tarnvale
