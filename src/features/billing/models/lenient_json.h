#pragma once

#include "core/json/reader.h"

#include <QDateTime>
#include <QString>

#include <optional>

// The lenient reading rules of the billing answers: the backend sends numbers as text and the
// other way round, so only a price that is no number makes an answer unreadable.
namespace tarnvale::billing_json {

// Any non-null value as text; null or absent gives none.
std::optional<QString> textForm(const json::Json &object, const char *key);
// True only for the JSON boolean true.
bool strictTrue(const json::Json &object, const char *key);
// Integers as they are, other numbers truncated, anything else parsed as decimal text; 0 when
// absent or unparseable.
qint64 integerRule(const json::Json &object, const char *key);
// The same, but absent, null or unparseable gives none.
std::optional<qint64> optionalIntegerRule(const json::Json &object, const char *key);
// The value's text as an ISO 8601 time; none when absent, null or not a time.
std::optional<QDateTime> dateRule(const json::Json &object, const char *key);
// Absent or null gives none; a number is taken, anything else must be decimal text.
// Throws json::FormatError when it is not.
std::optional<double> decimalRule(const json::Json &object, const char *key);

} // namespace tarnvale::billing_json
