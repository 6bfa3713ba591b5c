// Reading files that sit where someone else could have put something else: a link, a FIFO,
// a device or a directory.
#pragma once

#include "error.h"

#include <cstddef>
#include <string>

namespace tarnvale::helper {

// Reads the regular file at `path` whole, without following a symbolic link there and
// without blocking on a FIFO or a device. Error texts carry no path: "not a regular file",
// "larger than N bytes", or the system's text. `missing` is set when nothing is at `path`.
Result<std::string> readRegularFile(const std::string &path, std::size_t maxSize, bool *missing = nullptr);

// Makes `path` a directory only its owner (this process's user) can enter: created 0700, or
// an existing one narrowed to 0700. A link or anything not owned by us is refused.
Status ensurePrivateDirectory(const std::string &path);

// Writes `text` to `path` (created 0600 or truncated, never through a symbolic link).
Status writePrivateFile(const std::string &path, const std::string &text);

} // namespace tarnvale::helper
