#include "app/tarnvale_app.h"
#include "core/api/api_client_provider.h"
#include "services/vpn/vpn_service_provider.h"

#include <QCommandLineParser>
#include <QFile>
#include <QGuiApplication>
#include <QLocale>
#include <QQuickStyle>
#include <QSslCertificate>
#include <QtQml/qqmlextensionplugin.h>

#include <iostream>

Q_IMPORT_QML_PLUGIN(TarnvalePlugin)

int main(int argc, char *argv[]) {
    QGuiApplication app(argc, argv);
    QGuiApplication::setOrganizationName(QStringLiteral("tarnvale"));
    QGuiApplication::setApplicationName(QStringLiteral("tarnvale"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("VPN Client"));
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
        return QGuiApplication::exec();
    } catch (const std::exception &e) {
        // For example a non-HTTPS backend URL: the API client refuses to exist.
        std::cerr << "tarnvale: " << e.what() << "\n";
        return 1;
    }
}
