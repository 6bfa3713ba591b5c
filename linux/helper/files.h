// Reading files that sit where someone else could have put something else: a link, a FIFO,
// a device or a directory.
#pragma once

#include "error.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace tarnvale::helper {

// Reads the regular file at `path` whole, without following a symbolic link there and
// without blocking on a FIFO or a device. Error texts carry no path: "not a regular file",
// "larger than N bytes", or the system's text. `missing` is set when nothing is at `path`.
Result<std::string> readRegularFile(const std::string &path, std::size_t maxSize, bool *missing = nullptr);

// As readRegularFile, but gives up after `timeout`: a file on a hung network or FUSE mount can
// block open() and read() in a wait that only SIGKILL ends, so a child process does the
// reading and is killed at the deadline ("not read within N ms").
Result<std::string> readRegularFileWithin(const std::string &path, std::size_t maxSize,
                                          std::chrono::milliseconds timeout);

// Makes `path` a directory only its owner (this process's user) can enter: created 0700, or
// an existing one narrowed to 0700. A link or anything not owned by us is refused.
Status ensurePrivateDirectory(const std::string &path);

// Writes `text` to `path` (created 0600 or truncated, never through a symbolic link).
Status writePrivateFile(const std::string &path, const std::string &text);

} // namespace tarnvale::helper
