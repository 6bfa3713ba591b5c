#pragma once

#include "core/json/reader.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace tarnvale {

// One VPN session of the account, as the backend records it.
struct SessionRecord {
    QString id;
    std::optional<QString> sourceDeviceName;
    QString targetType;
    QString targetId;
    std::optional<QString> targetName;
    QString resolvedDeviceId;
    std::optional<QString> resolvedDeviceName;
    QString mode = QStringLiteral("peer");
    QString status = QStringLiteral("ended");
    QDateTime startedAt;
    std::optional<QDateTime> endedAt;
    qint64 downloadBytes = 0;
    qint64 uploadBytes = 0;

    static SessionRecord fromJson(const json::Json &json);
    // Ended sessions only.
    [[nodiscard]] std::optional<qint64> durationSeconds() const;
    bool operator==(const SessionRecord &) const = default;
};

// A byte count from backends that name and type it in several ways: the first usable value of
// `keys` (an integer, another number truncated, or text holding an integer), else 0.
qint64 lenientByteCount(const json::Json &object, std::initializer_list<const char *> keys);

} // namespace tarnvale
