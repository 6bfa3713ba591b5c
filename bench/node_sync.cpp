// 200 unchanged node syncs through the real controller and Linux service, against the dev
// backend program, as root in a throw-away network. Prints how often the helper ran after the
// first sync and the app's own CPU time per sync (the backend and the helper are separate
// processes and not counted); a pass makes two HTTPS requests, so the CPU of one bare request
// through Qt's network stack is printed for scale.
#include "core/api/api_client_provider.h"
#include "core/async/clock_provider.h"
#include "core/storage/secure_storage_provider.h"
#include "features/auth/providers/auth_notifier.h"
#include "features/devices/providers/devices_notifier.h"
#include "features/devices/providers/exit_node_runtime_controller.h"
#include "features/devices/services/address_detection.h"
#include "features/devices/services/linux_exit_node_runtime_service.h"
#include "support/node_sandbox.h"
#include "support/storage_fixture.h"
#include "support/task_probe.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <iostream>

using namespace tarnvale;
using tarnvale::testing::await;

namespace {

// Both timed loops run this many passes, so their averages share one divisor.
constexpr int syncs = 200;

// Passes each program run on to the real runner and counts those that start the helper. The count
// goes up before the run, so a failed run counts as well.
struct CountingRunner : ProgramRunner {
    ProcessProgramRunner real;
    int helperRuns = 0;
    QCoro::Task<ProgramOutcome> run(QString program, QStringList arguments) override {
        // The helper may be the program itself or the first argument of another program that
        // launches it. `value(0)` gives an empty string for an empty list, so a run without
        // arguments is simply not counted.
        if (program.endsWith(QStringLiteral("/tarnvale_linux_helper")) ||
            arguments.value(0).endsWith(QStringLiteral("/tarnvale_linux_helper"))) {
            ++helperRuns;
        }
        co_return co_await real.run(program, arguments);
    }
};

// User plus system time of all threads of this process, in milliseconds: 1 s and 250000 µs give
// 1250. Child processes are not in RUSAGE_SELF.
double cpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec * 1000.0 + usage.ru_utime.tv_usec / 1000.0 + usage.ru_stime.tv_sec * 1000.0 +
           usage.ru_stime.tv_usec / 1000.0;
}

int fail(const std::string &why) {
    std::cerr << "node-sync: " << why << std::endl;
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    tarnvale::testing::enterNodeSandbox(argc, argv);
    if (const std::string why = tarnvale::testing::nodeSandboxUnavailable(); !why.empty()) {
        return fail(why);
    }
    // Sends Qt's standard data and config paths to test locations, away from the user's own files.
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication app(argc, argv);

    QTemporaryDir certs;
    QProcess makeCerts;
    // Fills the temporary directory with the files used below: the server's certificate and key
    // for the backend, and `ca.crt` for the clients.
    makeCerts.start(QStringLiteral(TARNVALE_SOURCE_DIR "/tools/devbackend/make-dev-certs"), {certs.path()});
    if (!makeCerts.waitForFinished(60000) || makeCerts.exitCode() != 0) {
        return fail("make-dev-certs failed");
    }
    const QString email = QStringLiteral("bench@tarnvale.test");
    const QString password = QStringLiteral("bench password 1");
    QProcess backend;
    // Port 0 lets the system pick a free port, so the address is known only from what the backend
    // prints.
    backend.start(QStringLiteral(TARNVALE_DEVBACKEND_PATH),
                  {QStringLiteral("--cert"), certs.filePath(QStringLiteral("server.crt")), QStringLiteral("--key"),
                   certs.filePath(QStringLiteral("server.key")), QStringLiteral("--port"), QStringLiteral("0"),
                   QStringLiteral("--seed"), email + u':' + password, QStringLiteral("--node-on-register")});
    QString url;
    const QRegularExpression listening(QStringLiteral("listening on (https://\\S+)"));
    // Ends when the address is found, or when no new output comes for 10 seconds or the backend
    // exits; `url` is then still empty.
    while (url.isEmpty() && backend.waitForReadyRead(10000)) {
        const auto match = listening.match(QString::fromUtf8(backend.readAll()));
        if (match.hasMatch()) {
            url = match.captured(1);
        }
    }
    if (url.isEmpty()) {
        return fail("the dev backend did not start");
    }

    tarnvale::testing::StorageFixture store;
    state::Registry registry;
    // All overrides are in place before the first `registry.read` below, so sign-in and syncs work
    // with this storage, backend address and runner.
    registry.overrideValue(secureStorageProvider, store.storage);
    auto options = std::make_shared<ApiClientOptions>(ApiClientOptions::defaults());
    options->baseUrl = QUrl(url);
    // Lets the app's TLS check accept the backend's certificate, which no system authority has
    // signed.
    options->extraCaCertificates = QSslCertificate::fromPath(certs.filePath(QStringLiteral("ca.crt")));
    registry.overrideValue(apiClientOptionsProvider, options);
    QTemporaryDir data;
    auto runner = std::make_shared<CountingRunner>();
    // The service is stored under its interface type, while `runner` stays shared with this
    // function so that its count can be read later.
    registry.overrideValue(exitNodeRuntimeServiceProvider,
                           std::static_pointer_cast<ExitNodeRuntimeService>(std::make_shared<LinuxExitNodeRuntimeService>(
                               LinuxExitNodeRuntimeService::Options{runner, QStringLiteral(TARNVALE_HELPER_DIR), data.path(),
                                                                    [] { return detectPhysicalIP(); }})));

    await(registry.read(authProvider)->login(email, password));
    if (!await(registry.read(devicesProvider)->registerDevice(QStringLiteral("Bench Node"), QStringLiteral("bench")))) {
        return fail("registering the device failed");
    }
    auto controller = registry.read(exitNodeRuntimeControllerProvider);
    // The first sync brings the node up. It stays outside the timed loop, and its helper runs
    // become the baseline.
    await(controller->syncLocalNode());
    const int firstRuns = runner->helperRuns;
    // Without this check, a node that never came up would show no later helper runs either and
    // pass for a perfect result.
    if (firstRuns == 0) {
        return fail("the first sync ran no helper: the node did not come up");
    }
    const double before = cpuMs();
    for (int i = 0; i < syncs; ++i) {
        // Each pass is awaited to its end before the next begins, so syncs never overlap.
        await(controller->syncLocalNode());
    }
    const double spent = cpuMs() - before;
    // Only runs beyond the baseline: 5 at first and 7 in total leave 2.
    const int after = runner->helperRuns - firstRuns;

    // For scale: the CPU of one bare request through Qt's network stack to the same backend.
    QNetworkAccessManager network;
    // This network manager is separate from the app's client and its options, so it needs the
    // backend's CA added to its own configuration.
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.addCaCertificates(QSslCertificate::fromPath(certs.filePath(QStringLiteral("ca.crt"))));
    QNetworkRequest bare(QUrl(url + QStringLiteral("/me")));
    bare.setSslConfiguration(ssl);
    const double bareBefore = cpuMs();
    for (int i = 0; i < syncs; ++i) {
        // The reply is owned by this pass and freed at its end; the raw pointer only serves the
        // lambda. Nothing looks at the response, since just the cost of the round trip matters.
        std::unique_ptr<QNetworkReply> reply(network.get(bare));
        QNetworkReply *pending = reply.get();
        tarnvale::testing::spinUntil([pending] { return pending->isFinished(); });
    }
    const double bareSpent = cpuMs() - bareBefore;
    // The node is stopped while the backend still runs. Helper runs made by stopping are not in
    // the printed figures, because `after` was worked out earlier.
    await(controller->stop());
    backend.terminate();
    backend.waitForFinished(5000);

    std::cout << "helper runs on first sync: " << firstRuns << "\n";
    // To set this beside a sync, double it: at 0.5 ms a request, a sync of 1.4 ms spends about 0.4
    // ms on other work.
    std::cout << "cpu ms per bare https request: " << bareSpent / syncs << "\n";
    std::cout << "helper runs after first: " << after << "\n";
    std::cout << "cpu ms per sync: " << spent / syncs << std::endl;
    return 0;
}
