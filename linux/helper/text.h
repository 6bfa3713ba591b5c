// Small text helpers shared by the parsers and checks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnvale::helper {

// Drops surrounding white space (blank, tab, newline, carriage return, vertical tab, form feed).
std::string trimSpace(std::string_view s);

// Splits at runs of white space; no empty fields.
std::vector<std::string> splitFields(std::string_view s);

// Splits at each newline.
std::vector<std::string> splitLines(std::string_view s);

// Splits at each tab, each field trimmed; empty fields stay (`wg show dump` lines).
std::vector<std::string> splitTabs(std::string_view s);

// Double-quoted, with escapes for quotes, backslashes, control characters and bytes that are
// not UTF-8, so that hostile input shows up readably in a message.
std::string quote(std::string_view s);

std::string joinWords(const std::vector<std::string> &words);

// True when `phrase` occurs in `text` as whole words: it starts at the beginning or after
// white space, and ends at the end or before white space.
bool containsWords(std::string_view text, std::string_view phrase);

} // namespace tarnvale::helper
