// The window and the desktop: closing to the tray or quitting, quitting with the tunnel taken
// down first (in virtual time), and one app per session with the real program as second start.
#include "app/single_instance.h"
#include "app/tarnvale_app.h"
#include "support/desktop_scope.h"

#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

using namespace tarnvale;
using namespace std::chrono_literals;
using tarnvale::testing::await;
using tarnvale::testing::DesktopScope;
using tarnvale::testing::TaskProbe;
using tarnvale::testing::spinUntil;

namespace {

struct CloseCase {
    const char *name;
    bool signedIn;
    bool tray;
    bool keptInTray;
};

// The real app in a runtime directory of the test's, on the offscreen platform, with no way
// to reach a desktop session's services.
QProcessEnvironment appEnvironment(const QString &runtime) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("HOME"), runtime + QStringLiteral("/home"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), runtime + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), runtime + QStringLiteral("/data"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + runtime + QStringLiteral("/no-bus"));
    return env;
}

// Starts the real app as a second start and waits for it to end; its exit code, or -1.
int secondStart(const QString &runtime, QString *output = nullptr) {
    QProcess app;
    app.setProcessEnvironment(appEnvironment(runtime));
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(QStringLiteral(TARNVALE_APP_PATH), {});
    if (!app.waitForStarted(10000) || !spinUntil([&] { return app.state() == QProcess::NotRunning; }, 20000)) {
        app.kill();
        app.waitForFinished();
        return -1;
    }
    if (output) {
        *output = QString::fromUtf8(app.readAll());
    }
    return app.exitStatus() == QProcess::NormalExit ? app.exitCode() : -1;
}

} // namespace

TEST(DesktopWindow, ClosingKeepsTheAppInTheTrayOnlyWhileSignedInWithATray) {
    const CloseCase cases[] = {
        {"signed in, tray", true, true, true},
        {"signed in, no tray", true, false, false},
        {"signed out, tray", false, true, false},
    };
    for (const CloseCase &c : cases) {
        SCOPED_TRACE(c.name);
        DesktopScope scope;
        if (c.signedIn) {
            scope.signIn();
        }
        TarnvaleApp app(scope.registry);
        ASSERT_TRUE(app.start());
        app.setTrayAvailable([&c] { return c.tray; });
        QQuickWindow *window = app.window();
        window->show();
        QSignalSpy kept(&app, &TarnvaleApp::keptInTray);
        QSignalSpy quit(&app, &TarnvaleApp::quitReady);

        window->close();
        ASSERT_TRUE(spinUntil([&] { return !window->isVisible() && (kept.count() + quit.count()) > 0; }));
        EXPECT_EQ(kept.count(), c.keptInTray ? 1 : 0);
        EXPECT_EQ(quit.count(), c.keptInTray ? 0 : 1);
        if (!c.keptInTray) {
            continue;
        }
        EXPECT_TRUE(kept.takeFirst().at(0).toBool()) << "the first time, the app says it still runs";
        app.raiseWindow();
        EXPECT_TRUE(window->isVisible());
        window->close();
        ASSERT_EQ(kept.count(), 1);
        EXPECT_FALSE(kept.takeFirst().at(0).toBool()) << "only the first time";
        EXPECT_EQ(quit.count(), 0);
    }
}

TEST(DesktopQuit, TakesTheTunnelDownAndEndsTheSessionBeforeTheAppEnds) {
    DesktopScope scope;
    scope.signIn();
    TarnvaleApp app(scope.registry);
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(scope.connectToServer());
    QSignalSpy quit(&app, &TarnvaleApp::quitReady);
    int disconnectsAtQuit = -1;
    QObject::connect(&app, &TarnvaleApp::quitReady, [&] { disconnectsAtQuit = scope.tunnel->disconnects; });

    app.requestQuit();
    app.requestQuit(); // a second Quit while the first runs
    ASSERT_TRUE(scope.runUntil([&] { return quit.count() > 0; }));
    EXPECT_EQ(disconnectsAtQuit, 1) << "the tunnel was down before the app may end";
    EXPECT_EQ(scope.status(), VpnConnectionStatus::disconnected);
    EXPECT_EQ(scope.server.backend().sessions().list(scope.ownerId()).front().status, "ended");
    tarnvale::testing::spin(50);
    EXPECT_EQ(quit.count(), 1);
    EXPECT_FALSE(app.window()->isVisible());
    EXPECT_TRUE(await(scope.store.storage->getDesiredVpnConnection()).has_value())
        << "quitting keeps the wanted connection for the next start";
}

// Once the app is gone nobody keeps a node's peers in step (an ended session would keep its
// access): quitting takes the node down too, and no tick brings it back meanwhile.
TEST(DesktopQuit, TakesTheNodeDownAndNoTickBringsItBack) {
    DesktopScope scope;
    scope.server.backend().devices().makeDemoNode(scope.ownerId(), scope.mine.id);
    TarnvaleApp app(scope.registry);
    ASSERT_TRUE(app.start());
    scope.signIn(); // the loop starts with the sign-in and brings the node up
    ASSERT_TRUE(scope.runUntil([&] { return scope.runtime->syncs > 0; }));
    QSignalSpy quit(&app, &TarnvaleApp::quitReady);
    int stopsAtQuit = -1;
    QObject::connect(&app, &TarnvaleApp::quitReady, [&] { stopsAtQuit = scope.runtime->stops; });
    const int stopsBefore = scope.runtime->stops;

    app.requestQuit();
    ASSERT_TRUE(scope.runUntil([&] { return quit.count() > 0; }));
    EXPECT_EQ(stopsAtQuit, stopsBefore + 1) << "the node was down before the app may end";
    const int syncs = scope.runtime->syncs;
    for (int i = 0; i < 100; ++i) {
        scope.clock->advance(100ms);
        tarnvale::testing::spin(1);
    }
    EXPECT_EQ(scope.runtime->syncs, syncs) << "no tick after the quit";
}

TEST(DesktopSignOut, EndsTheSessionWithTheOldCredentialsTakesTheTunnelDownAndForgetsTheConnection) {
    DesktopScope scope;
    scope.signIn();
    TarnvaleApp app(scope.registry);
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(scope.connectToServer());

    auto signingOut = TaskProbe<void>(scope.auth().logout());
    ASSERT_TRUE(scope.runUntil([&] { return signingOut.done(); }));
    EXPECT_EQ(scope.tunnel->disconnects, 1);
    EXPECT_EQ(scope.tunnel->status, VpnStatus::disconnected);
    EXPECT_EQ(scope.status(), VpnConnectionStatus::disconnected);
    EXPECT_EQ(scope.server.backend().sessions().list(scope.ownerId()).front().status, "ended")
        << "ended while the account could still say so";
    EXPECT_FALSE(await(scope.store.storage->getDesiredVpnConnection()).has_value()) << "the next account starts clean";
    EXPECT_FALSE(scope.connection().desiredConnection().has_value());
}

TEST(DesktopQuit, ATunnelThatDoesNotComeDownHoldsTheQuitTenSecondsAtMost) {
    DesktopScope scope;
    scope.signIn();
    TarnvaleApp app(scope.registry);
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(scope.connectToServer());
    scope.tunnel->hangOnDisconnect = true;
    QSignalSpy quit(&app, &TarnvaleApp::quitReady);

    app.requestQuit();
    ASSERT_TRUE(scope.runUntil([&] { return scope.tunnel->disconnects == 1; }));
    const Millis started = scope.clock->monotonic();
    while (scope.clock->monotonic() - started < TarnvaleApp::quitTunnelLimit - 100ms) {
        scope.clock->advance(100ms);
        tarnvale::testing::spin(1);
    }
    EXPECT_EQ(quit.count(), 0) << "still waiting for the tunnel";
    scope.clock->advance(200ms);
    EXPECT_TRUE(spinUntil([&] { return quit.count() == 1; }));
}

TEST(SingleInstance, ASecondStartOfTheAppRaisesTheFirstAndLeaves) {
    QTemporaryDir runtime;
    SingleInstance first(runtime.path());
    ASSERT_EQ(first.claim(), SingleInstance::Role::primary);
    ASSERT_TRUE(first.listening());
    QSignalSpy raised(&first, &SingleInstance::activationRequested);

    QString output;
    EXPECT_EQ(secondStart(runtime.path(), &output), 0) << output.toStdString();
    EXPECT_EQ(raised.count(), 1);

    // Anything but the one request is dropped, and a flood without an end of line is cut off.
    for (const QByteArray &junk : {QByteArray("show me everything\n"), QByteArray(4096, 'x')}) {
        QLocalSocket socket;
        socket.connectToServer(first.socketPath());
        ASSERT_TRUE(socket.waitForConnected(2000));
        socket.write(junk);
        socket.flush();
        EXPECT_TRUE(spinUntil([&] { return socket.state() == QLocalSocket::UnconnectedState; }, 5000));
    }
    EXPECT_EQ(raised.count(), 1);
}

// A start while the running app quits is not sent away: it waits for the quit to end and then
// runs in its place.
TEST(SingleInstance, AStartDuringAQuitWaitsAndRunsInItsPlace) {
    QTemporaryDir runtime;
    auto first = std::make_unique<SingleInstance>(runtime.path());
    ASSERT_EQ(first->claim(), SingleInstance::Role::primary);
    int answeredClosing = 0;
    first->setClosingCheck([&] {
        ++answeredClosing;
        return true;
    });
    QSignalSpy raised(first.get(), &SingleInstance::activationRequested);
    const QString socketPath = first->socketPath();

    QProcess second;
    second.setProcessEnvironment(appEnvironment(runtime.path()));
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(QStringLiteral(TARNVALE_APP_PATH), {});
    ASSERT_TRUE(second.waitForStarted(10000));
    // It asked, heard that the first is quitting, and waits for the lock. (The quit may end
    // only after the answer went out: a connection still unanswered then is no answer.)
    ASSERT_TRUE(spinUntil([&] { return answeredClosing > 0; }, 20000));
    EXPECT_EQ(raised.count(), 0);

    first.reset(); // the quit ends
    SingleInstance probe(runtime.path());
    bool answered = false;
    ASSERT_TRUE(spinUntil([&] {
        answered = QFileInfo::exists(socketPath) && probe.handOver(1000) == SingleInstance::Answer::raised;
        return answered || second.state() != QProcess::Running;
    }, 20000));
    ASSERT_TRUE(answered) << "the second start runs now, not left: " << second.readAll().toStdString();
    ::kill(static_cast<pid_t>(second.processId()), SIGTERM);
    ASSERT_TRUE(spinUntil([&] { return second.state() == QProcess::NotRunning; }, 20000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAll().toStdString();
}

TEST(SingleInstance, TheLockAndSocketOfAKilledAppAreTakenOver) {
    QTemporaryDir runtime;
    QProcess crashed;
    crashed.setProcessEnvironment(appEnvironment(runtime.path()));
    crashed.start(QStringLiteral(TARNVALE_APP_PATH), {});
    ASSERT_TRUE(crashed.waitForStarted(10000));
    SingleInstance probe(runtime.path());
    ASSERT_TRUE(spinUntil([&] { return QFileInfo::exists(probe.socketPath()); }, 20000)) << "the app claimed the session";
    ::kill(static_cast<pid_t>(crashed.processId()), SIGKILL);
    ASSERT_TRUE(crashed.waitForFinished(10000));
    ASSERT_TRUE(QFileInfo::exists(probe.lockPath()) && QFileInfo::exists(probe.socketPath())) << "left behind";

    SingleInstance next(runtime.path());
    ASSERT_EQ(next.claim(), SingleInstance::Role::primary);
    EXPECT_TRUE(next.listening());
    QSignalSpy raised(&next, &SingleInstance::activationRequested);
    EXPECT_EQ(secondStart(runtime.path()), 0);
    EXPECT_EQ(raised.count(), 1);
}

// A logout or `kill` sends SIGTERM: the app quits through its own quit (tunnel down first) and
// exits normally instead of dying on the signal.
TEST(DesktopQuit, SigtermQuitsThroughTheAppsOwnQuit) {
    QTemporaryDir runtime;
    QProcess app;
    app.setProcessEnvironment(appEnvironment(runtime.path()));
    app.start(QStringLiteral(TARNVALE_APP_PATH), {});
    ASSERT_TRUE(app.waitForStarted(10000));
    SingleInstance probe(runtime.path());
    ASSERT_TRUE(spinUntil([&] { return QFileInfo::exists(probe.socketPath()); }, 20000)) << "the app is up";
    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    ASSERT_TRUE(spinUntil([&] { return app.state() == QProcess::NotRunning; }, 20000));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);
}

