// With every category at debug level (helper traffic included), a session of the app — sign-in,
// this machine serving as an exit node, a VPN session up and down, sign-out — never writes a
// token, the password or a private key to the log.
#include "core/logging/log_output.h"
#include "core/process/program_runner.h"
#include "features/devices/services/linux_exit_node_runtime_service.h"
#include "support/desktop_scope.h"

#include <QDir>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tarnvale;
using tarnvale::testing::await;
using tarnvale::testing::DesktopScope;

namespace {

// Runs nothing; every program succeeds, and the helper echoes what it was given, as a chatty
// one might.
struct EchoRunner : ProgramRunner {
    // Counts the programs run other than `id`, so a value above zero shows that the flow got as
    // far as calling the helper.
    int helperRuns = 0;
    QCoro::Task<ProgramOutcome> run(QString program, QStringList arguments) override {
        ProgramOutcome outcome;
        if (program == QStringLiteral("id")) {
            outcome.standardOutput = QStringLiteral("0\n");
        } else {
            ++helperRuns;
            outcome.standardOutput = QStringLiteral("{\"ok\":true}");
            // Arguments "a" and "b" come back as "tarnvale-helper: ran a b", so a secret passed on
            // the command line would show up in the helper's output too.
            outcome.standardError = QStringLiteral("tarnvale-helper: ran ") + arguments.join(u' ');
        }
        co_return outcome;
    }
};

// A static behind a function, because qInstallMessageHandler takes a plain function pointer and
// the handler therefore cannot capture a local list.
QStringList &captured() {
    static QStringList lines;
    return lines;
}

} // namespace

// Swaps in the real exit node service over EchoRunner, records the log through sign-in, connect,
// disconnect and sign-out, then searches the recorded lines for the secrets that the session
// actually used.
TEST(Log, NoSecretReachesItInAWholeSession) {
    DesktopScope scope;
    QTemporaryDir dir;
    QDir(dir.path()).mkpath(QStringLiteral("bin"));
    // An empty file under the helper's name is enough, as EchoRunner never starts it.
    QFile(dir.filePath(QStringLiteral("bin/tarnvale_linux_helper"))).open(QIODevice::WriteOnly);
    auto runner = std::make_shared<EchoRunner>();
    scope.registry.overrideValue(exitNodeRuntimeServiceProvider,
                                 std::static_pointer_cast<ExitNodeRuntimeService>(std::make_shared<LinuxExitNodeRuntimeService>(
                                     LinuxExitNodeRuntimeService::Options{runner, dir.filePath(QStringLiteral("bin")),
                                                                          dir.filePath(QStringLiteral("data")),
                                                                          [] { return QStringLiteral("192.168.1.20"); }})));
    // This machine serves the home server as its exit node.
    scope.server.backend().devices().update(scope.ownerId(), scope.mine.id, [&](devbackend::DeviceRecord &record) {
        record.isNodeApproved = true;
        record.isExitNodeCapable = true;
        record.relayEndpoint = "203.0.113.5:51820";
        record.relayPublicKey = devbackend::DeviceStore::randomPublicKey();
        record.nodePeers.push_back({scope.target.publicKey, {"100.64.0.9/32"}, "exit", scope.target.id, "Home Server"});
    });

    // The list is static and would still hold the lines of an earlier run in the same process.
    captured().clear();
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
    const auto previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &message) {
        // Stores the line as stderrLine formats it, category included; the check for
        // "HelperTraffic" below searches this text.
        captured() << logging::stderrLine(type, context.category, message);
    });

    scope.signIn();
    ASSERT_TRUE(scope.connectToServer());
    ASSERT_TRUE(scope.runUntil([&] { return runner->helperRuns > 0; })) << "the node came up";
    QCoro::connect(scope.connection().disconnect(), &scope.registry, [] {});
    ASSERT_TRUE(scope.runUntil([&] { return scope.status() == VpnConnectionStatus::disconnected; }));
    // Read while still signed in, because the dereference needs a stored access token.
    const QString access = *await(scope.store.storage->getAccessToken());
    const QString refresh = await(scope.store.storage->getRefreshToken()).value_or(QString());
    const LocalDeviceIdentity device = await(scope.store.storage->getOrCreateLocalDeviceIdentity());
    const LocalDeviceIdentity helper = await(scope.store.storage->getOrCreateVpnExitHelperIdentity());
    // Signs out with the handler still installed, so the lines logged by the sign-out are searched
    // as well.
    await(scope.auth().logout());

    // Put back before the checks, so nothing logged later is added to the list while the loops
    // walk it.
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());
    // Without this the test would pass on a log that never carried the helper's output, proving
    // nothing.
    ASSERT_TRUE(captured().join(u'\n').contains(QStringLiteral("HelperTraffic"))) << "the helper's traffic was logged";
    QStringList secrets{access, device.privateKey, helper.privateKey, DesktopScope::password};
    if (!refresh.isEmpty()) {
        secrets << refresh;
    }
    for (const QString &secret : secrets) {
        // QString::contains finds an empty string in any line, so an empty secret stops the test
        // here instead of being reported as a leak.
        ASSERT_FALSE(secret.isEmpty());
        for (const QString &line : captured()) {
            EXPECT_FALSE(line.contains(secret)) << line.toStdString();
        }
    }
}
