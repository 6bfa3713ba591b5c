// One JSON value on standard output, two-space indent, then a newline. "<", ">" and "&" are
// escaped so that the output can be pasted into HTML or a terminal log viewer unchanged.
#pragma once

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

namespace tarnvale::helper {

std::string encodeJson(const nlohmann::ordered_json &value);
void writeJson(std::ostream &out, const nlohmann::ordered_json &value);

} // namespace tarnvale::helper
