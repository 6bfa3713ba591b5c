// What the signed-in app costs while nobody touches it: on the home screen with the window shown,
// then with the window hidden (as when it sits in the tray). Runs the real app as the demo does:
// the dev backend program with the demo's accounts (a separate process, not counted), the
// desktop's secret store (bench/idle gives it a private keyring), the tray icon, on the display
// it is given (bench/idle runs it under Xvfb). Prints the app's CPU share, how much its resident
// memory grew, and what woke it: frames drawn and reads that reached the secret store.
#include "app/tarnvale_app.h"
#include "app/tray_icon.h"
#include "core/api/api_client_provider.h"
#include "core/storage/secure_storage_provider.h"
#include "features/auth/providers/auth_notifier.h"
#include "features/tray/tray_model.h"
#include "services/vpn/vpn_service_provider.h"
#include "support/storage_fixture.h"
#include "support/task_probe.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <sys/resource.h>

#include <cstdio>
#include <iostream>

Q_IMPORT_QML_PLUGIN(TarnvalePlugin)

using namespace tarnvale;
using tarnvale::testing::await;

namespace {

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double rssMiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QRegularExpression line(QStringLiteral("^VmRSS:\\s+(\\d+) kB"), QRegularExpression::MultilineOption);
    const auto match = line.match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toDouble() / 1024.0 : 0;
}

// Lets the app run on its own for `seconds` (a bench, not the app: a local loop is fine here).
void idle(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

// The desktop store, counting the reads that reach it.
class CountingKeychain final : public PlatformSecretStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override {
        ++reads;
        return m_keychain.read(std::move(key));
    }
    QCoro::Task<> write(QString key, QString value) override {
        return m_keychain.write(std::move(key), std::move(value));
    }
    QCoro::Task<> remove(QString key) override { return m_keychain.remove(std::move(key)); }
    int reads = 0;

private:
    KeychainSecretStore m_keychain{QStringLiteral("tarnvale-bench")};
};

struct Phase {
    double cpuPercent;
    double rssGrowthMiB;
    int frames;
    int secretReads;
};

Phase measure(double seconds, const int &frames, const int &secretReads) {
    const double cpu = cpuSeconds();
    const double rss = rssMiB();
    const int framesBefore = frames;
    const int readsBefore = secretReads;
    QElapsedTimer wall;
    wall.start();
    idle(seconds);
    return {100.0 * (cpuSeconds() - cpu) / (double(wall.nsecsElapsed()) / 1e9), rssMiB() - rss, frames - framesBefore,
            secretReads - readsBefore};
}

QQuickItem *findItem(QQuickItem *root, const QString &name) {
    if (root->objectName() == name) {
        return root;
    }
    for (QQuickItem *child : root->childItems()) {
        if (QQuickItem *found = findItem(child, name)) {
            return found;
        }
    }
    return nullptr;
}

int fail(const std::string &why) {
    std::cerr << "idle: " << why << std::endl;
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    const double seconds = qEnvironmentVariableIsSet("TARNVALE_IDLE_SECONDS") ? qEnvironmentVariable("TARNVALE_IDLE_SECONDS").toDouble() : 60;
    const double settle = 10;

    QTemporaryDir certs;
    QProcess makeCerts;
    makeCerts.start(QStringLiteral(TARNVALE_SOURCE_DIR "/tools/devbackend/make-dev-certs"), {certs.path()});
    if (!makeCerts.waitForFinished(60000) || makeCerts.exitCode() != 0) {
        return fail("no certificates");
    }
    const QString email = QStringLiteral("demo@tarnvale.test");
    const QString password = QStringLiteral("bench password 1");
    QProcess backend;
    backend.start(QStringLiteral(TARNVALE_DEVBACKEND_PATH),
                  {QStringLiteral("--cert"), certs.filePath(QStringLiteral("server.crt")), QStringLiteral("--key"),
                   certs.filePath(QStringLiteral("server.key")), QStringLiteral("--port"), QStringLiteral("0"),
                   QStringLiteral("--seed"), email + u':' + password + QStringLiteral(":Demo User"),
                   QStringLiteral("--seed"),
                   QStringLiteral("maya@tarnvale.test:") + password + QStringLiteral(":Maya Chen")});
    QString url;
    const QRegularExpression listening(QStringLiteral("listening on (https://\\S+)"));
    while (url.isEmpty() && backend.waitForReadyRead(10000)) {
        const auto match = listening.match(QString::fromUtf8(backend.readAll()));
        if (match.hasMatch()) {
            url = match.captured(1);
        }
    }
    if (url.isEmpty()) {
        return fail("the dev backend did not start");
    }

    // The app's own secret store over the desktop one, as in the app.
    auto keychain = std::make_shared<CountingKeychain>();
    tarnvale::testing::StorageFixture store(appSecretStore(keychain));
    state::Registry registry;
    registry.overrideValue(secureStorageProvider, store.storage);
    auto options = std::make_shared<ApiClientOptions>(ApiClientOptions::defaults());
    options->baseUrl = QUrl(url);
    options->extraCaCertificates = QSslCertificate::fromPath(certs.filePath(QStringLiteral("ca.crt")));
    registry.overrideValue(apiClientOptionsProvider, options);
    // The demo's nodes are records, not WireGuard peers (as in the demo).
    registry.overrideValue(tunnelChoiceProvider, std::make_shared<TunnelChoice>(TunnelChoice{true}));
    await(registry.read(authProvider)->login(email, password));
    if (!registry.read(authProvider)->isAuthenticated()) {
        return fail("the sign-in failed");
    }

    int status = 0;
    {
        TarnvaleApp root(registry);
        if (!root.start()) {
            return fail("the window did not load");
        }
        TrayIcon tray(root);
        QQuickWindow *window = root.window();
        int frames = 0;
        QObject::connect(window, &QQuickWindow::frameSwapped, window, [&frames] { ++frames; });
        int trayUpdates = 0;
        QObject::connect(root.trayModel(), &TrayModel::changed, window, [&trayUpdates] { ++trayUpdates; });
        window->resize(1200, 900);
        window->show();
        if (!tarnvale::testing::spinUntil(
                [&] {
                    QQuickItem *home = findItem(window->contentItem(), QStringLiteral("homeScreen"));
                    return home && home->isVisible();
                },
                30000)) {
            return fail("the home screen never showed");
        }
        idle(settle); // the first fetches end
        const double rssStart = rssMiB();
        const int trayBefore = trayUpdates;
        const Phase shown = measure(seconds, frames, keychain->reads);
        window->hide();
        idle(settle);
        const Phase hidden = measure(seconds, frames, keychain->reads);
        const int trayIdle = trayUpdates - trayBefore;
        std::printf("idle seconds per phase: %.0f\n", seconds);
        std::printf("frames shown: %d\n", shown.frames);
        std::printf("frames hidden: %d\n", hidden.frames);
        std::printf("secret store reads shown: %d\n", shown.secretReads);
        std::printf("secret store reads hidden: %d\n", hidden.secretReads);
        std::printf("tray updates: %d\n", trayIdle);
        std::printf("rss growth MiB shown: %.2f\n", shown.rssGrowthMiB);
        std::printf("rss growth MiB hidden: %.2f\n", hidden.rssGrowthMiB);
        std::printf("rss growth mib: %.2f\n", rssMiB() - rssStart);
        std::printf("cpu percent idle shown: %.2f\n", shown.cpuPercent);
        std::printf("cpu percent idle hidden: %.2f\n", hidden.cpuPercent);
        std::fflush(stdout);
    }
    backend.terminate();
    backend.waitForFinished(10000);
    return status;
}
