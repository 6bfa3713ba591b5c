// Processes of one user share one account's tokens, and a refresh token is single-use. Here the
// real `tarnvale-node`, twice at the same moment on one state directory, each finding the access
// token expired: one refreshes, the other takes the pair it stored, and neither is signed out.
#include "node/node_process.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <array>

using namespace tarnvale;
using tarnvale::testing::BackendFixture;
using tarnvale::testing::NodeProgram;
using tarnvale::testing::NodeRun;

TEST(SharedTokens, TwoNodeCommandsRefreshingAtOnceStaySignedIn) {
    BackendFixture server;
    server.seedAccount("node@tarnvale.test", "garage door opener", "Node Owner");
    QTemporaryDir dir; // 0700: fit for secrets
    const QString passwordFile = dir.filePath(QStringLiteral("password"));
    QFile password(passwordFile);
    ASSERT_TRUE(password.open(QIODevice::WriteOnly));
    password.write("garage door opener\n");
    password.close();
    const QString state = dir.filePath(QStringLiteral("state"));
    ASSERT_TRUE(QDir().mkpath(state));
    QFile::setPermissions(state, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const NodeProgram node(server, state);
    const NodeRun login =
        node.run({QStringLiteral("login"), QStringLiteral("--email"), QStringLiteral("node@tarnvale.test"),
                  QStringLiteral("--password-file"), passwordFile});
    ASSERT_EQ(login.exitCode, 0) << login.err.toStdString();

    for (int round = 1; round <= 30; ++round) {
        SCOPED_TRACE(round);
        // Expired by the backend's own hook rather than by waiting out a short lifetime.
        server.backend().accounts().expireAccessTokens();
        std::array<QProcess, 2> commands; // killed on the way out, also when an assertion fails
        for (QProcess &command : commands) {
            command.setStandardInputFile(QProcess::nullDevice());
            command.start(QStringLiteral(TARNVALE_NODE_PATH), node.arguments({QStringLiteral("status")}));
        }
        for (QProcess &command : commands) {
            ASSERT_TRUE(command.waitForFinished(60000)) << "status did not finish";
            const QString out = QString::fromUtf8(command.readAllStandardOutput());
            EXPECT_TRUE(out.contains(QStringLiteral("Account: node@tarnvale.test (signed in)")))
                << out.toStdString() << command.readAllStandardError().toStdString();
        }
        // One refresh a round: the second command used the pair the first one stored, rather
        // than spending the same refresh token again.
        ASSERT_EQ(server.backend().requestCount("/auth/refresh"), round);
    }
}
