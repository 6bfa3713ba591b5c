#pragma once

#include "core/json/reader.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarnvale {

namespace filesync {
// A timestamp as the sync catalogue sends it: with a zone designator a UTC instant, without one
// local time; none when absent, null or unreadable (a wrong JSON type fails the record). An
// offset beyond +-18:00 or a time outside the years 1-9999 counts as unreadable: the records
// could not write it back.
std::optional<QDateTime> optionalTimestamp(const json::Json &object, const char *key);
// "1023 B", "3.5 KB", "1.0 MB", "1.00 GB".
QString sizeText(qint64 bytes);
} // namespace filesync

// A folder that a sync host exposes.
struct SyncFolder {
    QString id;
    QString deviceId;
    QString deviceName;
    QString displayName;
    QString path;
    QDateTime createdAt;

    // Absent timestamps read as `now`.
    static SyncFolder fromJson(const json::Json &json, const QDateTime &now = QDateTime::currentDateTime());
    [[nodiscard]] json::OrderedJson toJson() const;
    bool operator==(const SyncFolder &) const = default;
};

// A backup schedule from a folder of a source device to a host folder.
struct SyncSchedule {
    QString id;
    QString sourceDeviceId;
    QString folderId;
    QString folderName;
    QString hostDeviceId;
    QString hostDeviceName;
    QString phonePath;
    QString displayName;
    QString cronExpr;
    bool enabled = true;
    bool autoClearEnabled = false;
    qint64 autoClearAfterDays = 14;
    std::optional<QDateTime> lastRunAt;
    QDateTime createdAt;
    QDateTime updatedAt;

    static SyncSchedule fromJson(const json::Json &json, const QDateTime &now = QDateTime::currentDateTime());
    // Only `enabled` and `lastRunAt` change.
    [[nodiscard]] SyncSchedule copyWith(std::optional<bool> enabled,
                                        std::optional<std::optional<QDateTime>> lastRunAt = std::nullopt) const;
    // The human label of the common expressions (exact text), else the expression itself.
    [[nodiscard]] QString scheduleLabel() const;
    bool operator==(const SyncSchedule &) const = default;
};

// One finished sync run, as the backend logs it.
struct SyncJob {
    QString id;
    QString scheduleName;
    QString status; // "completed" or "failed"
    std::optional<QString> modeUsed;
    qint64 bytesTransferred = 0;
    qint64 filesSynced = 0;
    qint64 filesFailed = 0;
    qint64 filesCleared = 0;
    QDateTime createdAt;

    static SyncJob fromJson(const json::Json &json, const QDateTime &now = QDateTime::currentDateTime());
    [[nodiscard]] bool isFailed() const { return status == QStringLiteral("failed"); }
    [[nodiscard]] bool isSuccess() const { return status == QStringLiteral("completed") && filesFailed == 0; }
    [[nodiscard]] QString bytesLabel() const { return filesync::sizeText(bytesTransferred); }
    bool operator==(const SyncJob &) const = default;
};

// A sync host of another user that the account may back up to.
struct SharedHost {
    QString deviceId;
    QString deviceName;
    bool isOnline = false;

    static SharedHost fromJson(const json::Json &json);
    bool operator==(const SharedHost &) const = default;
};

// The sync-host registration of one device.
struct SyncHostInfo {
    QString deviceId;
    QString deviceName;
    QString agentToken;
    std::optional<QString> previousAgentToken;
    qint64 agentPort = 8765;
    std::optional<QString> localIpv4;
    std::optional<QString> wgIp;
    bool isOnline = false;
    bool isShared = false;

    static SyncHostInfo fromJson(const json::Json &json);
    // The current token, then the one from before the last rotation when there is one.
    [[nodiscard]] QStringList agentTokens() const;
    bool operator==(const SyncHostInfo &) const = default;
};

} // namespace tarnvale
