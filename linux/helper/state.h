// What the helper remembers between runs, kept in a small JSON file only root can read.
#pragma once

#include "error.h"
#include "log.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace tarnvale::helper {

struct ExitNodeState {
    std::string vpnIf;
    std::string wanIf;
    std::string clientCidr;
    std::string configPath;
    std::string physicalIp;
    std::string breakoutGateway;
    std::string breakoutSource;
    bool preferLocalExitBreakout = false;
    std::string originalIpForward;
    bool managedIpForward = false;
    std::chrono::system_clock::time_point updatedAt{};

    bool operator==(const ExitNodeState &) const = default;
};

// UTC, RFC 3339, with up to nine fractional digits and no trailing zeros.
std::string formatRfc3339Utc(std::chrono::system_clock::time_point t);

// The file's exact bytes: two-space indent, fixed key order, empty texts and false flags left
// out, no trailing newline.
std::string encodeState(const ExitNodeState &state);

class StateStore {
public:
    static constexpr const char *kDefaultPath = "/var/lib/tarnvale-exit/state.json";

    explicit StateStore(std::string path = kDefaultPath) : path_(std::move(path)) {}

    static constexpr std::size_t kMaxSize = 64 * 1024;

    // A missing file is the empty state without an error. Anything else than a regular file
    // of at most kMaxSize bytes holding a JSON object whose known fields have their types is
    // the empty state with the error (callers carry on with the empty state).
    [[nodiscard]] Result<ExitNodeState> loadRaw() const;
    // As loadRaw, logging why a file was ignored.
    [[nodiscard]] ExitNodeState load(Logger &log) const;
    [[nodiscard]] Status save(const ExitNodeState &state) const;
    [[nodiscard]] Status remove() const;
    [[nodiscard]] const std::string &path() const { return path_; }

private:
    std::string path_;
};

// The kernel's IPv4 forwarding switch, trimmed.
Result<std::string> readIpForward(const std::string &path);

} // namespace tarnvale::helper
