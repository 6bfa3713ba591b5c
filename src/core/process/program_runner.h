#pragma once

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>

namespace tarnvale {

// How one program run ended. `started` is false when it could not be started at all (then
// `error` says why and the exit code is meaningless).
struct ProgramOutcome {
    bool started = true;
    int exitCode = 0;
    QString standardOutput;
    QString standardError;
    QString error;
};

// Starts programs directly (never through a shell) and waits for them. Tests replace it with a
// recording fake.
class ProgramRunner {
public:
    virtual ~ProgramRunner() = default;
    virtual QCoro::Task<ProgramOutcome> run(QString program, QStringList arguments) = 0;
};

// The real runner: QProcess, standard input closed, no time limit of its own (programs that
// wait for a person, such as an admin prompt, must not be cut off).
class ProcessProgramRunner : public ProgramRunner {
public:
    QCoro::Task<ProgramOutcome> run(QString program, QStringList arguments) override;
};

} // namespace tarnvale
