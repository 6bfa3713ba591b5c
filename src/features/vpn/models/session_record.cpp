/*
 * Reads one recorded session from JSON and works out its length; id and start time are required,
 * other fields have fallbacks, and byte counts may come under several names and types.
 */
#include "features/vpn/models/session_record.h"

namespace tarnvale {

// Keys are tried in the order given. With download_bytes "n/a", no bytes_downloaded and rx_bytes "
// 42 ", the first fails to convert, the second is skipped and the third is trimmed to 42.
qint64 lenientByteCount(const json::Json &object, std::initializer_list<const char *> keys) {
    for (const char *key : keys) {
        const auto it = object.find(key);
        if (it == object.end()) {
            continue;
        }
        if (it->is_number()) {
            if (const std::optional<qint64> value = json::integerValue(*it)) {
                return *value;
            }
            // A number that yields no integer value moves on to the next key instead of ending the
            // search with 0.
            continue;
        }
        if (it->is_string()) {
            bool ok = false;
            const qint64 value = QString::fromStdString(it->get<std::string>()).trimmed().toLongLong(&ok);
            if (ok) {
                return value;
            }
        }
    }
    return 0;
}

SessionRecord SessionRecord::fromJson(const json::Json &json) {
    json::requireObject(json, "session");
    SessionRecord r;
    r.id = json::requiredText(json, "id");
    r.sourceDeviceName = json::optionalText(json, "source_device_name");
    r.targetType = json::textOr(json, "target_type", QString());
    r.targetId = json::textOr(json, "target_id", QString());
    r.targetName = json::optionalText(json, "target_name");
    r.resolvedDeviceId = json::textOr(json, "resolved_device_id", QString());
    r.resolvedDeviceName = json::optionalText(json, "resolved_device_name");
    r.mode = json::textOr(json, "mode", QStringLiteral("peer"));
    r.status = json::textOr(json, "status", QStringLiteral("ended"));
    r.startedAt = json::requiredTime(json, "started_at");
    // Without this field endedAt stays unset, which durationSeconds() takes to mean that the
    // session has not ended.
    if (const auto ended = json::optionalText(json, "ended_at")) {
        r.endedAt = json::parseIsoTime(*ended);
    }
    r.downloadBytes = lenientByteCount(json, {"download_bytes", "bytes_downloaded", "rx_bytes"});
    r.uploadBytes = lenientByteCount(json, {"upload_bytes", "bytes_uploaded", "tx_bytes"});
    return r;
}

std::optional<qint64> SessionRecord::durationSeconds() const {
    if (!endedAt) {
        return std::nullopt;
    }
    // Whole seconds: 10:00:00 to 10:01:30 gives 90, and an end before the start gives a negative
    // number.
    return startedAt.secsTo(*endedAt);
}

} // namespace tarnvale
