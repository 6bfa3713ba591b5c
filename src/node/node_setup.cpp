/*
 * Decides where the node keeps its files and which backend it uses. prepareStateDirectory() comes
 * first and may refuse the directory; configureRegistry() then replaces the providers for paths,
 * secure storage and, if asked, the API options.
 */
#include "node/node_setup.h"

#include "core/api/api_client_provider.h"
#include "core/storage/app_paths.h"
#include "core/storage/file_secret_store.h"
#include "core/storage/key_value_store.h"
#include "core/storage/secure_storage_provider.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>

namespace tarnvale::node {

QString secretsFilePath(const NodeSettings &settings) {
    return QDir(settings.stateDirectory).filePath(QStringLiteral("credentials.json"));
}

std::optional<QString> prepareStateDirectory(const NodeSettings &settings) {
    const QByteArray directory = QFile::encodeName(settings.stateDirectory);
    // The mode counts only for a directory made here. An existing one passes this test and is left
    // to unfitReason() below. mkdir() makes just the last part of the path, so a missing parent is
    // an error.
    if (::mkdir(directory.constData(), 0700) != 0 && errno != EEXIST) {
        return QStringLiteral("Cannot create the state directory %1: %2")
            .arg(settings.stateDirectory, QString::fromLocal8Bit(std::strerror(errno)));
    }
    return FileSecretStore::unfitReason(secretsFilePath(settings));
}

void configureRegistry(state::Registry &registry, const NodeSettings &settings) {
    // The helper sits beside this program, as beside the app; tunnel configs stay in the state
    // directory, which only root can enter.
    registry.overrideValue(appPathsProvider,
                           std::make_shared<AppPaths>(AppPaths{QFileInfo(QCoreApplication::applicationFilePath()).canonicalPath(),
                                                               settings.stateDirectory}));
    const QString secrets = secretsFilePath(settings);
    const QString prefsPath = QDir(settings.stateDirectory).filePath(QStringLiteral("prefs.ini"));
    // The paths are captured by value because the factory may run after this function has
    // returned.
    registry.overrideWith(secureStorageProvider, [secrets, prefsPath](state::Ref &) {
        // The outer pointer is shared by the copies of the lambda below, so the first call creates
        // the preferences store and later calls return that same one.
        auto prefs = std::make_shared<std::shared_ptr<KeyValueStore>>();
        return std::make_shared<SecureStorage>(std::make_shared<FileSecretStore>(secrets), [prefs, prefsPath] {
            if (!*prefs) {
                *prefs = std::make_shared<KeyValueStore>(prefsPath);
            }
            return *prefs;
        });
    });
    // With neither option given, the provider keeps its own options.
    if (settings.apiUrl || !settings.apiCaFile.isEmpty()) {
        auto options = std::make_shared<ApiClientOptions>(ApiClientOptions::defaults());
        if (settings.apiUrl) {
            options->baseUrl = *settings.apiUrl;
        }
        if (!settings.apiCaFile.isEmpty()) {
            options->extraCaCertificates = QSslCertificate::fromPath(settings.apiCaFile);
            // fromPath() gives an empty list for a missing file as well as for one without a
            // certificate, so both stop the start here.
            if (options->extraCaCertificates.isEmpty()) {
                throw std::runtime_error("no certificate in " + settings.apiCaFile.toStdString());
            }
        }
        registry.overrideValue(apiClientOptionsProvider, options);
    }
}

} // namespace tarnvale::node
