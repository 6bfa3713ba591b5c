// Everything a command touches from outside: programs, log, state file, the forwarding
// switch, the clock and the output streams. Tests build one around fakes and temp files.
#pragma once

#include "command_runner.h"
#include "error.h"
#include "log.h"
#include "state.h"

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

namespace tarnvale::helper {

struct Context {
    CommandRunner &run;
    Logger &log;
    StateStore &state;
    std::ostream &out; // standard output: JSON only
    std::ostream &err; // standard error: log lines, usage, parser messages
    std::string ipForwardPath = "/proc/sys/net/ipv4/ip_forward";
    std::string configCopyBase; // where checked copies of WireGuard configs are made
    std::function<std::chrono::system_clock::time_point()> now = [] {
        return std::chrono::system_clock::now();
    };
    // Where client-up keeps the config of the client tunnel it brought up (root only, 0700).
    std::string clientStateDir = "/run/tarnvale-client";
    // Where sync-node keeps the config text it last applied (root only, 0700).
    std::string nodeStateDir = "/run/tarnvale-node";
    // Whether a program is installed on the helper's search path.
    std::function<bool(const std::string &)> hasProgram = nullptr;
    // Whether systemd-resolved runs here (its varlink socket exists).
    std::function<bool()> resolvedRunning = nullptr;
    // The kernel's index of an interface, 0 when there is none, asked without starting a
    // program; unset, the client commands ask ip instead.
    std::function<unsigned(const std::string &)> interfaceIndexOf = nullptr;
    // The user on whose behalf the helper runs (callerUidFromEnvironment() when unset).
    std::function<Result<unsigned>()> callerUid = nullptr;
};

} // namespace tarnvale::helper
