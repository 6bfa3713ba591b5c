#pragma once

#include "core/state/registry.h"

#include <QProcessEnvironment>
#include <QString>

namespace tarnvale {

// Where this program finds the privileged helper and keeps its tunnel configs.
struct AppPaths {
    QString helperDirectory; // the directory of the program's own executable
    QString dataDirectory;   // the tunnel configs go under <dataDirectory>/tarnvale
};

// The user's data directory: XDG_DATA_HOME, else HOME/.local/share, else the temporary directory.
QString linuxDataPath(const QProcessEnvironment &environment);

// A desktop user's paths: the helper beside the executable, data in linuxDataPath().
AppPaths desktopAppPaths();

// The paths of this program; a program without a desktop user (the headless node) overrides it.
extern const state::Provider<AppPaths> appPathsProvider;

} // namespace tarnvale
