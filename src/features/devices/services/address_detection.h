#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

#include <optional>

namespace tarnvale {

// One network interface and its addresses, in the order the system lists them.
struct InterfaceAddresses {
    QString name;
    QList<QHostAddress> addresses;
};

// The machine's interfaces with their addresses (loopback and link-local left out).
QList<InterfaceAddresses> listInterfaceAddresses();

// Tunnel interfaces (ours and other VPNs') never tell where the machine really is.
bool isTunnelInterfaceName(const QString &name);

// This machine's LAN address: a public IPv4 on a local interface wins, else the first private
// one; the mesh's own 100.x and 169.254.x addresses never count.
std::optional<QString> choosePhysicalIPv4(const QList<InterfaceAddresses> &interfaces);
// The first global unicast IPv6 address (2000::/3).
std::optional<QString> choosePublicIPv6(const QList<InterfaceAddresses> &interfaces);

// The same rules over the machine's real interfaces; none on any error.
std::optional<QString> detectPhysicalIP();
std::optional<QString> detectPublicIPv6();

// Both from one listing of the interfaces (what each heartbeat reports).
struct DetectedAddresses {
    std::optional<QString> physicalIPv4;
    std::optional<QString> publicIPv6;
};
DetectedAddresses detectAddresses();

} // namespace tarnvale
