#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnvale::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A record that cannot be read: a required value is missing or a value has the wrong type.
class FormatError : public std::runtime_error {
public:
    FormatError(std::string key, const std::string &problem)
        : std::runtime_error("FormatException: " + problem + " for \"" + key + "\""), m_key(std::move(key)) {}
    [[nodiscard]] const std::string &key() const { return m_key; }

private:
    std::string m_key;
};

// The deepest nesting accepted from outside; anything deeper could exhaust the stack when it is
// copied or dumped.
inline constexpr int maxDepth = 256;

// Parses JSON that comes from outside: none when the text is not JSON, a FormatError when it
// nests deeper than maxDepth (checked before anything is built).
std::optional<Json> parseUntrusted(std::string_view text);

// One key, or several alternatives where the first present (non-null) one wins.
class Keys {
public:
    Keys(const char *key) : m_keys{key} {} // NOLINT(google-explicit-constructor)
    Keys(std::initializer_list<const char *> keys) : m_keys(keys) {}
    [[nodiscard]] const std::vector<const char *> &all() const { return m_keys; }
    [[nodiscard]] std::string first() const { return m_keys.front(); }

private:
    std::vector<const char *> m_keys;
};

// The value under the first present key, or nullptr. `object` must be an object.
const Json *find(const Json &object, const Keys &keys, std::string *foundKey = nullptr);

// Requires `value` to be a JSON object; `what` names it in the error.
const Json &requireObject(const Json &value, const std::string &what);

QString requiredText(const Json &object, const Keys &keys);
std::optional<QString> optionalText(const Json &object, const Keys &keys);
QString textOr(const Json &object, const Keys &keys, const QString &fallback);

// Numbers of any kind, truncated toward zero; one outside the signed 64-bit range is a format
// error, never its wrapped value.
qint64 requiredInteger(const Json &object, const Keys &keys);
std::optional<qint64> optionalInteger(const Json &object, const Keys &keys);
qint64 integerOr(const Json &object, const Keys &keys, qint64 fallback);

std::optional<double> optionalNumber(const Json &object, const Keys &keys);

// Any JSON number truncated toward zero; none for anything else and for a number outside the
// signed 64-bit range (an unsigned 18446744073709551615 must not become -1). For readers with
// rules of their own; the readers above use it too.
std::optional<qint64> integerValue(const Json &value);

std::optional<bool> optionalBool(const Json &object, const Keys &keys);
bool boolOr(const Json &object, const Keys &keys, bool fallback);

// Absent gives an empty list.
QStringList textList(const Json &object, const Keys &keys);

// ISO-8601 with or without a zone (no zone means UTC); the result is in UTC. An offset beyond
// +-18:00, or an instant outside the years 1-9999, is refused: it could not be written back.
QDateTime requiredTime(const Json &object, const Keys &keys);
std::optional<QDateTime> optionalTime(const Json &object, const Keys &keys);
std::optional<QDateTime> parseIsoTime(const QString &text);
// The widest zone offset accepted from outside.
inline constexpr int maxOffsetSeconds = 18 * 3600;
// True when `time` (as it is stored: local, UTC or with an offset) lies in the years 1-9999,
// the range an ISO-8601 text can hold.
bool hasIsoText(const QDateTime &time);

// The records of a list under `key`, each read by `Record::fromJson`; absent or null is empty,
// anything but a list (or a bad element) fails the whole list.
template<typename Record>
QList<Record> recordList(const Json &object, const Keys &keys) {
    QList<Record> records;
    const Json *value = find(object, keys);
    if (!value) {
        return records;
    }
    if (!value->is_array()) {
        throw FormatError(keys.first(), "expected a list");
    }
    for (const auto &element : *value) {
        records.append(Record::fromJson(element));
    }
    return records;
}

// The records of a body that is itself a list (null is empty), each read by `Record::fromJson`;
// anything else, or a bad element, fails the whole list.
template<typename Record>
QList<Record> recordArray(const Json &body, const std::string &what) {
    QList<Record> records;
    if (body.is_null()) {
        return records;
    }
    if (!body.is_array()) {
        throw FormatError(what, "expected a list");
    }
    records.reserve(qsizetype(body.size()));
    for (const auto &element : body) {
        records.append(Record::fromJson(element));
    }
    return records;
}

// The text form of any JSON value: strings as they are, others as compact JSON.
QString textForm(const Json &value);

// A text, or null when there is none (the other way round of optionalText).
OrderedJson textOrNull(const std::optional<QString> &value);

} // namespace tarnvale::json
