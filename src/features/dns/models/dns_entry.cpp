/*
 * Builds a DNS record from the backend's JSON and judges what the user types for a new one. The
 * two checks return a message or nothing and leave the text as it is; the address check reads each
 * dotted part as an integer and then tests its range.
 */
#include "features/dns/models/dns_entry.h"

#include <QStringList>

#include <algorithm>

namespace tarnvale {

DnsEntry DnsEntry::fromJson(const json::Json &json, const QDateTime &now) {
    json::requireObject(json, "DNS entry");
    DnsEntry e;
    e.id = json::requiredText(json, "id");
    e.hostname = json::requiredText(json, "hostname");
    e.ipAddress = json::requiredText(json, "ip_address");
    e.isShared = json::boolOr(json, "is_shared", false);
    // A missing or unreadable creation time becomes `now`, whereas a missing id, hostname or
    // address fails the whole entry.
    const std::optional<QString> created = json::optionalText(json, "created_at");
    e.createdAt = created ? json::parseIsoTime(*created).value_or(now) : now;
    return e;
}

namespace dns {

namespace {

// One part of an address as an ordinary integer reading takes it: blanks around it, a sign,
// decimal or "0x" hexadecimal digits.
std::optional<int> readPart(QString part) {
    part = part.trimmed();
    bool negative = false;
    // The sign comes off before the prefix test, so "-0x1" is read as hexadecimal 1 and then
    // negated.
    if (part.startsWith(QLatin1Char('+')) || part.startsWith(QLatin1Char('-'))) {
        negative = part.startsWith(QLatin1Char('-'));
        part.remove(0, 1);
    }
    int base = 10;
    if (part.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        base = 16;
        part.remove(0, 2);
    }
    if (part.isEmpty()) {
        return std::nullopt;
    }
    for (const QChar c : part) {
        if (!(base == 16 ? QStringLiteral("0123456789abcdefABCDEF").contains(c) : c.isDigit())) {
            return std::nullopt;
        }
    }
    bool ok = false;
    const qlonglong value = part.toLongLong(&ok, base);
    if (!ok) {
        return std::nullopt;
    }
    // Clamping to one step outside 0-255 keeps bad values bad while making the narrowing to int
    // harmless: 4294967297 becomes 256, where a plain cast would wrap to 1.
    return int(std::clamp<qlonglong>(negative ? -value : value, -1, 256));
}

} // namespace

std::optional<QString> hostnameError(const QString &text) {
    if (text.trimmed().isEmpty()) {
        return QStringLiteral("Hostname is required");
    }
    return std::nullopt;
}

std::optional<QString> addressError(const QString &text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return QStringLiteral("IP is required");
    }
    // Empty parts are kept, so "1.2.3." yields four parts and fails on the last one in readPart.
    const QStringList parts = trimmed.split(QLatin1Char('.'));
    if (parts.size() != 4) {
        return QStringLiteral("Enter a valid IPv4 address");
    }
    for (const QString &part : parts) {
        const std::optional<int> value = readPart(part);
        if (!value || *value < 0 || *value > 255) {
            return QStringLiteral("Enter a valid IPv4 address");
        }
    }
    return std::nullopt;
}

} // namespace dns

} // namespace tarnvale
