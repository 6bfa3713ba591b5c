/*
 * Counts traffic in memory and writes it to the key/value store in batches. addTraffic() collects
 * pending counts, and flush() moves them out when the write interval has passed, when the month
 * changes, before session totals are read and on destruction. The pending month holds full totals,
 * which overwrite the stored ones, while pending sessions hold deltas, which are added to what is
 * stored. m_pendingMonth marks whether anything is pending.
 */
#include "features/vpn/services/traffic_usage_store.h"

#include "core/json/reader.h"
#include "core/logging/categories.h"
#include "features/vpn/models/session_record.h"

namespace tarnvale {

TrafficUsageStore::TrafficUsageStore(std::function<std::shared_ptr<KeyValueStore>()> prefs, std::shared_ptr<Clock> clock)
    : m_prefs(std::move(prefs)), m_clock(std::move(clock)) {}

TrafficUsageStore::~TrafficUsageStore() {
    // An exception leaving a destructor would end the program, so a failing store is only logged
    // here.
    try {
        flush();
    } catch (const std::exception &e) {
        qCWarning(lcStorage) << "traffic usage: last counts not written:" << e.what();
    }
}

QString TrafficUsageStore::currentMonthKey() const { return m_clock->now().toLocalTime().toString(QStringLiteral("yyyy-MM")); }

TrafficUsageTotals TrafficUsageStore::loadMonthlyTotals() const {
    const QString month = currentMonthKey();
    // An empty optional equals no string, so with nothing pending the totals come from the store.
    if (m_pendingMonth == month) {
        return m_monthTotals; // counted, not yet written
    }
    const std::shared_ptr<KeyValueStore> prefs = m_prefs();
    if (prefs->getString(monthKey) != month) {
        prefs->setString(monthKey, month);
        prefs->setInt(monthDownloadKey, 0);
        prefs->setInt(monthUploadKey, 0);
    }
    const auto counter = [&](const QString &key) -> qint64 {
        const std::optional<qint64> value = prefs->getInt(key);
        // The key exists but gives no integer: it is reset, so the next read finds a valid 0. A
        // key that is missing altogether counts as 0 without a warning.
        if (!value && prefs->contains(key)) {
            qCWarning(lcStorage) << "traffic usage: unreadable" << key << "- counting the month from zero";
            prefs->setInt(key, 0);
        }
        return value.value_or(0);
    };
    return TrafficUsageTotals{counter(monthDownloadKey), counter(monthUploadKey)};
}

QHash<QString, TrafficUsageTotals> TrafficUsageStore::loadSessionTotals() {
    flush();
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
        // A null entry counts as zero traffic for its session, while any other non-object discards
        // the whole map, including entries already read.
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
    const QString month = currentMonthKey();
    if (m_pendingMonth && *m_pendingMonth != month) {
        flush(); // the counts so far belong to the month that just ended
    }
    if (!m_pendingMonth) {
        // m_pendingMonth is empty here, so this reads the store. It must be set only afterwards,
        // or loadMonthlyTotals() would hand back the old m_monthTotals.
        m_monthTotals = loadMonthlyTotals();
        m_pendingMonth = month;
    }
    m_monthTotals.downloadBytes += delta.downloadBytes;
    m_monthTotals.uploadBytes += delta.uploadBytes;
    // Only the last entry is compared: counts for A, A, B, A make three entries, and the sum stays
    // right because write() adds each one.
    if (!m_pendingSessions.isEmpty() && m_pendingSessions.back().first == sessionId) {
        m_pendingSessions.back().second.downloadBytes += delta.downloadBytes;
        m_pendingSessions.back().second.uploadBytes += delta.uploadBytes;
    } else {
        m_pendingSessions.append({sessionId, delta});
    }
    const TrafficUsageTotals totals = m_monthTotals;
    // The first count is written at once. After that, counts at 0, 4, 9 and 12 seconds cause
    // writes at 0 and 12.
    if (!m_lastWriteAt || m_clock->monotonic() - *m_lastWriteAt >= writeInterval) {
        flush();
    }
    return totals;
}

void TrafficUsageStore::flush() {
    if (!m_pendingMonth) {
        return;
    }
    const std::shared_ptr<KeyValueStore> prefs = m_prefs();
    // The pending state is emptied before anything is written, so a store call that throws cannot
    // make a later flush add the same session deltas twice.
    const QList<std::pair<QString, TrafficUsageTotals>> sessions = std::exchange(m_pendingSessions, {});
    const QString month = *std::exchange(m_pendingMonth, std::nullopt);
    m_lastWriteAt = m_clock->monotonic();
    // A month that ended while counting keeps its totals under its own key.
    if (prefs->getString(monthKey) == month || !prefs->contains(monthKey)) {
        // When a read in a new month has already moved the stored key on, this block is skipped
        // and the old totals cannot overwrite the new counters. The session deltas below are
        // written either way.
        prefs->setString(monthKey, month);
        prefs->setInt(monthDownloadKey, m_monthTotals.downloadBytes);
        prefs->setInt(monthUploadKey, m_monthTotals.uploadBytes);
    }
    for (const auto &[sessionId, delta] : sessions) {
        write(sessionId, delta, prefs);
    }
}

void TrafficUsageStore::write(const QString &sessionId, TrafficUsageTotals delta, const std::shared_ptr<KeyValueStore> &prefs) const {
    // Insertion order tells the oldest session; an unreadable text starts over.
    json::OrderedJson sessions = json::OrderedJson::object();
    if (const std::optional<QString> text = prefs->getString(sessionsKey); text && !text->isEmpty()) {
        // With exceptions turned off, a parse error gives a discarded value, which is not an
        // object and so is replaced below.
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
    // Erasing and inserting again moves the session to the end, so the front holds the one written
    // longest ago. With 500 kept, a 501st session drops that one.
    sessions.erase(id);
    sessions[id] = {{"download", before.downloadBytes + delta.downloadBytes}, {"upload", before.uploadBytes + delta.uploadBytes}};
    while (sessions.size() > static_cast<size_t>(keptSessions)) {
        sessions.erase(sessions.begin());
    }
    prefs->setString(sessionsKey, QString::fromStdString(sessions.dump()));
}

} // namespace tarnvale
