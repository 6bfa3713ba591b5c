#include "app/background_check.h"
#include "app/dev_connect.h"
#include "core/process/quit_signals.h"
#include "app/single_instance.h"
#include "app/tarnvale_app.h"
#include "app/tray_icon.h"
#include "core/api/api_client_provider.h"
#include "core/logging/log_output.h"
#include "features/filesync/providers/filesync_provider.h"
#include "services/vpn/vpn_service_provider.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QLocale>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSslCertificate>
#include <QtQml/qqmlextensionplugin.h>

#include <iostream>
#include <memory>
#include <optional>

Q_IMPORT_QML_PLUGIN(TarnvalePlugin)

namespace {

// The options both modes take.
struct CommonOptions {
    QCommandLineOption apiUrl{QStringLiteral("dev-api-url"), QStringLiteral("Backend base URL (HTTPS)."),
                              QStringLiteral("url")};
    QCommandLineOption apiCa{QStringLiteral("dev-api-ca"), QStringLiteral("Extra CA certificate (PEM) to trust."),
                             QStringLiteral("file")};
    QCommandLineOption runDueSchedules{
        tarnvale::runDueSchedulesOption,
        QStringLiteral("Run the file sync schedules that are due, without a window, and exit (what the systemd "
                       "user timer starts).")};

    void addTo(QCommandLineParser &parser) const {
        parser.addOption(apiUrl);
        parser.addOption(apiCa);
        parser.addOption(runDueSchedules);
    }

    // The backend options given, or none with the exit code when they are unusable.
    std::optional<tarnvale::ApiClientOptions> backend(const QCommandLineParser &parser, int &exitCode) const {
        auto options = tarnvale::ApiClientOptions::defaults();
        if (parser.isSet(apiUrl)) {
            options.baseUrl = QUrl(parser.value(apiUrl));
        }
        if (parser.isSet(apiCa)) {
            options.extraCaCertificates = QSslCertificate::fromPath(parser.value(apiCa));
            if (options.extraCaCertificates.isEmpty()) {
                std::cerr << "tarnvale: no certificate in " << parser.value(apiCa).toStdString() << "\n";
                exitCode = 2;
                return std::nullopt;
            }
        }
        return options;
    }

    // The same backend options for the background check's own runs (paths made absolute).
    [[nodiscard]] QStringList backendArguments(const QCommandLineParser &parser) const {
        QStringList arguments;
        if (parser.isSet(apiUrl)) {
            arguments << QStringLiteral("--dev-api-url=") + parser.value(apiUrl);
        }
        if (parser.isSet(apiCa)) {
            arguments << QStringLiteral("--dev-api-ca=") + QFileInfo(parser.value(apiCa)).absoluteFilePath();
        }
        return arguments;
    }
};

// The options only the window takes.
struct WindowOptions {
    QCommandLineOption simulatedTunnel{
        QStringLiteral("dev-simulated-tunnel"),
        QStringLiteral("Use a simulated VPN tunnel that carries no traffic (for demos and tests).")};
    QCommandLineOption devSignIn{QStringLiteral("dev-sign-in"),
                                 QStringLiteral("Sign in at start with the account in <file>: the email on its first "
                                                "line, the password on its second."),
                                 QStringLiteral("file")};
    QCommandLineOption devConnect{QStringLiteral("dev-connect"),
                                  QStringLiteral("Once signed in, register this machine if needed and connect to the "
                                                 "device <name> in exit mode."),
                                  QStringLiteral("name")};

    void addTo(QCommandLineParser &parser) const {
        parser.addOption(simulatedTunnel);
        parser.addOption(devSignIn);
        parser.addOption(devConnect);
    }
};

void describe(QCommandLineParser &parser) {
    parser.setApplicationDescription(
        QStringLiteral("Desktop client of the Tarnvale WireGuard mesh VPN. Without options it opens the window."));
    parser.addHelpOption();
    parser.addVersionOption();
}

// What runs without a window: the help, the version and the schedule check. The command line is
// read before any application object exists (a QApplication needs a display); Qt's own options
// for the window (-platform, -session, ...) are unknown here, which makes the parse fail but
// leaves what it recognised. Read as long options, so that "-platformtheme" is not "-h" and the
// other letters of that word.
enum class Mode { window, help, version, backgroundCheck };

Mode modeOf(int argc, char *argv[]) {
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    describe(parser);
    const CommonOptions common;
    common.addTo(parser);
    const WindowOptions window;
    window.addTo(parser);
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    (void)parser.parse(arguments);
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"))) {
        return Mode::help;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        return Mode::version;
    }
    return parser.isSet(common.runDueSchedules) ? Mode::backgroundCheck : Mode::window;
}

// The help and the version: a QCoreApplication, so they need no display. Both print and exit.
[[noreturn]] void printAndExit(int argc, char *argv[], Mode mode) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    describe(parser);
    const CommonOptions common;
    common.addTo(parser);
    const WindowOptions window;
    window.addTo(parser);
    if (mode == Mode::version) {
        parser.showVersion();
    }
    parser.showHelp(0);
}

// The schedule check: a QCoreApplication, so it needs no display and opens no window.
int backgroundCheck(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    describe(parser);
    const CommonOptions common;
    common.addTo(parser);
    parser.process(app);
    int exitCode = 0;
    const std::optional<tarnvale::ApiClientOptions> options = common.backend(parser, exitCode);
    if (!options) {
        return exitCode;
    }
    try {
        return tarnvale::runDueSchedules(*options, common.backendArguments(parser));
    } catch (const std::exception &e) {
        std::cerr << "tarnvale: " << e.what() << "\n";
        return 1;
    }
}

} // namespace

int main(int argc, char *argv[]) {
    tarnvale::logging::installMessageHandler(tarnvale::logging::chooseTarget());
    QCoreApplication::setOrganizationName(QStringLiteral("tarnvale"));
    QCoreApplication::setApplicationName(QStringLiteral("tarnvale"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TARNVALE_VERSION));
    const Mode mode = modeOf(argc, argv);
    switch (mode) {
    case Mode::help:
    case Mode::version:
        printAndExit(argc, argv, mode);
    case Mode::backgroundCheck:
        return backgroundCheck(argc, argv);
    case Mode::window:
        break;
    }
    // A QApplication, not only a QGuiApplication: the tray icon and its menu are widgets.
    QApplication app(argc, argv);
    // A logout or `kill` quits like the menu's Quit, the tunnel down first. Watched from here on:
    // a signal that comes early is handled once the event loop runs.
    tarnvale::QuitSignals quitSignals;
    QApplication::setApplicationDisplayName(QStringLiteral("VPN Client"));
    // The Wayland app id: the menu entry's name, which is the metainfo's id and the icon's name.
    QApplication::setDesktopFileName(QStringLiteral("net.tarnvale.Tarnvale"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("net.tarnvale.Tarnvale"),
                                                 QIcon(QStringLiteral(":/tarnvale/icons/net.tarnvale.Tarnvale.svg"))));
    // Closing the window hides it or quits through TarnvaleApp, which takes the tunnel down first.
    QApplication::setQuitOnLastWindowClosed(false);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); // the only locale we ship

    // Developer options: point the app at a local backend and trust its CA. TLS checks stay on.
    QCommandLineParser parser;
    describe(parser);
    const CommonOptions common;
    common.addTo(parser);
    const WindowOptions windowOptions;
    windowOptions.addTo(parser);
    const QCommandLineOption &simulatedTunnel = windowOptions.simulatedTunnel;
    const QCommandLineOption &devSignIn = windowOptions.devSignIn;
    const QCommandLineOption &devConnect = windowOptions.devConnect;
    parser.process(app);
    std::optional<tarnvale::DevConnect::Account> devAccount;
    if (parser.isSet(devSignIn)) {
        QString error;
        devAccount = tarnvale::DevConnect::readAccount(parser.value(devSignIn), error);
        if (!devAccount) {
            std::cerr << "tarnvale: " << error.toStdString() << "\n";
            return 2;
        }
    }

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
            constexpr int quitWaitMs =
                int(tarnvale::TarnvaleApp::quitTunnelLimit.count() + tarnvale::TarnvaleApp::quitNodeLimit.count()) + 10000;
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
    int exitCode = 0;
    const std::optional<tarnvale::ApiClientOptions> backend = common.backend(parser, exitCode);
    if (!backend) {
        return exitCode;
    }
    registry.overrideValue(tarnvale::apiClientOptionsProvider, std::make_shared<tarnvale::ApiClientOptions>(*backend));
    // Schedules run from the user's systemd timer, which starts this program's check.
    registry.overrideValue(tarnvale::backgroundSchedulerProvider,
                           std::static_pointer_cast<tarnvale::BackgroundTaskScheduler>(
                               tarnvale::makeUserTimer(common.backendArguments(parser))));

    try {
        tarnvale::TarnvaleApp root(registry);
        if (!root.start()) {
            return 1;
        }
        tarnvale::TrayIcon tray(root);
        // After the first frame, like the app's own sign-in check, which it follows.
        tarnvale::DevConnect unattended(registry, devAccount, parser.value(devConnect));
        if (devAccount || parser.isSet(devConnect)) {
            QObject::connect(root.window(), &QQuickWindow::frameSwapped, &unattended, &tarnvale::DevConnect::start,
                             Qt::SingleShotConnection);
        }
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
