#pragma once

#include <QString>

namespace tarnvale {

// Writes `text` to `path` for this user alone: created 0600 (or an older, wider file narrowed),
// never through a symbolic link, replaced in place and flushed to disk. Its directory is made
// when missing. Raises std::runtime_error naming the path and the system's reason.
void writePrivateFile(const QString &path, const QString &text);

} // namespace tarnvale
