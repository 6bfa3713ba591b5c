#pragma once

#include <QString>

#include <initializer_list>

namespace tarnvale {

// Builds an API path from a pattern whose "{}" placeholders take one value each. Every value
// is percent-encoded as a single path segment, so an id holding "/", "?", "#" or ".." cannot
// reach another endpoint; ordinary ids pass unchanged.
QString apiPath(const QString &pattern, std::initializer_list<QString> values);

// One value as a single, encoded path segment. Empty, "." and ".." are refused
// (std::invalid_argument): they would name another path.
QString pathSegment(const QString &value);

} // namespace tarnvale
