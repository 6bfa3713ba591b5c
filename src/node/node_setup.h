#pragma once

#include "core/state/registry.h"

#include <QString>
#include <QUrl>

#include <optional>

namespace tarnvale::node {

// Where the headless node keeps its state and which backend it talks to.
struct NodeSettings {
    QString stateDirectory = QStringLiteral("/var/lib/tarnvale-node");
    std::optional<QUrl> apiUrl;  // a developer backend instead of the built-in one
    QString apiCaFile;           // an extra CA certificate to trust (PEM), for that backend
};

// The file that holds the account's tokens and this machine's device identity.
QString secretsFilePath(const NodeSettings &settings);

// Makes the state directory (0700) when it is missing and checks that it and the secrets file
// are closed to other users; the reason to refuse otherwise.
std::optional<QString> prepareStateDirectory(const NodeSettings &settings);

// Points `registry` at the node's own storage (a private file instead of a Secret Service, the
// state directory for tunnel configs) and backend. Raises std::runtime_error for an unusable
// backend option.
void configureRegistry(state::Registry &registry, const NodeSettings &settings);

} // namespace tarnvale::node
