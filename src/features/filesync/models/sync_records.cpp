/*
 * Reads the sync catalogue's folders, schedules, jobs and hosts from JSON, and writes folders
 * back. The readers share one pattern: the root must be an object, required fields fail the
 * record, and the others fall back to a default or stay empty. Timestamps pass through one parser,
 * so zones and unreadable text are treated alike in all records. Some fields are read only to
 * check them and are not stored.
 */
#include "features/filesync/models/sync_records.h"

#include <QRegularExpression>

#include <cstdlib>

namespace tarnvale {

namespace filesync {

std::optional<QDateTime> optionalTimestamp(const json::Json &object, const char *key) {
    const std::optional<QString> text = json::optionalText(object, key);
    if (!text) {
        return std::nullopt;
    }
    // Matches a designator at the end of the text, such as "Z", "+02:00" or "+0200". It is static
    // so that the pattern is built once.
    static const QRegularExpression zoned(QStringLiteral("(Z|[+-]\\d{2}:?\\d{2})$"), QRegularExpression::CaseInsensitiveOption);
    QDateTime parsed = QDateTime::fromString(*text, Qt::ISODateWithMs);
    if (!parsed.isValid()) {
        parsed = QDateTime::fromString(*text, Qt::ISODate);
    }
    if (!parsed.isValid()) {
        return std::nullopt;
    }
    if (zoned.match(text->trimmed()).hasMatch()) {
        // The offset is tested before the conversion because toUTC() resets it to zero. For
        // example, "2024-05-01T12:00:00+02:00" passes with 7200 seconds and becomes 10:00 UTC.
        if (std::abs(parsed.offsetFromUtc()) > json::maxOffsetSeconds) {
            return std::nullopt;
        }
        parsed = parsed.toUTC();
    } else {
        // Only the time specification is set, so a clock reading of 12:00 stays 12:00, now in
        // local time.
        parsed.setTimeSpec(Qt::LocalTime);
    }
    // A time the records could not write back as text counts as unreadable.
    return json::hasIsoText(parsed) ? std::optional(parsed) : std::nullopt;
}

QString sizeText(qint64 bytes) {
    const double n = static_cast<double>(bytes);
    // Units step by 1024 despite their decimal names: 1023 gives "1023 B" and 1536 gives "1.5 KB".
    // A negative count also ends here and is shown in bytes.
    if (bytes < 1024) {
        return QString::number(bytes) + QStringLiteral(" B");
    }
    if (bytes < 1048576) {
        return QString::number(n / 1024.0, 'f', 1) + QStringLiteral(" KB");
    }
    // Gigabytes are tested before the last return, which leaves it the range from 1048576 to
    // 1073741823. 1610612736 gives "1.50 GB", with two decimals where the smaller units have one.
    if (bytes > 1073741823) {
        return QString::number(n / 1073741824.0, 'f', 2) + QStringLiteral(" GB");
    }
    return QString::number(n / 1048576.0, 'f', 1) + QStringLiteral(" MB");
}

} // namespace filesync

namespace {
QDateTime timestampOr(const json::Json &object, const char *key, const QDateTime &now) {
    // Absent, null and unreadable times all become `now`, but a value of the wrong JSON type still
    // throws.
    return filesync::optionalTimestamp(object, key).value_or(now);
}
} // namespace

SyncFolder SyncFolder::fromJson(const json::Json &json, const QDateTime &now) {
    json::requireObject(json, "sync folder");
    SyncFolder f;
    f.id = json::requiredText(json, "id");
    f.deviceId = json::requiredText(json, "device_id");
    f.deviceName = json::textOr(json, "device_name", QString());
    f.displayName = json::requiredText(json, "display_name");
    f.path = json::requiredText(json, "path");
    f.createdAt = timestampOr(json, "created_at", now);
    return f;
}

json::OrderedJson SyncFolder::toJson() const {
    // The keys are those fromJson reads, so a folder can make the round trip. A UTC time is
    // written with "Z" and a local one without a designator, which is how optionalTimestamp tells
    // them apart.
    return json::OrderedJson{{"id", id.toStdString()},
                             {"device_id", deviceId.toStdString()},
                             {"device_name", deviceName.toStdString()},
                             {"display_name", displayName.toStdString()},
                             {"path", path.toStdString()},
                             {"created_at", createdAt.toString(Qt::ISODateWithMs).toStdString()}};
}

SyncSchedule SyncSchedule::fromJson(const json::Json &json, const QDateTime &now) {
    json::requireObject(json, "sync schedule");
    SyncSchedule s;
    s.id = json::requiredText(json, "id");
    s.sourceDeviceId = json::requiredText(json, "source_device_id");
    s.folderId = json::requiredText(json, "folder_id");
    s.folderName = json::textOr(json, "folder_name", QString());
    s.hostDeviceId = json::textOr(json, "host_device_id", QString());
    s.hostDeviceName = json::textOr(json, "host_device_name", QString());
    s.phonePath = json::requiredText(json, "phone_path");
    s.displayName = json::requiredText(json, "display_name");
    s.cronExpr = json::requiredText(json, "cron_expr");
    s.enabled = json::boolOr(json, "enabled", true);
    s.autoClearEnabled = json::boolOr(json, "auto_clear_enabled", false);
    s.autoClearAfterDays = json::integerOr(json, "auto_clear_after_days", 14);
    // The last run has no fallback: it stays empty, while the two times below take the same `now`
    // if missing.
    s.lastRunAt = filesync::optionalTimestamp(json, "last_run_at");
    s.createdAt = timestampOr(json, "created_at", now);
    s.updatedAt = timestampOr(json, "updated_at", now);
    return s;
}

// The nested optional separates "keep" from "clear". A plain std::nullopt keeps the last run; an
// empty std::optional<QDateTime> sets the outer level and clears it.
SyncSchedule SyncSchedule::copyWith(std::optional<bool> newEnabled, std::optional<std::optional<QDateTime>> newLastRunAt) const {
    SyncSchedule copy = *this;
    if (newEnabled) {
        copy.enabled = *newEnabled;
    }
    if (newLastRunAt) {
        copy.lastRunAt = *newLastRunAt;
    }
    return copy;
}

QString SyncSchedule::scheduleLabel() const {
    // Expressions are compared as text, not parsed, so an extra space or an equivalent spelling
    // falls through to the raw expression. "5 2 * * *" is returned unchanged.
    if (cronExpr == QStringLiteral("0 * * * *")) {
        return QStringLiteral("Every hour");
    }
    if (cronExpr == QStringLiteral("0 */4 * * *")) {
        return QStringLiteral("Every 4 hours");
    }
    if (cronExpr == QStringLiteral("0 */12 * * *")) {
        return QStringLiteral("Every 12 hours");
    }
    if (cronExpr == QStringLiteral("0 2 * * *")) {
        return QStringLiteral("Daily at 2 AM");
    }
    if (cronExpr == QStringLiteral("0 2 * * 0")) {
        return QStringLiteral("Weekly on Sunday");
    }
    return cronExpr;
}

SyncJob SyncJob::fromJson(const json::Json &json, const QDateTime &now) {
    json::requireObject(json, "sync job");
    SyncJob j;
    j.id = json::requiredText(json, "id");
    // The value is discarded; the call is there so that a job without a schedule id is rejected.
    json::requiredText(json, "schedule_id");
    j.scheduleName = json::textOr(json, "schedule_name", QString());
    j.status = json::requiredText(json, "status");
    j.modeUsed = json::optionalText(json, "mode_used");
    j.bytesTransferred = json::integerOr(json, "bytes_transferred", 0);
    j.filesSynced = json::integerOr(json, "files_synced", 0);
    // A missing count reads as zero, so a "completed" job that reports no failures counts as a
    // success in isSuccess().
    j.filesFailed = json::integerOr(json, "files_failed", 0);
    j.filesCleared = json::integerOr(json, "files_cleared", 0);
    // These results are dropped as well. A wrong JSON type in these fields fails the job, while an
    // unreadable time does not.
    filesync::optionalTimestamp(json, "started_at");
    filesync::optionalTimestamp(json, "completed_at");
    json::optionalText(json, "error_text");
    j.createdAt = timestampOr(json, "created_at", now);
    return j;
}

SharedHost SharedHost::fromJson(const json::Json &json) {
    json::requireObject(json, "shared host");
    // Values are matched to fields by position, so they must follow the declaration order.
    // Swapping the two strings would still compile.
    return SharedHost{json::requiredText(json, "device_id"), json::requiredText(json, "device_name"),
                      json::boolOr(json, "is_online", false)};
}

SyncHostInfo SyncHostInfo::fromJson(const json::Json &json) {
    json::requireObject(json, "sync host");
    SyncHostInfo h;
    h.deviceId = json::requiredText(json, "device_id");
    h.deviceName = json::textOr(json, "device_name", QString());
    h.agentToken = json::requiredText(json, "agent_token");
    h.previousAgentToken = json::optionalText(json, "previous_agent_token");
    // Read only for its type check; the rotation time is not kept.
    filesync::optionalTimestamp(json, "token_rotated_at");
    h.agentPort = json::integerOr(json, "agent_port", 8765);
    h.localIpv4 = json::optionalText(json, "local_ipv4");
    h.wgIp = json::optionalText(json, "wg_ip");
    h.isOnline = json::boolOr(json, "is_online", false);
    h.isShared = json::boolOr(json, "is_shared", false);
    return h;
}

QStringList SyncHostInfo::agentTokens() const {
    QStringList tokens{agentToken};
    // An empty previous token counts as none. With current "b" and previous "a" the list is "b",
    // "a"; without a previous one it holds just "b".
    if (previousAgentToken && !previousAgentToken->isEmpty()) {
        tokens.append(*previousAgentToken);
    }
    return tokens;
}

} // namespace tarnvale
