#pragma once

#include <QLoggingCategory>
#include <QString>
#include <QStringList>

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
// A UDP port to listen on: 1-65535.
bool isPort(qint64 value);
// Seconds between keepalive packets: 0 (off) to 65535.
bool isKeepalive(qint64 value);

// A log line under `category` that names the field (never the value) and
// WireGuardUnavailableException "Session config has an invalid <what>.".
[[noreturn]] void refuse(const char *what, const QLoggingCategory &category);
// `value` when it is `valid`; else a log line under `category` that names the field (never the
// value: a key may be the private one) and WireGuardUnavailableException "Session config has an
// invalid <what>.", before any file is written.
QString checked(const QString &value, const char *what, bool (*valid)(const QString &), const QLoggingCategory &category);
// `value` in decimal when it is `valid`; else refused as `checked` does.
QString checkedNumber(qint64 value, const char *what, bool (*valid)(qint64), const QLoggingCategory &category);
// Every value checked, joined with ", ".
QString checkedList(const QStringList &values, const char *what, bool (*valid)(const QString &),
                    const QLoggingCategory &category);

} // namespace tarnvale::wg
