#include "features/vpn/services/traffic_usage_store.h"

#include "core/json/reader.h"
#include "core/logging/categories.h"
#include "features/vpn/models/session_record.h"

namespace tarnvale {

TrafficUsageStore::TrafficUsageStore(std::function<std::shared_ptr<KeyValueStore>()> prefs, std::shared_ptr<Clock> clock)
    : m_prefs(std::move(prefs)), m_clock(std::move(clock)) {}

QString TrafficUsageStore::currentMonthKey() const { return m_clock->now().toLocalTime().toString(QStringLiteral("yyyy-MM")); }

TrafficUsageTotals TrafficUsageStore::loadMonthlyTotals() const {
    const std::shared_ptr<KeyValueStore> prefs = m_prefs();
    const QString month = currentMonthKey();
    if (prefs->getString(monthKey) != month) {
        prefs->setString(monthKey, month);
        prefs->setInt(monthDownloadKey, 0);
        prefs->setInt(monthUploadKey, 0);
    }
    const auto counter = [&](const QString &key) -> qint64 {
        const std::optional<qint64> value = prefs->getInt(key);
        if (!value && prefs->contains(key)) {
            qCWarning(lcStorage) << "traffic usage: unreadable" << key << "- counting the month from zero";
            prefs->setInt(key, 0);
        }
        return value.value_or(0);
    };
    return TrafficUsageTotals{counter(monthDownloadKey), counter(monthUploadKey)};
}

QHash<QString, TrafficUsageTotals> TrafficUsageStore::loadSessionTotals() const {
    QHash<QString, TrafficUsageTotals> totals;
    const std::optional<QString> text = m_prefs()->getString(sessionsKey);
    if (!text || text->isEmpty()) {
        return totals;
    }
    std::optional<json::Json> parsed;
    try {
        parsed = json::parseUntrusted(text->toStdString());
    } catch (const json::FormatError &) {
        parsed.reset();
    }
    if (!parsed || !parsed->is_object()) {
        qCWarning(lcStorage) << "traffic usage: stored session totals are unreadable, ignoring them";
        return totals;
    }
    for (const auto &[id, entry] : parsed->items()) {
        if (entry.is_null()) {
            totals.insert(QString::fromStdString(id), {});
            continue;
        }
        if (!entry.is_object()) {
            qCWarning(lcStorage) << "traffic usage: stored session totals are unreadable, ignoring them";
            return {};
        }
        totals.insert(QString::fromStdString(id),
                      TrafficUsageTotals{lenientByteCount(entry, {"download"}), lenientByteCount(entry, {"upload"})});
    }
    return totals;
}

TrafficUsageTotals TrafficUsageStore::addTraffic(const QString &sessionId, TrafficUsageTotals delta) {
    const std::shared_ptr<KeyValueStore> prefs = m_prefs();
    TrafficUsageTotals month = loadMonthlyTotals();
    month.downloadBytes += delta.downloadBytes;
    month.uploadBytes += delta.uploadBytes;
    prefs->setInt(monthDownloadKey, month.downloadBytes);
    prefs->setInt(monthUploadKey, month.uploadBytes);

    // Insertion order tells the oldest session; an unreadable text starts over.
    json::OrderedJson sessions = json::OrderedJson::object();
    if (const std::optional<QString> text = prefs->getString(sessionsKey); text && !text->isEmpty()) {
        sessions = json::OrderedJson::parse(text->toStdString(), nullptr, false);
        if (!sessions.is_object()) {
            sessions = json::OrderedJson::object();
        }
    }
    const std::string id = sessionId.toStdString();
    TrafficUsageTotals before;
    if (const auto entry = sessions.find(id); entry != sessions.end() && entry->is_object()) {
        const json::Json known = json::Json::parse(entry->dump());
        before = {lenientByteCount(known, {"download"}), lenientByteCount(known, {"upload"})};
    }
    sessions.erase(id);
    sessions[id] = {{"download", before.downloadBytes + delta.downloadBytes}, {"upload", before.uploadBytes + delta.uploadBytes}};
    while (sessions.size() > static_cast<size_t>(keptSessions)) {
        sessions.erase(sessions.begin());
    }
    prefs->setString(sessionsKey, QString::fromStdString(sessions.dump()));
    return month;
}

} // namespace tarnvale
