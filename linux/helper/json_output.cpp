#include "json_output.h"

namespace tarnvale::helper {

std::string encodeJson(const nlohmann::ordered_json &value)
{
    // Program output can hold bytes that are not UTF-8; they become U+FFFD instead of
    // aborting the dump.
    const std::string text =
        value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // These characters can only occur inside strings, so replacing them everywhere is exact.
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default: out += c;
        }
    }
    return out;
}

void writeJson(std::ostream &out, const nlohmann::ordered_json &value)
{
    out << encodeJson(value) << '\n';
    out.flush();
}

} // namespace tarnvale::helper
