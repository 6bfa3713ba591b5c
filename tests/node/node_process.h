/*
 * Runs the node program as a child process against a test backend and returns its exit code and
 * output. `run` waits for a command that ends by itself, while a test that needs a long-lived node
 * starts its own process with the same `arguments`.
 */
#pragma once

#include "support/backend_fixture.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace tarnvale::testing {

// What one run of `tarnvale-node` did.
struct NodeRun {
    // Stays -1 when the program timed out or crashed, so a check for 0 fails in both cases.
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the real `tarnvale-node` against `server` with its state in `stateDir`.
class NodeProgram {
public:
    NodeProgram(BackendFixture &server, QString stateDir) : m_server(server), m_stateDir(std::move(stateDir)) {}

    [[nodiscard]] QStringList arguments(const QStringList &command) const {
        return command + QStringList{QStringLiteral("--state-dir"), m_stateDir, QStringLiteral("--dev-api-url"),
                                     m_server.options().baseUrl.toString(), QStringLiteral("--dev-api-ca"),
                                     DevCertificates::shared().caPath};
    }
    NodeRun run(const QStringList &command) const {
        QProcess process;
        // A command that reads its input gets end of file at once instead of waiting for a
        // terminal.
        process.setStandardInputFile(QProcess::nullDevice());
        process.start(QStringLiteral(TARNVALE_NODE_PATH), arguments(command));
        NodeRun result;
        // After a minute the process is killed and waited for, so none is left running; its output
        // is not collected.
        if (!process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished();
            result.err = QStringLiteral("did not finish");
            return result;
        }
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = QString::fromUtf8(process.readAllStandardOutput());
        result.err = QString::fromUtf8(process.readAllStandardError());
        return result;
    }
    [[nodiscard]] const QString &stateDir() const { return m_stateDir; }

private:
    BackendFixture &m_server;
    QString m_stateDir;
};

} // namespace tarnvale::testing
