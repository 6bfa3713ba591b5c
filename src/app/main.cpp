#include "core/process/quit_signals.h"
#include "app/single_instance.h"
#include "app/tarnvale_app.h"
#include "app/tray_icon.h"
#include "core/api/api_client_provider.h"
#include "core/logging/log_output.h"
#include "services/vpn/vpn_service_provider.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QIcon>
#include <QLocale>
#include <QQuickStyle>
#include <QSslCertificate>
#include <QtQml/qqmlextensionplugin.h>

#include <iostream>
#include <memory>

Q_IMPORT_QML_PLUGIN(TarnvalePlugin)

int main(int argc, char *argv[]) {
    tarnvale::logging::installMessageHandler(tarnvale::logging::chooseTarget());
    // A QApplication, not only a QGuiApplication: the tray icon and its menu are widgets.
    QApplication app(argc, argv);
    // A logout or `kill` quits like the menu's Quit, the tunnel down first. Watched from here on:
    // a signal that comes early is handled once the event loop runs.
    tarnvale::QuitSignals quitSignals;
    QApplication::setOrganizationName(QStringLiteral("tarnvale"));
    QApplication::setApplicationName(QStringLiteral("tarnvale"));
    QApplication::setApplicationDisplayName(QStringLiteral("VPN Client"));
    QApplication::setDesktopFileName(QStringLiteral("tarnvale")); // Wayland app id: the menu entry's name
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("tarnvale"), QIcon(QStringLiteral(":/tarnvale/icons/tarnvale.svg"))));
    // Closing the window hides it or quits through TarnvaleApp, which takes the tunnel down first.
    QApplication::setQuitOnLastWindowClosed(false);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); // the only locale we ship

    // Developer options: point the app at a local backend and trust its CA. TLS checks stay on.
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption apiUrl(QStringLiteral("dev-api-url"), QStringLiteral("Backend base URL (HTTPS)."),
                                    QStringLiteral("url"));
    const QCommandLineOption apiCa(QStringLiteral("dev-api-ca"), QStringLiteral("Extra CA certificate (PEM) to trust."),
                                   QStringLiteral("file"));
    const QCommandLineOption simulatedTunnel(
        QStringLiteral("dev-simulated-tunnel"),
        QStringLiteral("Use a simulated VPN tunnel that carries no traffic (for demos and tests)."));
    parser.addOption(apiUrl);
    parser.addOption(apiCa);
    parser.addOption(simulatedTunnel);
    parser.process(app);

    // One app per user session: a second start shows the running one's window and leaves.
    std::unique_ptr<tarnvale::SingleInstance> instance;
    if (const QString directory = tarnvale::SingleInstance::defaultDirectory(); !directory.isEmpty()) {
        instance = std::make_unique<tarnvale::SingleInstance>(directory);
        if (instance->claim() == tarnvale::SingleInstance::Role::secondary) {
            const auto answer = instance->handOver();
            if (answer == tarnvale::SingleInstance::Answer::raised) {
                return 0;
            }
            // The running one is quitting: once it is gone, run in its place.
            constexpr int quitWaitMs = int(tarnvale::TarnvaleApp::quitTunnelLimit.count()) + 10000;
            if (answer != tarnvale::SingleInstance::Answer::closing ||
                instance->claim(quitWaitMs) == tarnvale::SingleInstance::Role::secondary) {
                std::cerr << "tarnvale: another instance holds " << instance->lockPath().toStdString()
                          << (answer == tarnvale::SingleInstance::Answer::closing ? " and did not finish quitting\n"
                                                                                   : " but does not answer\n");
                return 1;
            }
        }
    }

    tarnvale::state::Registry registry;
    if (parser.isSet(simulatedTunnel)) {
        registry.overrideValue(tarnvale::tunnelChoiceProvider, std::make_shared<tarnvale::TunnelChoice>(tarnvale::TunnelChoice{true}));
    }
    if (parser.isSet(apiUrl) || parser.isSet(apiCa)) {
        auto options = std::make_shared<tarnvale::ApiClientOptions>(tarnvale::ApiClientOptions::defaults());
        if (parser.isSet(apiUrl)) {
            options->baseUrl = QUrl(parser.value(apiUrl));
        }
        if (parser.isSet(apiCa)) {
            options->extraCaCertificates = QSslCertificate::fromPath(parser.value(apiCa));
            if (options->extraCaCertificates.isEmpty()) {
                std::cerr << "tarnvale: no certificate in " << parser.value(apiCa).toStdString() << "\n";
                return 2;
            }
        }
        registry.overrideValue(tarnvale::apiClientOptionsProvider, options);
    }

    try {
        tarnvale::TarnvaleApp root(registry);
        if (!root.start()) {
            return 1;
        }
        tarnvale::TrayIcon tray(root);
        QObject::connect(&root, &tarnvale::TarnvaleApp::quitReady, &app, &QCoreApplication::quit, Qt::QueuedConnection);
        QObject::connect(&quitSignals, &tarnvale::QuitSignals::quitRequested, &root, &tarnvale::TarnvaleApp::requestQuit);
        if (instance) {
            QObject::connect(instance.get(), &tarnvale::SingleInstance::activationRequested, &root,
                             &tarnvale::TarnvaleApp::raiseWindow);
            instance->setClosingCheck([&root] { return root.quitting(); });
        }
        const int code = QApplication::exec();
        if (instance) {
            instance->setClosingCheck({}); // `root` goes first
        }
        return code;
    } catch (const std::exception &e) {
        // For example a non-HTTPS backend URL: the API client refuses to exist.
        std::cerr << "tarnvale: " << e.what() << "\n";
        return 1;
    }
}
