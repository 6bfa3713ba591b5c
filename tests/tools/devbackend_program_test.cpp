#include "support/backend_fixture.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>

using tarnvale::testing::DevCertificates;

// The program must end on the signals a terminal and a script send it; a handler that locks or
// joins from signal context would leave it running forever.
TEST(DevBackendProgram, EndsOnSigtermAndSigint) {
    const auto &certs = DevCertificates::shared();
    for (const int signal : {SIGTERM, SIGINT}) {
        QProcess program;
        program.start(QStringLiteral(TARNVALE_DEVBACKEND_PATH),
                      {QStringLiteral("--cert"), certs.certPath, QStringLiteral("--key"), certs.keyPath,
                       QStringLiteral("--port"), QStringLiteral("0")});
        ASSERT_TRUE(program.waitForStarted(10000));
        QByteArray output;
        while (!output.contains("listening on") && program.waitForReadyRead(10000)) {
            output += program.readAllStandardOutput();
        }
        ASSERT_TRUE(output.contains("listening on")) << output.toStdString();

        ::kill(pid_t(program.processId()), signal);
        const bool ended = program.waitForFinished(10000);
        if (!ended) {
            program.kill();
            program.waitForFinished();
        }
        EXPECT_TRUE(ended) << "still running after signal " << signal;
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << signal;
        EXPECT_EQ(program.exitCode(), 0) << signal;
    }
}
