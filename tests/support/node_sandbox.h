#pragma once

#include <string>

namespace tarnvale::testing {

// Runs this program again inside fresh network, mount and PID namespaces when it is root, so
// that the real helper, wg-quick and nft change only a throw-away machine: /run and /var/lib
// are private, loopback is up, and an uplink wan0 (10.9.0.2/24, default via 10.9.0.1) exists.
// Everything started inside dies with the program. Call first thing in main(); returns inside
// the sandbox (or when none can be had, see nodeSandboxUnavailable()).
void enterNodeSandbox(int argc, char **argv);

// Empty inside a ready sandbox; otherwise why the kernel tests cannot run here.
std::string nodeSandboxUnavailable();

// Runs a shell command inside and returns its standard output.
std::string shell(const std::string &command);

} // namespace tarnvale::testing
