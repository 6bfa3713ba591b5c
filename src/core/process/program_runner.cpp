/*
 * Runs a program to its end without blocking the event loop and reports its output, exit code and
 * any start or crash error in one ProgramOutcome.
 */
#include "core/process/program_runner.h"

#include <QProcess>

#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>

namespace tarnvale {

QCoro::Task<ProgramOutcome> ProcessProgramRunner::run(QString program, QStringList arguments) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    // A program that reads standard input gets end of file at once and does not wait for it.
    process.setStandardInputFile(QProcess::nullDevice());
    ProgramOutcome outcome;
    if (!co_await qCoro(process).start()) {
        outcome.started = false;
        outcome.error = process.errorString();
        co_return outcome;
    }
    // A short program may already have ended here, and waiting for a signal already sent would
    // never resume.
    if (process.state() != QProcess::NotRunning) {
        // No time limit: the program (or its admin prompt) decides when it is done.
        co_await qCoro(&process, &QProcess::finished);
    }
    outcome.standardOutput = QString::fromUtf8(process.readAllStandardOutput());
    outcome.standardError = QString::fromUtf8(process.readAllStandardError());
    if (process.exitStatus() != QProcess::NormalExit) {
        // A crashed program has no meaningful exit code, so -1 keeps it from passing as success.
        outcome.exitCode = -1;
        outcome.error = process.errorString();
    } else {
        outcome.exitCode = process.exitCode();
    }
    co_return outcome;
}

} // namespace tarnvale
