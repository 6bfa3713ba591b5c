#pragma once

#include "dev_backend.h"

#include <vector>

namespace devbackend {

// Refuses keys an endpoint does not know and values of the wrong JSON type, as a strict backend
// does. A field that is not `required` may be absent.
struct Field {
    const char *key;
    bool (*check)(const Json &);
    bool required;
    const char *what;
};

inline bool isText(const Json &v) { return v.is_string(); }
inline bool isNonEmptyText(const Json &v) { return v.is_string() && !v.get<std::string>().empty(); }
inline bool isBool(const Json &v) { return v.is_boolean(); }
inline bool isInteger(const Json &v) { return v.is_number_integer(); }
inline bool isList(const Json &v) { return v.is_array(); }
inline bool isTextOrNull(const Json &v) { return v.is_string() || v.is_null(); }

// False after sending the 400 answer.
bool checkFields(const Json &body, const std::vector<Field> &fields, httplib::Response &res);

} // namespace devbackend
