/*
 * Decides whether text and numbers fit the syntax of a WireGuard config. The predicates combine a
 * few anchored patterns with range checks, and the checked functions take one of them as a
 * parameter. A value that passes comes back as text ready to write, and one that fails goes to
 * refuse, which logs the field's name and throws.
 */
#include "core/net/wireguard_syntax.h"

#include "core/errors.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace tarnvale::wg {

namespace {

// hasMatch() accepts a match anywhere in the text, so each pattern must anchor both ends itself.
// They end in \z because "$" would also accept a trailing newline.
bool only(const QString &text, const QRegularExpression &pattern) { return pattern.match(text).hasMatch(); }

bool isHostName(const QString &text) {
    static const QRegularExpression name(
        QStringLiteral(R"(^(?=.{1,253}\z)([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)(\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*\z)"));
    return only(text, name);
}

bool isIpv4(const QString &text) {
    static const QRegularExpression dotted(
        QStringLiteral(R"(^((25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])\.){3}(25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])\z)"));
    return only(text, dotted);
}

bool isIpv6(const QString &text) {
    static const QRegularExpression chars(QStringLiteral(R"(^[0-9A-Fa-f:.]+\z)"));
    // The character set keeps out a scope such as "%eth0", which QHostAddress would accept.
    if (!text.contains(u':') || !only(text, chars)) {
        return false;
    }
    const QHostAddress address(text);
    return address.protocol() == QAbstractSocket::IPv6Protocol;
}

} // namespace

bool isKey(const QString &text) {
    // 32 bytes are 256 bits and 42 characters carry 252 of them. The 43rd holds the last 4 bits
    // followed by two zero bits, which leaves 16 possible characters.
    static const QRegularExpression key(QStringLiteral(R"(^[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=\z)"));
    return only(text, key);
}

bool isAddress(const QString &text) { return isIpv4(text) || isIpv6(text); }

bool isAddressWithPrefix(const QString &text) {
    const qsizetype slash = text.indexOf(u'/');
    if (slash <= 0 || slash != text.lastIndexOf(u'/')) {
        return false;
    }
    const QString address = text.left(slash);
    const QString bits = text.mid(slash + 1);
    static const QRegularExpression digits(QStringLiteral(R"(^(0|[1-9][0-9]{0,2})\z)"));
    if (!only(bits, digits)) {
        return false;
    }
    const int prefix = bits.toInt();
    return (isIpv4(address) && prefix <= 32) || (isIpv6(address) && prefix <= 128);
}

bool isEndpoint(const QString &text) {
    // The last colon splits off the port, so "[fd00::1]:51820" gives "[fd00::1]" and "51820".
    // Without brackets the host "fd00::1" still contains a colon and is refused.
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon <= 0) {
        return false;
    }
    const QString host = text.left(colon);
    const QString port = text.mid(colon + 1);
    static const QRegularExpression digits(QStringLiteral(R"(^[1-9][0-9]{0,4}\z)"));
    if (!only(port, digits) || port.toInt() > 65535) {
        return false;
    }
    if (host.startsWith(u'[') && host.endsWith(u']')) {
        return isIpv6(host.mid(1, host.size() - 2));
    }
    return isIpv4(host) || (!host.contains(u':') && isHostName(host));
}

bool isDnsEntry(const QString &text) { return isAddress(text) || isHostName(text); }

bool isPort(qint64 value) { return value >= 1 && value <= 65535; }

bool isKeepalive(qint64 value) { return value >= 0 && value <= 65535; }

void refuse(const char *what, const QLoggingCategory &category) {
    qCWarning(category) << "session config refused: invalid" << what;
    throw WireGuardUnavailableException(QStringLiteral("Session config has an invalid %1.").arg(QLatin1String(what)));
}

QString checked(const QString &value, const char *what, bool (*valid)(const QString &), const QLoggingCategory &category) {
    if (!valid(value)) {
        refuse(what, category);
    }
    return value;
}

QString checkedNumber(qint64 value, const char *what, bool (*valid)(qint64), const QLoggingCategory &category) {
    if (!valid(value)) {
        refuse(what, category);
    }
    return QString::number(value);
}

QString checkedList(const QStringList &values, const char *what, bool (*valid)(const QString &),
                    const QLoggingCategory &category) {
    // The first invalid value throws, so no partial list is returned. An empty list gives empty
    // text.
    for (const QString &value : values) {
        checked(value, what, valid, category);
    }
    return values.join(QStringLiteral(", "));
}

} // namespace tarnvale::wg
