/*
 * Finds this machine's own IPv4 and global IPv6 address in the system's interface list.
 * listInterfaceAddresses takes a snapshot, the two choose functions are plain rules over such a
 * list, and the detect functions join the two and turn a standard exception into a logged, empty
 * answer. detectAddresses applies both rules to one snapshot, so its two results describe the same
 * moment.
 */
#include "features/devices/services/address_detection.h"

#include "core/logging/categories.h"

#include <QNetworkInterface>
#include <QRegularExpression>

namespace tarnvale {

QList<InterfaceAddresses> listInterfaceAddresses() {
    QList<InterfaceAddresses> result;
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        InterfaceAddresses entry{interface.name(), {}};
        for (const QNetworkAddressEntry &address : interface.addressEntries()) {
            const QHostAddress ip = address.ip();
            if (ip.isLoopback() || ip.isLinkLocal()) {
                continue;
            }
            entry.addresses.append(ip);
        }
        // An interface left with no addresses still gets an entry; the choose functions just find
        // nothing in it.
        result.append(entry);
    }
    return result;
}

bool isTunnelInterfaceName(const QString &name) {
    // Lower-casing makes the match blind to case. The short marks count only at the start, the
    // long ones anywhere: "wg0" and "MyVPN" match, "eth0" does not.
    const QString lower = name.toLower();
    return lower.startsWith(QStringLiteral("wg")) || lower.contains(QStringLiteral("wireguard")) ||
           lower.startsWith(QStringLiteral("tun")) || lower.startsWith(QStringLiteral("utun")) ||
           lower.contains(QStringLiteral("vpn"));
}

std::optional<QString> choosePhysicalIPv4(const QList<InterfaceAddresses> &interfaces) {
    // Covers 172.16. to 172.31.; 172.15. and 172.32. lie outside the private block and count as
    // public.
    static const QRegularExpression private172(QStringLiteral(R"(^172\.(1[6-9]|2\d|3[01])\.)"));
    std::optional<QString> firstPrivate;
    for (const InterfaceAddresses &interface : interfaces) {
        if (isTunnelInterfaceName(interface.name)) {
            continue;
        }
        for (const QHostAddress &address : interface.addresses) {
            if (address.protocol() != QAbstractSocket::IPv4Protocol || address.isLoopback() || address.isLinkLocal()) {
                continue;
            }
            const QString text = address.toString();
            if (text.startsWith(QStringLiteral("100.")) || text.startsWith(QStringLiteral("169.254."))) {
                continue;
            }
            const bool isPrivate = text.startsWith(QStringLiteral("10.")) || text.startsWith(QStringLiteral("192.168.")) ||
                                   private172.match(text).hasMatch();
            if (!isPrivate) {
                return text;
            }
            if (!firstPrivate) {
                firstPrivate = text;
            }
        }
    }
    return firstPrivate;
}

std::optional<QString> choosePublicIPv6(const QList<InterfaceAddresses> &interfaces) {
    for (const InterfaceAddresses &interface : interfaces) {
        if (isTunnelInterfaceName(interface.name)) {
            continue;
        }
        for (const QHostAddress &address : interface.addresses) {
            if (address.protocol() != QAbstractSocket::IPv6Protocol || address.isLoopback() || address.isLinkLocal()) {
                continue;
            }
            const Q_IPV6ADDR raw = address.toIPv6Address();
            // The mask keeps the top three bits of the first byte, so 0x20 to 0x3F pass: 0x2A &
            // 0xE0 is 0x20 and is taken, while a unique local 0xFD gives 0xE0 and is skipped.
            if ((raw[0] & 0xE0) == 0x20) {
                return address.toString();
            }
        }
    }
    return std::nullopt;
}

std::optional<QString> detectPhysicalIP() {
    try {
        return choosePhysicalIPv4(listInterfaceAddresses());
    } catch (const std::exception &e) {
        qCWarning(lcDevices) << "listing interfaces failed:" << e.what();
        return std::nullopt;
    }
}

DetectedAddresses detectAddresses() {
    try {
        const QList<InterfaceAddresses> interfaces = listInterfaceAddresses();
        return DetectedAddresses{choosePhysicalIPv4(interfaces), choosePublicIPv6(interfaces)};
    } catch (const std::exception &e) {
        qCWarning(lcDevices) << "listing interfaces failed:" << e.what();
        return {};
    }
}

std::optional<QString> detectPublicIPv6() {
    try {
        return choosePublicIPv6(listInterfaceAddresses());
    } catch (const std::exception &e) {
        qCWarning(lcDevices) << "listing interfaces failed:" << e.what();
        return std::nullopt;
    }
}

} // namespace tarnvale
