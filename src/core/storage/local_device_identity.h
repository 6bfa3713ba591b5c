#pragma once

#include <QString>

namespace tarnvale {

// An X25519 key pair as standard base64 texts of 32 bytes each.
struct LocalDeviceIdentity {
    QString publicKey;
    QString privateKey;

    // A fresh pair; the private key is clamped the way WireGuard tools clamp theirs.
    static LocalDeviceIdentity generate();
    // Present, not empty, standard base64 (with padding) of exactly 32 bytes.
    static bool isValidKey(const QString &key);

    bool operator==(const LocalDeviceIdentity &) const = default;
};

} // namespace tarnvale
