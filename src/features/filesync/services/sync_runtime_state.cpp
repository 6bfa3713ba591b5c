/*
 * Keeps what file sync must remember between runs. A scan state is JSON in a file named after a
 * hash of the schedule id; the store holds counters, times and the last result under prefixed
 * keys. Both saveScanState and updateSentFiles go through saveRun, which reads the stored state,
 * merges the sent records and has writeState replace the file whole; loadScanState reads it back.
 * For failures, recordFailure yields the count that shouldNotifyFailure judges, and recordSuccess
 * clears what both have stored.
 */
#include "features/filesync/services/sync_runtime_state.h"

#include "core/json/reader.h"
#include "core/logging/categories.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale {

namespace {
// Stored values are found by these exact strings plus the id, so renaming a prefix orphans what is
// already kept under it.
const QString scanStatePrefix = QStringLiteral("sync_scan_state_");
const QString failureCountPrefix = QStringLiteral("sync_failure_count_");
const QString notifiedAtPrefix = QStringLiteral("sync_failure_notified_at_");
const QString lastResultPrefix = QStringLiteral("sync_last_result_");
const QString hasEnabledKey = QStringLiteral("sync_background_has_enabled_schedules");

// Only a record with every field whole is kept: a file without one is never auto-cleared.
QHash<QString, SentFile> readSentFiles(const json::Json &state) {
    QHash<QString, SentFile> sent;
    const auto records = state.find("sent_files");
    if (records == state.end() || !records->is_object()) {
        return sent;
    }
    for (const auto &[key, record] : records->items()) {
        if (!record.is_object()) {
            continue;
        }
        // A missing field, a string and a fraction such as 1.5 all give nullopt; the record is
        // then passed over alone while the others stay.
        const auto field = [&record](const char *name) -> std::optional<qint64> {
            const auto it = record.find(name);
            return it == record.end() || !it->is_number_integer() ? std::nullopt : json::integerValue(*it);
        };
        const auto size = field("size");
        const auto mtime = field("mtime_ms");
        const auto inode = field("inode");
        const auto changed = field("ctime_ns");
        if (size && mtime && inode && changed) {
            sent.insert(QString::fromStdString(key), SentFile{*size, *mtime, *inode, *changed});
        }
    }
    return sent;
}

// A JSON string, escaped as the parser reads it back.
void appendString(std::string &out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[(c >> 4) & 0xf];
            out += hex[c & 0xf];
        } else {
            out += c;
        }
    }
    out += '"';
}

// The records written straight as text, sorted by key: a document tree of a hundred thousand
// small objects took longer to build and print than the run took to send the files.
void appendSentFiles(std::string &out, const QHash<QString, SentFile> &sent) {
    // Points into `sent` rather than copying the records, so the map must not change until the
    // text is built.
    std::vector<std::pair<std::string, const SentFile *>> sorted;
    sorted.reserve(size_t(sent.size()));
    for (auto it = sent.constBegin(); it != sent.constEnd(); ++it) {
        sorted.emplace_back(it.key().toStdString(), &it.value());
    }
    std::sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    // Only an estimate to spare regrowth: longer records still fit, since the string grows as
    // needed.
    out.reserve(out.size() + sorted.size() * 112);
    out += '{';
    for (const auto &[key, record] : sorted) {
        // The text ends in an opening brace only before the first record; later ones follow a
        // closing brace and get a comma.
        if (out.back() != '{') {
            out += ',';
        }
        appendString(out, key);
        out += ":{\"size\":";
        out += std::to_string(record->size);
        out += ",\"mtime_ms\":";
        out += std::to_string(record->mtimeMs);
        out += ",\"inode\":";
        out += std::to_string(record->inode);
        out += ",\"ctime_ns\":";
        out += std::to_string(record->changedNs);
        out += '}';
    }
    out += '}';
}

// A schedule's scan state has a file of its own beside the store: it grows with the files
// backed up (100,000 entries and more), and the store is read by every process every minute.
QString stateFile(const KeyValueStore &prefs, const QString &scheduleId) {
    // The 32 hex digits are the first 16 bytes of the digest, so an id with slashes or of great
    // length still gives a plain file name of fixed size. The id cannot be read back from the
    // name.
    const QByteArray digest = QCryptographicHash::hash(scheduleId.toUtf8(), QCryptographicHash::Sha256).toHex().left(32);
    return QFileInfo(prefs.path()).absolutePath() + QStringLiteral("/sync-scan-state/") + QString::fromLatin1(digest) +
           QStringLiteral(".json");
}

// The stored text: the schedule's file, else what an earlier version kept in the store.
std::optional<QByteArray> storedText(const KeyValueStore &prefs, const QString &scheduleId) {
    // A file that opens wins even when it is empty; the store is asked only when the file cannot
    // be opened.
    QFile file(stateFile(prefs, scheduleId));
    if (file.open(QIODevice::ReadOnly)) {
        return file.readAll();
    }
    if (const std::optional<QString> legacy = prefs.getString(scanStatePrefix + scheduleId); legacy && !legacy->isEmpty()) {
        return legacy->toUtf8();
    }
    return std::nullopt;
}

// Gives an object or nothing: missing or empty text, malformed JSON and valid JSON of another
// kind, such as [1], all come back as nullopt. Callers can therefore look up keys without checking
// the type again.
std::optional<json::Json> storedState(const KeyValueStore &prefs, const QString &scheduleId) {
    const std::optional<QByteArray> text = storedText(prefs, scheduleId);
    if (!text || text->isEmpty()) {
        return std::nullopt;
    }
    std::optional<json::Json> parsed;
    try {
        parsed = json::parseUntrusted(std::string_view(text->constData(), size_t(text->size())));
    } catch (const json::FormatError &) {
    }
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    return parsed;
}

// Written whole to a unique temporary name and renamed into place, readable by the user alone:
// `state` (an object) with the sent records beside its other keys.
void writeState(KeyValueStore &prefs, const QString &scheduleId, const json::Json &state,
                const QHash<QString, SentFile> &sent) {
    const QString path = stateFile(prefs, scheduleId);
    const QString directory = QFileInfo(path).absolutePath();
    // mkpath also succeeds when the directory is already there, so this runs before every write.
    if (!QDir().mkpath(directory)) {
        throw std::runtime_error("cannot make " + directory.toStdString());
    }
    std::string text = state.dump();
    if (!sent.isEmpty()) {
        // `state` must not hold sent_files itself, or the key would appear twice. {"a":1} loses
        // its last brace and needs a comma before the new key; {} shrinks to a single brace, size
        // 1, and needs none.
        text.pop_back(); // the closing brace
        text += text.size() > 1 ? ",\"sent_files\":" : "\"sent_files\":";
        appendSentFiles(text, sent);
        text += '}';
    }
    QSaveFile file(path);
    const QByteArray bytes = QByteArray::fromStdString(text);
    // The order matters: the mode is narrowed before any content is written, and commit does the
    // rename last. A failure before the rename leaves the previous file in place, because
    // QSaveFile drops its temporary one when it is destroyed uncommitted.
    if (!file.open(QIODevice::WriteOnly) || ::fchmod(file.handle(), 0600) != 0 ||
        file.write(bytes) != bytes.size() || !file.commit()) {
        throw std::runtime_error("cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
    }
    // Only after the commit, so that a failed write leaves the older copy in the store to be read.
    if (prefs.contains(scanStatePrefix + scheduleId)) {
        prefs.remove(scanStatePrefix + scheduleId); // moved out of the shared store
    }
}
} // namespace

SyncRuntimeState::SyncRuntimeState(std::function<std::shared_ptr<KeyValueStore>()> prefs, std::shared_ptr<Clock> clock)
    : m_prefs(std::move(prefs)), m_clock(std::move(clock)) {}

// Damage is dropped piece by piece: a bad directory time, sent record or retry path is left out
// alone. The exception is a directory_mtimes of the wrong type, which empties the whole result,
// the two scan times included; a missing or null one just leaves the map empty.
SyncScanState SyncRuntimeState::loadScanState(const QString &scheduleId) const {
    const std::shared_ptr<KeyValueStore> prefs = m_prefs();
    const std::optional<json::Json> parsed = storedState(*prefs, scheduleId);
    if (!parsed) {
        // Reads the text a second time to tell a state that is there but cannot be used, which is
        // logged, from a schedule that has none yet.
        if (storedText(*prefs, scheduleId).value_or(QByteArray()).size() > 0) {
            qCInfo(lcStorage) << "unreadable scan state of" << scheduleId << "- the next run scans fully";
        }
        return {};
    }
    SyncScanState state;
    const auto field = [&](const char *key) -> std::optional<qint64> {
        const auto it = parsed->find(key);
        return it == parsed->end() || it->is_null() ? std::nullopt : json::integerValue(*it);
    };
    state.lastSuccessfulScanMs = field("last_successful_scan_ms");
    state.lastFullScanMs = field("last_full_scan_ms");
    const auto mtimes = parsed->find("directory_mtimes");
    if (mtimes != parsed->end() && mtimes->is_object()) {
        for (const auto &[path, value] : mtimes->items()) {
            if (const auto ms = json::integerValue(value)) {
                state.directoryMtimes.insert(QString::fromStdString(path), *ms);
            }
        }
    } else if (mtimes != parsed->end() && !mtimes->is_null()) {
        return {};
    }
    state.sentFiles = readSentFiles(*parsed);
    // A mark with one value missing or of the wrong type stays unset rather than half filled.
    if (const auto mark = parsed->find("clock_mark"); mark != parsed->end() && mark->is_object()) {
        const auto wall = mark->find("wall_ms");
        const auto id = mark->find("boot_id");
        const auto boot = mark->find("boot_ms");
        if (wall != mark->end() && wall->is_number_integer() && id != mark->end() && id->is_string() &&
            boot != mark->end() && boot->is_number_integer()) {
            state.clockMark = ClockMark{wall->get<qint64>(), QString::fromStdString(id->get<std::string>()),
                                        boot->get<qint64>()};
        }
    }
    if (const auto retry = parsed->find("retry_files"); retry != parsed->end() && retry->is_array()) {
        for (const json::Json &path : *retry) {
            if (path.is_string()) {
                state.retryFiles.append(QString::fromStdString(path.get<std::string>()));
            }
        }
    }
    return state;
}

void SyncRuntimeState::saveScanState(const QString &scheduleId, const QHash<QString, qint64> &directoryMtimes,
                                     std::optional<qint64> lastFullScanMs, qint64 lastSuccessfulScanMs,
                                     const QStringList &retryFiles, const std::optional<ClockMark> &clockMark) const {
    // No sent changes go along, so the stored sent records are written back as they are. The scan
    // fields are replaced: an empty `lastFullScanMs` removes the stored one.
    saveRun(scheduleId, ScanPart{directoryMtimes, lastFullScanMs, lastSuccessfulScanMs, retryFiles, clockMark}, {}, {});
}

void SyncRuntimeState::updateSentFiles(const QString &scheduleId, const QHash<QString, SentFile> &sent,
                                       const QStringList &forgotten) const {
    // Nothing to merge means no rewrite of a file that may be large.
    if (sent.isEmpty() && forgotten.isEmpty()) {
        return;
    }
    saveRun(scheduleId, std::nullopt, sent, forgotten);
}

// With a scan, the scan fields are built from it alone and only the sent records carry over;
// without one, the stored fields stay and just the sent records change. A failed write reaches the
// caller as an exception from writeState.
void SyncRuntimeState::saveRun(const QString &scheduleId, const std::optional<ScanPart> &scan,
                               const QHash<QString, SentFile> &sent, const QStringList &forgotten) const {
    const std::shared_ptr<KeyValueStore> prefs = m_prefs();
    // Read again: a run that overlapped this one may have recorded files of its own.
    std::optional<json::Json> stored = storedState(*prefs, scheduleId);
    QHash<QString, SentFile> records = stored ? readSentFiles(*stored) : QHash<QString, SentFile>{};
    if (records.isEmpty()) {
        records = sent; // a first run: nothing to merge
    } else {
        // Forgotten keys go first, so one that is also in `sent` ends up with its new record: with
        // a and b stored, both forgotten and b sent again, b remains with the values just sent.
        for (const QString &key : forgotten) {
            records.remove(key);
        }
        for (auto it = sent.constBegin(); it != sent.constEnd(); ++it) {
            records.insert(it.key(), it.value());
        }
    }
    if (!scan) {
        // The rest stays as it is; an unreadable state starts afresh (a full scan next).
        json::Json state = stored ? std::move(*stored) : json::Json::object();
        // writeState appends the merged records under this key itself.
        state.erase("sent_files");
        writeState(*prefs, scheduleId, state, records);
        return;
    }
    // Sorted maps: an insertion-ordered object looks every key up linearly, which for tens of
    // thousands of files took longer than sending them.
    json::Json mtimes = json::Json::object();
    for (auto it = scan->directoryMtimes.constBegin(); it != scan->directoryMtimes.constEnd(); ++it) {
        mtimes[it.key().toStdString()] = it.value();
    }
    // Built from nothing, so a key of the old state that is not set below disappears. Optional
    // parts are left out rather than written as null, and loadScanState reads their absence as
    // unset or empty.
    json::Json state{{"last_successful_scan_ms", scan->lastSuccessfulScanMs}};
    if (scan->lastFullScanMs) {
        state["last_full_scan_ms"] = *scan->lastFullScanMs;
    }
    state["directory_mtimes"] = std::move(mtimes);
    if (scan->clockMark) {
        state["clock_mark"] = {{"wall_ms", scan->clockMark->wallMs},
                               {"boot_id", scan->clockMark->bootId.toStdString()},
                               {"boot_ms", scan->clockMark->bootMs}};
    }
    if (!scan->retryFiles.isEmpty()) {
        json::Json retry = json::Json::array();
        for (const QString &path : scan->retryFiles) {
            retry.push_back(path.toStdString());
        }
        state["retry_files"] = std::move(retry);
    }
    writeState(*prefs, scheduleId, state, records);
}

// A missing count reads as 0, so the first failure returns 1 and the second returns 2, the lowest
// count shouldNotifyFailure accepts.
int SyncRuntimeState::recordFailure(const QString &id) const {
    const std::shared_ptr<KeyValueStore> prefs = m_prefs();
    const int count = static_cast<int>(prefs->getInt(failureCountPrefix + id).value_or(0)) + 1;
    prefs->setInt(failureCountPrefix + id, count);
    return count;
}

// Dropping the announcement time along with the count lets a new streak be announced at its second
// failure, even within a day of the last notice. The kept notice id stays, so the new notice can
// still replace the old one.
void SyncRuntimeState::recordSuccess(const QString &id) const {
    const std::shared_ptr<KeyValueStore> prefs = m_prefs();
    prefs->remove(failureCountPrefix + id);
    prefs->remove(notifiedAtPrefix + id);
}

// A true answer also stores the time, so asking again at once gives false: ask once per failure
// and act on the answer.
bool SyncRuntimeState::shouldNotifyFailure(const QString &id, int consecutiveFailures) const {
    if (consecutiveFailures < 2) {
        return false;
    }
    const std::shared_ptr<KeyValueStore> prefs = m_prefs();
    const qint64 now = m_clock->now().toMSecsSinceEpoch();
    // The interval is 86,400,000 ms. A failure 23 hours after the last announcement (82,800,000
    // ms) stays quiet, while one exactly 24 hours after passes, since the comparison is strict.
    // With no stored time, the failure is announced.
    if (const std::optional<qint64> last = prefs->getInt(notifiedAtPrefix + id); last && now - *last < noticeInterval.count()) {
        return false;
    }
    prefs->setInt(notifiedAtPrefix + id, now);
    return true;
}

// A new key kept per schedule has to be removed here too, or it outlives the schedule. The
// has-enabled flag belongs to no single schedule and is left to its setter.
void SyncRuntimeState::removeSchedule(const QString &scheduleId) const {
    const std::shared_ptr<KeyValueStore> prefs = m_prefs();
    // The result is ignored, as a schedule may have no file yet.
    QFile::remove(stateFile(*prefs, scheduleId));
    prefs->remove(scanStatePrefix + scheduleId);
    prefs->remove(failureCountPrefix + scheduleId);
    prefs->remove(notifiedAtPrefix + scheduleId);
    prefs->remove(lastResultPrefix + scheduleId);
    prefs->remove(QStringLiteral("sync_failure_notice_id_") + scheduleId);
}

// One JSON text under one key, so that time, outcome and line are replaced together. `warning` is
// stored only when true, and lastResult takes its absence for false.
void SyncRuntimeState::recordLastResult(const QString &scheduleId, bool success, const QString &text, bool warning) const {
    json::Json record = {{"at_ms", m_clock->now().toMSecsSinceEpoch()}, {"success", success}, {"text", text.toStdString()}};
    if (warning) {
        record["warning"] = true;
    }
    m_prefs()->setString(lastResultPrefix + scheduleId, QString::fromStdString(record.dump()));
}

std::optional<SyncLastResult> SyncRuntimeState::lastResult(const QString &scheduleId) const {
    const std::shared_ptr<KeyValueStore> prefs = m_prefs();
    prefs->reload(); // another process (the background check) may have written it
    const std::optional<QString> text = prefs->getString(lastResultPrefix + scheduleId);
    if (!text || text->isEmpty()) {
        return std::nullopt;
    }
    try {
        const std::optional<json::Json> parsed = json::parseUntrusted(text->toStdString());
        if (!parsed || !parsed->is_object()) {
            return std::nullopt;
        }
        const json::Json &record = *parsed;
        const auto at = record.find("at_ms");
        const auto success = record.find("success");
        const auto line = record.find("text");
        // The required fields are checked for type before they are read, since get throws on a
        // mismatch. A missing or non-boolean warning does not spoil the record.
        if (at == record.end() || !at->is_number_integer() || success == record.end() ||
            !success->is_boolean() || line == record.end() || !line->is_string()) {
            return std::nullopt;
        }
        const auto warning = record.find("warning");
        return SyncLastResult{QDateTime::fromMSecsSinceEpoch(at->get<qint64>(), Qt::UTC), success->get<bool>(),
                              QString::fromStdString(line->get<std::string>()),
                              warning != record.end() && warning->is_boolean() && warning->get<bool>()};
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

void SyncRuntimeState::setHasEnabledSchedules(bool any) const { m_prefs()->setBool(hasEnabledKey, any); }

// A flag that was never set counts as no enabled schedules.
bool SyncRuntimeState::hasEnabledSchedules() const { return m_prefs()->getBool(hasEnabledKey).value_or(false); }

SyncFailureNotice SyncFailureNotice::of(const QString &targetName, const QString &message, const QString &scheduleId) {
    SyncFailureNotice notice;
    notice.title = QStringLiteral("Backup to ") + targetName + QStringLiteral(" failed");
    // 120 characters pass unchanged; 121 are cut to 117 plus three dots, which is 120 again. The
    // cut comes before showFailure escapes the body, so it cannot split an escaped character in
    // two.
    notice.body = message.size() > 120 ? message.left(117) + QStringLiteral("...") : message;
    // A stable string hash (Java-style, 31 bits), so each schedule keeps one replaceable notice.
    quint32 hash = 0;
    // Unsigned arithmetic wraps on overflow, where a signed int would be undefined. For the id ab:
    // 0 * 31 + 97 = 97, then 97 * 31 + 98 = 3105.
    for (const QChar c : scheduleId) {
        hash = hash * 31 + c.unicode();
    }
    // Clearing the top bit keeps the int non-negative: 0x80000005 becomes 5.
    notice.id = static_cast<int>(hash & 0x7fffffffU);
    notice.payload = QStringLiteral("sync:") + scheduleId;
    return notice;
}

} // namespace tarnvale
