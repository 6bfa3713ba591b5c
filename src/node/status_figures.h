#pragma once

#include "core/json/reader.h"

#include <QString>

namespace tarnvale::node {

// A flag as `status` shows it (ages and byte counts come from the devices feature's node_status,
// shared with the app's device page).
QString yesNo(bool value);

// The node interface's peers from the helper's diagnostics: `wg show` listings of handshakes
// ("<key>\t<unix seconds>") and transfer ("<key>\t<received>\t<sent>"), each peer with its
// public key, handshake age (null for none) and byte counts, in the order they were listed.
json::OrderedJson peersFrom(const json::Json &diagnostics, qint64 now);

} // namespace tarnvale::node
