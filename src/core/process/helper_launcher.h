#pragma once

#include "core/process/program_runner.h"

#include <QLoggingCategory>

#include <memory>
#include <optional>

namespace tarnvale {

// The privileged helper's file name, beside the app's own executable.
inline const QString helperFileName = QStringLiteral("tarnvale_linux_helper");
// The same helper under a second name; polkit lets an active session run its client-status
// and client-down without a password.
inline const QString clientHelperFileName = QStringLiteral("tarnvale_linux_helper_client");

// Starts the root helper: directly when the app runs as root, else through pkexec (one admin
// prompt, which polkit keeps for a few minutes) or sudo.
class HelperLauncher {
public:
    struct Texts {
        QString helperMissing;
        QString noLauncher;
        QString failed;
        // The helper writes its log to standard error and its error after it: the error alone
        // is the message, else the whole text.
        bool lastLineOnly = false;
    };

    HelperLauncher(std::shared_ptr<ProgramRunner> runner, QString helperDirectory, Texts texts,
                   const QLoggingCategory &(*category)());

    [[nodiscard]] QString helperPath(const QString &fileName = helperFileName) const;

    // Runs `command` with `arguments` through the helper file `fileName` and returns its
    // outcome; raises WireGuardUnavailableException with the helper's own error text when it
    // could not run or failed, AuthorizationDeclined when the admin prompt was cancelled or
    // refused. Privileged runs of the whole app happen one at a time.
    QCoro::Task<ProgramOutcome> run(QString command, QStringList arguments, QString fileName = helperFileName);

private:
    QCoro::Task<bool> isRoot();
    QCoro::Task<std::optional<QString>> findExecutable(QString name);

    std::shared_ptr<ProgramRunner> m_runner;
    QString m_helperDirectory;
    Texts m_texts;
    const QLoggingCategory &(*m_category)();
    // Neither changes while the app runs: asked once, not on every status poll.
    std::optional<bool> m_runsAsRoot;
    std::optional<QString> m_launcherPath;
};

} // namespace tarnvale
