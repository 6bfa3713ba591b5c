/*
 * Builds this program's paths from the executable's own location and the environment, and hands
 * them out through a provider.
 */
#include "core/storage/app_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace tarnvale {

QString linuxDataPath(const QProcessEnvironment &environment) {
    // An empty variable counts as unset. With only HOME=/home/u set, the result is
    // /home/u/.local/share.
    if (const QString xdg = environment.value(QStringLiteral("XDG_DATA_HOME")); !xdg.isEmpty()) {
        return xdg;
    }
    if (const QString home = environment.value(QStringLiteral("HOME")); !home.isEmpty()) {
        return home + QStringLiteral("/.local/share");
    }
    return QDir::tempPath();
}

AppPaths desktopAppPaths() {
    // canonicalPath() resolves symbolic links and drops the file name.
    return AppPaths{QFileInfo(QCoreApplication::applicationFilePath()).canonicalPath(),
                    linuxDataPath(QProcessEnvironment::systemEnvironment())};
}

const state::Provider<AppPaths> appPathsProvider("appPathsProvider",
                                                 [](state::Ref &) { return std::make_shared<AppPaths>(desktopAppPaths()); });

} // namespace tarnvale
