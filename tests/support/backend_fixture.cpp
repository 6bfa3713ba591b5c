/*
 * Starts a TLS dev backend for a test and gives out client options that trust it. A script makes
 * the certificates on first use, and all fixtures in the process share them. Each fixture starts
 * its own backend when constructed and stops it when destroyed, and in between tests can read its
 * request log or add accounts.
 */
#include "support/backend_fixture.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QTemporaryDir>

#include <stdexcept>

namespace tarnvale::testing {

const DevCertificates &DevCertificates::shared() {
    // Static, so the files stay for the whole process and are removed at its end.
    static QTemporaryDir dir;
    // The initialiser runs once, on the first call. If it throws, nothing is stored and the next
    // call runs the script again.
    static const DevCertificates certificates = [] {
        QProcess process;
        process.start(QStringLiteral(TARNVALE_SOURCE_DIR "/tools/devbackend/make-dev-certs"),
                      {dir.path(), QString::fromLatin1(demoNetworkAddress)});
        if (!process.waitForFinished(60000) || process.exitCode() != 0) {
            throw std::runtime_error("make-dev-certs failed: " + process.readAllStandardError().toStdString());
        }
        return DevCertificates{dir.path(), dir.filePath(QStringLiteral("ca.crt")), dir.filePath(QStringLiteral("server.crt")),
                               dir.filePath(QStringLiteral("server.key"))};
    }();
    return certificates;
}

BackendFixture::BackendFixture(const std::string &host, std::chrono::seconds keepAlive) {
    const auto &certs = DevCertificates::shared();
    devbackend::Options options;
    options.host = host;
    options.certPath = certs.certPath.toStdString();
    options.keyPath = certs.keyPath.toStdString();
    options.keepAliveTimeout = keepAlive;
    m_backend = std::make_unique<devbackend::DevBackend>(options);
    m_backend->start();
}

BackendFixture::~BackendFixture() { m_backend->stop(); }

ApiClientOptions BackendFixture::options() const {
    ApiClientOptions options;
    options.baseUrl = QUrl(QString::fromStdString(m_backend->baseUrl()));
    options.extraCaCertificates = QSslCertificate::fromPath(DevCertificates::shared().caPath);
    return options;
}

std::string BackendFixture::lastBody(const std::string &path) const {
    const auto requests = m_backend->requests();
    // Walks from the newest request back, so with two requests to the same path the later body is
    // returned.
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
        if (it->path == path) {
            return it->body;
        }
    }
    return {};
}

devbackend::User BackendFixture::seedAccount(const std::string &email, const std::string &password,
                                             const std::string &displayName, const std::string &username) {
    devbackend::User user;
    m_backend->accounts().registerUser(email, password, displayName, username, user);
    return user;
}

} // namespace tarnvale::testing
