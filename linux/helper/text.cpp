#include "text.h"

#include <cstdio>

namespace tarnvale::helper {

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there are not one.
size_t utf8Length(std::string_view s, size_t i)
{
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    unsigned int cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past the Unicode range are not valid.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

} // namespace

std::string trimSpace(std::string_view s)
{
    size_t begin = 0;
    size_t end = s.size();
    while (begin < end && isSpace(s[begin])) ++begin;
    while (end > begin && isSpace(s[end - 1])) --end;
    return std::string(s.substr(begin, end - begin));
}

std::vector<std::string> splitFields(std::string_view s)
{
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isSpace(s[i])) ++i;
        size_t start = i;
        while (i < s.size() && !isSpace(s[i])) ++i;
        if (i > start) fields.emplace_back(s.substr(start, i - start));
    }
    return fields;
}

std::vector<std::string> splitTabs(std::string_view s)
{
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        const size_t tab = s.find('\t', start);
        fields.push_back(trimSpace(s.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start)));
        if (tab == std::string_view::npos) return fields;
        start = tab + 1;
    }
}

std::vector<std::string> splitLines(std::string_view s)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
        size_t nl = s.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.emplace_back(s.substr(start));
            return lines;
        }
        lines.emplace_back(s.substr(start, nl - start));
        start = nl + 1;
    }
}

std::string quote(std::string_view s)
{
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        const auto b = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\v': out += "\\v"; break;
        default:
            if (b >= 0x20 && b < 0x7F) {
                out += c;
            } else if (b >= 0x80) {
                const size_t len = utf8Length(s, i);
                if (len > 0) {
                    out.append(s.substr(i, len));
                    i += len;
                    continue;
                }
                char buf[5];
                std::snprintf(buf, sizeof buf, "\\x%02x", b);
                out += buf;
            } else {
                char buf[5];
                std::snprintf(buf, sizeof buf, "\\x%02x", b);
                out += buf;
            }
        }
        ++i;
    }
    out += '"';
    return out;
}

std::string joinWords(const std::vector<std::string> &words)
{
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ' ';
        out += words[i];
    }
    return out;
}

bool containsWords(std::string_view text, std::string_view phrase)
{
    if (phrase.empty()) return false;
    for (size_t pos = text.find(phrase); pos != std::string_view::npos;
         pos = text.find(phrase, pos + 1)) {
        const bool startOk = pos == 0 || isSpace(text[pos - 1]);
        const size_t end = pos + phrase.size();
        const bool endOk = end == text.size() || isSpace(text[end]);
        if (startOk && endOk) return true;
    }
    return false;
}

} // namespace tarnvale::helper
