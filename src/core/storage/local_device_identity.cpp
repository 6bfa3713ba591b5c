/*
 * Makes X25519 key pairs with libsodium and checks that a text could be one of their keys. Both
 * paths initialise the library first, which may be repeated without harm.
 */
#include "core/storage/local_device_identity.h"

#include <sodium.h>

#include <array>
#include <stdexcept>

namespace tarnvale {

namespace {

// 32 bytes give 44 characters and a closing zero, which fit the 64 of the buffer.
QString toBase64(const unsigned char *bytes, size_t size) {
    std::array<char, 64> out{};
    sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    return QString::fromLatin1(out.data());
}

void ensureSodium() {
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium could not be initialised");
    }
}

} // namespace

LocalDeviceIdentity LocalDeviceIdentity::generate() {
    ensureSodium();
    std::array<unsigned char, crypto_scalarmult_SCALARBYTES> privateKey{};
    std::array<unsigned char, crypto_scalarmult_BYTES> publicKey{};
    randombytes_buf(privateKey.data(), privateKey.size());
    // Clamping clears the three lowest bits and the top bit and sets the one below it: a first
    // byte of 255 becomes 248, a last byte of 0 becomes 64. The public key is derived afterwards,
    // from the clamped bytes.
    privateKey[0] &= 248;
    privateKey[31] &= 127;
    privateKey[31] |= 64;
    if (crypto_scalarmult_base(publicKey.data(), privateKey.data()) != 0) {
        throw std::runtime_error("X25519 key generation failed");
    }
    LocalDeviceIdentity identity{toBase64(publicKey.data(), publicKey.size()),
                                 toBase64(privateKey.data(), privateKey.size())};
    sodium_memzero(privateKey.data(), privateKey.size());
    return identity;
}

bool LocalDeviceIdentity::isValidKey(const QString &key) {
    if (key.isEmpty()) {
        return false;
    }
    ensureSodium();
    const QByteArray text = key.toLatin1();
    std::array<unsigned char, 64> bytes{};
    size_t length = 0;
    const char *end = nullptr;
    if (sodium_base642bin(bytes.data(), bytes.size(), text.constData(), static_cast<size_t>(text.size()), nullptr,
                          &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return false;
    }
    // Because end is passed, decoding also succeeds when it stops at a foreign character, so the
    // whole text must have been consumed.
    return end == text.constData() + text.size() && length == 32;
}

} // namespace tarnvale
