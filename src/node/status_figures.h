#pragma once

#include "core/json/reader.h"

#include <QString>

namespace tarnvale::node {

// The figures `status` shows: an age ("42 s ago", "5 min ago", "3 h ago"), a byte count (B, KiB,
// MiB) and a flag.
QString ageText(qint64 seconds);
QString bytesText(qint64 bytes);
QString yesNo(bool value);

// The node interface's peers from the helper's diagnostics: `wg show` listings of handshakes
// ("<key>\t<unix seconds>") and transfer ("<key>\t<received>\t<sent>"), each peer with its
// public key, handshake age (null for none) and byte counts, in the order they were listed.
json::OrderedJson peersFrom(const json::Json &diagnostics, qint64 now);

} // namespace tarnvale::node
