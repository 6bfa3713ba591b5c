// WireGuard configuration files handed to wg-quick.
//
// wg-quick runs the PreUp, PostUp, PreDown and PostDown lines of a configuration as root
// shell commands. The app never writes them, so a file that holds one is refused. The file
// is read once, checked, and wg-quick is given a private root-owned copy of exactly what was
// checked, so the file cannot be swapped between the check and its use.
#pragma once

#include "error.h"

#include <memory>
#include <string>

namespace tarnvale::helper {

// The file wg-quick reads for `arg`: a bare interface name stands for
// /etc/wireguard/<name>.conf, anything else is a path.
std::string wgQuickConfigFile(const std::string &arg);

// The interface name wg-quick takes from a config file's name, empty when the name is not an
// interface name followed by ".conf" (wg-quick refuses those).
std::string wgQuickInterfaceName(const std::string &file);

// Reasons the text must not reach wg-quick, empty when it is fine.
std::string configTextProblem(const std::string &text);

class CheckedConfig {
public:
    CheckedConfig(const CheckedConfig &) = delete;
    CheckedConfig &operator=(const CheckedConfig &) = delete;
    ~CheckedConfig();

    // Reads `arg` (as wg-quick would), checks it and writes the private copy under `baseDir`.
    // `wgQuickWouldFail` is set when the error is one wg-quick itself would stop at before
    // running anything (no such file, a file name that is not an interface name).
    static Result<std::shared_ptr<CheckedConfig>> create(const std::string &arg,
                                                         const std::string &baseDir,
                                                         bool *wgQuickWouldFail = nullptr);

    // Path of the private copy; it has the original's file name, so the interface is the same.
    [[nodiscard]] const std::string &path() const { return path_; }

private:
    CheckedConfig(std::string dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {}
    std::string dir_;
    std::string path_;
};

// The directory for private copies: /run when it exists (memory-backed), else /tmp.
std::string defaultConfigCopyBase();

} // namespace tarnvale::helper
