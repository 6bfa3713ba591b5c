// What the headless node costs while it serves and nothing changes: the real `tarnvale-node run`,
// signed in, registered and approved as an exit node by the dev backend, as root in a
// throw-away network. Prints its CPU time per minute and its peak resident memory; bench/node-idle
// sets these beside the app's own idle figure.
#include "support/backend_fixture.h"
#include "support/node_sandbox.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <iostream>

#include <unistd.h>

using namespace tarnvale;
using tarnvale::testing::BackendFixture;
using tarnvale::testing::DevCertificates;
using tarnvale::testing::shell;

namespace {

int fail(const std::string &why) {
    std::cerr << "node-idle: " << why << std::endl;
    return 1;
}

// User and system time of `pid` so far, in milliseconds.
double cpuMs(qint64 pid) {
    // Reads the kernel's one-line stat record of `pid`. When it can't be opened the result is 0
    // ms, so a caller can't tell that from a process that has used no CPU time.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QByteArray text = stat.readAll();
    // The name in parentheses may itself hold spaces or ')', so the split starts after the last
    // ')'. Skipping 2 characters, the ')' and a space, puts state at index 0, which makes utime 14
    // - 3 = 11 and stime 12.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // After the name: state is field 3, utime 14 and stime 15 (1-based).
    const double ticks = fields.value(11).toDouble() + fields.value(12).toDouble();
    // Ticks become milliseconds by the system's tick rate: at 100 ticks a second, 250 ticks give
    // 2500 ms.
    return ticks * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

// VmHWM is the kernel's high-water mark of resident memory, so the figure covers start-up too, not
// just the idle span. 20480 kB comes out as 20.0 MiB, and 0 means no reading.
double peakRssMiB(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QRegularExpression line(QStringLiteral("^VmHWM:\\s+(\\d+) kB"), QRegularExpression::MultilineOption);
    const auto match = line.match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toDouble() / 1024.0 : 0;
}

void idle(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

int main(int argc, char **argv) {
    tarnvale::testing::enterNodeSandbox(argc, argv);
    // An empty string means the sandbox can be used. Otherwise its reason is printed and nothing
    // is started.
    if (const std::string why = tarnvale::testing::nodeSandboxUnavailable(); !why.empty()) {
        return fail(why);
    }
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication app(argc, argv);
    const double seconds = qEnvironmentVariableIsSet("TARNVALE_IDLE_SECONDS") ? qEnvironmentVariable("TARNVALE_IDLE_SECONDS").toDouble() : 60;

    BackendFixture server;
    const std::string owner = server.seedAccount("node@tarnvale.test", "garage door opener", "Node Owner").id;
    server.backend().devices().seedDemo(owner);
    QTemporaryDir dir;
    const QString state = dir.filePath(QStringLiteral("state"));
    // Every node command gets the same state directory, which is how `register` and `run` find the
    // sign-in that `login` left.
    const QStringList common{QStringLiteral("--state-dir"), state, QStringLiteral("--dev-api-url"),
                             server.options().baseUrl.toString(), QStringLiteral("--dev-api-ca"), DevCertificates::shared().caPath};
    QFile password(dir.filePath(QStringLiteral("password")));
    password.open(QIODevice::WriteOnly);
    password.write("garage door opener\n");
    // Closing flushes the text to disk before the login process opens the file.
    password.close();
    // Runs one command to its end. True needs both an end within 60 seconds and exit code 0.
    const auto node = [&](const QStringList &command) {
        QProcess process;
        process.start(QStringLiteral(TARNVALE_NODE_PATH), command + common);
        return process.waitForFinished(60000) && process.exitCode() == 0;
    };
    // The order matters: `||` stops at a failed login, so `register` runs only once signed in.
    if (!node({QStringLiteral("login"), QStringLiteral("--email"), QStringLiteral("node@tarnvale.test"),
               QStringLiteral("--password-file"), password.fileName()}) ||
        !node({QStringLiteral("register"), QStringLiteral("--name"), QStringLiteral("Bench Node")})) {
        return fail("the node could not sign in and register");
    }
    std::string id;
    // The id is found by name among the owner's devices.
    for (const auto &device : server.backend().devices().list(owner)) {
        id = device.deviceName == "Bench Node" ? device.id : id;
    }
    server.backend().devices().makeDemoNode(owner, id, "10.9.0.1:51820");

    QProcess run;
    run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The list replaces the whole environment, so the inherited one is put in first.
    run.setEnvironment(QProcess::systemEnvironment() + QStringList{QStringLiteral("QT_LOGGING_RULES=*.info=false")});
    run.start(QStringLiteral(TARNVALE_NODE_PATH), QStringList{QStringLiteral("run")} + common);
    if (!run.waitForStarted()) {
        return fail("tarnvale-node run did not start");
    }
    // Up and settled: the node interface exists, then a few quiet loops.
    QDeadlineTimer up(30000);
    // Asks about every 100 ms until the interface is listed or 30 seconds have passed.
    while (!up.hasExpired() && shell("wg show interfaces").find("TarnvaleNode") == std::string::npos) {
        idle(0.1);
    }
    if (up.hasExpired()) {
        return fail("the node did not come up");
    }
    idle(10);
    // The counter runs from process start, so this reading, taken after the settling time, keeps
    // start-up work out of the result.
    const double before = cpuMs(run.processId());
    idle(seconds);
    const double used = cpuMs(run.processId()) - before;
    // Read before the signal below, since the process's /proc entry goes once it has ended and
    // been waited for.
    const double peak = peakRssMiB(run.processId());
    ::kill(static_cast<pid_t>(run.processId()), SIGTERM);
    run.waitForFinished(30000);
    std::printf("idle seconds: %.0f\n", seconds);
    // Scaled to a minute: 50 ms used in 30 seconds prints as 100.0.
    std::printf("cpu ms per minute node: %.1f\n", used * 60.0 / seconds);
    std::printf("peak-rss-mib node: %.1f\n", peak);
    return 0;
}
