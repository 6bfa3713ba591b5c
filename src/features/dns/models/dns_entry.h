#pragma once

#include "core/json/reader.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace tarnvale {

// A host name that resolves to an IPv4 address while connected to the VPN.
struct DnsEntry {
    QString id;
    QString hostname;
    QString ipAddress;
    bool isShared = false; // also applies to people the owner shares a PC with
    QDateTime createdAt;

    static DnsEntry fromJson(const json::Json &json, const QDateTime &now = QDateTime::currentDateTime());
    bool operator==(const DnsEntry &) const = default;
};

namespace dns {
// The add dialog's checks: the message for a field, or none when it passes.
std::optional<QString> hostnameError(const QString &text);
std::optional<QString> addressError(const QString &text);
} // namespace dns

} // namespace tarnvale
