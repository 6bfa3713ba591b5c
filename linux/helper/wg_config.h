// WireGuard configuration files handed to wg-quick.
//
// The caller names the file and the helper reads it as root, so the file may be any
// root-owned *.conf. It is read once with a strict reader that knows only the keys of a node
// or client config, and wg-quick is given a private copy of the canonical text the reader
// wrote, never the file itself: nothing else in the file reaches wg-quick, and no error quotes
// the file's content. Hooks (PreUp, PostUp, PreDown, PostDown), which wg-quick runs as root
// shell commands and the app never writes, are refused.
#pragma once

#include "error.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace tarnvale::helper {

// The file wg-quick reads for `arg`: a bare interface name stands for
// /etc/wireguard/<name>.conf, anything else is a path.
std::string wgQuickConfigFile(const std::string &arg);

// The interface name wg-quick takes from a config file's name, empty when the name is not an
// interface name followed by ".conf" (wg-quick refuses those).
std::string wgQuickInterfaceName(const std::string &file);

// What a config is read for. The client tunnel's routing table and firewall mark are the
// helper's own (see client.h), so a client config may set neither FwMark nor Table.
enum class ConfigUse { Node, Client };

// The largest config read: a client config has one peer, a node config one per device it
// carries (about 200 bytes each), so the node's limit leaves room for the largest accounts
// while a huge or sparse file is still refused before it is read.
constexpr std::size_t kMaxClientConfigSize = 64 * 1024;
constexpr std::size_t kMaxNodeConfigSize = 16 * 1024 * 1024;
// How long reading a config may take: a file on a hung mount must not hold the run.
constexpr std::chrono::milliseconds kConfigReadTimeout{5000};

// The canonical text of a config: "[Interface]" with its keys, then each "[Peer]" after an
// empty line with its keys, one "Key = value" line per key in the file's order, keys and
// section names in their usual spelling, lists joined with ", ", no comments. Errors name a
// line number and never its content.
Result<std::string> canonicalConfig(const std::string &text, ConfigUse use = ConfigUse::Node);

class CheckedConfig {
public:
    CheckedConfig(const CheckedConfig &) = delete;
    CheckedConfig &operator=(const CheckedConfig &) = delete;
    ~CheckedConfig();

    // Reads `arg` (as wg-quick would), checks it and writes the private copy under `baseDir`.
    static Result<std::shared_ptr<CheckedConfig>> create(const std::string &arg, const std::string &baseDir);

    struct Canonical {
        std::string interfaceName; // from the file name
        std::string text;          // canonicalConfig() of the file
    };
    // The checking half of create(): the file's interface name and canonical text. The file
    // is read within `timeout` and up to the size limit of its use.
    static Result<Canonical> read(const std::string &arg, ConfigUse use = ConfigUse::Node,
                                  std::chrono::milliseconds timeout = kConfigReadTimeout);

    // Path of the private copy; it has the original's file name, so the interface is the same.
    [[nodiscard]] const std::string &path() const { return path_; }

private:
    CheckedConfig(std::string dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {}
    std::string dir_;
    std::string path_;
};

// A canonical config without the [Interface] keys only wg-quick applies (Address, DNS, MTU,
// Table, SaveConfig): the text `wg syncconf` takes.
std::string wireGuardOnlyText(const std::string &canonical);
// Whether `key` is one of those keys.
bool isWgQuickOnlyKey(const std::string &key);

// The directory for private copies: /run/tarnvale-node when /run exists (memory-backed), else /tmp.
std::string defaultConfigCopyBase();

} // namespace tarnvale::helper
