/*
 * Reads single values out of a JSON object while tolerating unexpected types. The rules look their
 * key up through valueAt() and then convert what they found; the integer rules share integerOf()
 * and differ in whether a failed parse becomes 0 or none. decimalRule() alone throws a format
 * error of its own for unusable text.
 */
#include "features/billing/models/lenient_json.h"

#include <cmath>

namespace tarnvale::billing_json {

namespace {
// The pointer refers into the object, so it must not outlive it; null means the key is absent.
const json::Json *valueAt(const json::Json &object, const char *key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<qint64> integerOf(const json::Json &value) {
    if (value.is_number()) {
        return json::integerValue(value);
    }
    bool ok = false;
    // Null becomes empty text and so fails to parse. The text " 42 " gives 42, while the text
    // "4.5" gives none.
    const qint64 parsed = (value.is_null() ? QString() : json::textForm(value)).trimmed().toLongLong(&ok);
    return ok ? std::optional(parsed) : std::nullopt;
}
} // namespace

std::optional<QString> textForm(const json::Json &object, const char *key) {
    const json::Json *value = valueAt(object, key);
    if (!value || value->is_null()) {
        return std::nullopt;
    }
    return json::textForm(*value);
}

bool strictTrue(const json::Json &object, const char *key) {
    const json::Json *value = valueAt(object, key);
    // The type test has to precede get<bool>(), which throws on other types; 1 and "true" give
    // false.
    return value && value->is_boolean() && value->get<bool>();
}

qint64 integerRule(const json::Json &object, const char *key) {
    const json::Json *value = valueAt(object, key);
    return value ? integerOf(*value).value_or(0) : 0;
}

std::optional<qint64> optionalIntegerRule(const json::Json &object, const char *key) {
    const json::Json *value = valueAt(object, key);
    if (!value || value->is_null()) {
        return std::nullopt;
    }
    return integerOf(*value);
}

std::optional<QDateTime> dateRule(const json::Json &object, const char *key) {
    const auto text = textForm(object, key);
    return text ? json::parseIsoTime(*text) : std::nullopt;
}

std::optional<double> decimalRule(const json::Json &object, const char *key) {
    const json::Json *value = valueAt(object, key);
    if (!value || value->is_null()) {
        return std::nullopt;
    }
    if (value->is_number()) {
        return value->get<double>();
    }
    bool ok = false;
    const double parsed = json::textForm(*value).toDouble(&ok);
    if (!ok || !std::isfinite(parsed)) {
        throw json::FormatError(key, "expected a decimal number");
    }
    return parsed;
}

} // namespace tarnvale::billing_json
