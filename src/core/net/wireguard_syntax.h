#pragma once

#include <QString>

// What each value of a WireGuard config may be. Values come from the backend and go into a
// file that wg-quick reads as root, so anything outside its syntax is refused, not escaped.
namespace tarnvale::wg {

// 32 bytes in standard base64: 43 characters and "=".
bool isKey(const QString &text);
// An IPv4 or IPv6 address with a prefix length ("100.64.0.7/32", "fd00::9/128").
bool isAddressWithPrefix(const QString &text);
// An IPv4 or IPv6 address.
bool isAddress(const QString &text);
// "host:port" or "[ipv6]:port"; the host an IPv4 address or a DNS name.
bool isEndpoint(const QString &text);
// A DNS server: an address, or a search domain name.
bool isDnsEntry(const QString &text);

} // namespace tarnvale::wg
