#include "wg_config.h"

#include "files.h"
#include "text.h"
#include "validate.h"

#include <algorithm>
#include <arpa/inet.h>
#include <optional>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvale::helper {

namespace {

bool isWgNameChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '=' || c == '+' ||
           c == '.' || c == '-';
}

bool isWgName(std::string_view s)
{
    return !s.empty() && s.size() <= 15 && std::all_of(s.begin(), s.end(), isWgNameChar);
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

} // namespace

std::string wgQuickConfigFile(const std::string &arg)
{
    if (isWgName(arg)) return "/etc/wireguard/" + arg + ".conf";
    return arg;
}

std::string wgQuickInterfaceName(const std::string &file)
{
    const std::string suffix = ".conf";
    if (file.size() <= suffix.size() ||
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
        return {};
    const std::string stem = file.substr(0, file.size() - suffix.size());
    // The longest run of name characters that ends the stem, limited to 15, must start the
    // file name or follow a "/".
    size_t start = stem.size();
    while (start > 0 && isWgNameChar(stem[start - 1])) --start;
    if (stem.size() - start > 15) start = stem.size() - 15;
    if (start == stem.size()) return {};
    if (start != 0 && stem[start - 1] != '/') return {};
    return stem.substr(start);
}

namespace {

bool isDigits(std::string_view s, size_t maxLen)
{
    return !s.empty() && s.size() <= maxLen &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isNumberUpTo(std::string_view s, unsigned long max)
{
    return isDigits(s, 10) && std::stoul(std::string(s)) <= max;
}

// A base64 key of 32 bytes: 43 characters, the last carrying only 2 bits, then "=".
bool isKey(const std::string &s)
{
    const auto b64 = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/'; };
    return s.size() == 44 && s[43] == '=' && std::all_of(s.begin(), s.begin() + 43, b64) &&
           std::string_view("AEIMQUYcgkosw048").find(s[42]) != std::string_view::npos;
}

bool isIpv6(const std::string &s)
{
    in6_addr addr{};
    return ::inet_pton(AF_INET6, s.c_str(), &addr) == 1;
}

bool isIp(const std::string &s) { return isValidIpv4Address(s) || isIpv6(s); }

// An address with an optional prefix length.
bool isIpWithPrefix(const std::string &s)
{
    const size_t slash = s.find('/');
    const std::string ip = s.substr(0, slash);
    if (slash == std::string::npos) return isIp(ip);
    const std::string_view bits = std::string_view(s).substr(slash + 1);
    if (isValidIpv4Address(ip)) return isNumberUpTo(bits, 32);
    return isIpv6(ip) && isNumberUpTo(bits, 128);
}

// A DNS name: dot-separated labels of letters, digits and "-", not starting with "-".
bool isHostName(const std::string &s)
{
    if (s.empty() || s.size() > 253 || s.front() == '-' || s.front() == '.' || s.back() == '.') return false;
    bool lastDot = false;
    for (const char c : s) {
        if (c == '.' && lastDot) return false;
        lastDot = c == '.';
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '.') return false;
    }
    return true;
}

bool isPort(std::string_view s) { return isNumberUpTo(s, 65535) && std::stoul(std::string(s)) > 0; }

bool isEndpoint(const std::string &s)
{
    const size_t colon = s.rfind(':');
    if (colon == std::string::npos || !isPort(std::string_view(s).substr(colon + 1))) return false;
    const std::string host = s.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return isIpv6(host.substr(1, host.size() - 2));
    return isValidIpv4Address(host) || isHostName(host);
}

bool isFwMark(const std::string &s)
{
    if (s == "off") return true;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        return s.size() <= 10 && std::all_of(s.begin() + 2, s.end(),
                                             [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    return isNumberUpTo(s, 0xFFFFFFFFul);
}

// "off", "auto", a table number or a table name.
bool isTable(const std::string &s)
{
    if (isDigits(s, 10)) return isNumberUpTo(s, 0xFFFFFFFFul);
    return !s.empty() && s.size() <= 32 && std::isalpha(static_cast<unsigned char>(s[0])) != 0 &&
           std::all_of(s.begin(), s.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
           });
}

// A comma-separated list, canonically joined with ", "; an empty value is an empty list.
std::optional<std::string> checkedList(const std::string &value, bool (*item)(const std::string &))
{
    if (value.empty()) return std::string{};
    std::string out;
    size_t start = 0;
    while (true) {
        const size_t comma = value.find(',', start);
        const std::string one = trimSpace(std::string_view(value).substr(start, comma - start));
        if (!item(one)) return std::nullopt;
        out += (out.empty() ? "" : ", ") + one;
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

std::optional<std::string> whole(const std::string &value, bool ok)
{
    return ok ? std::optional<std::string>(value) : std::nullopt;
}

struct KeySpec {
    const char *name; // the usual spelling, written to the copy
    bool peer;        // a [Peer] key, else an [Interface] key
    std::optional<std::string> (*check)(const std::string &value); // the canonical value
};

const KeySpec kKeys[] = {
    {"PrivateKey", false, [](const std::string &v) { return whole(v, isKey(v)); }},
    {"ListenPort", false, [](const std::string &v) { return whole(v, isNumberUpTo(v, 65535)); }},
    {"FwMark", false, [](const std::string &v) { return whole(v, isFwMark(v)); }},
    {"Address", false, [](const std::string &v) { return checkedList(v, isIpWithPrefix); }},
    {"DNS", false, [](const std::string &v) { return checkedList(v, [](const std::string &i) { return isIp(i) || isHostName(i); }); }},
    {"MTU", false, [](const std::string &v) { return whole(v, isNumberUpTo(v, 65535)); }},
    {"Table", false, [](const std::string &v) { return whole(v, isTable(v)); }},
    {"SaveConfig", false, [](const std::string &v) { return whole(v, v == "true" || v == "false"); }},
    {"PublicKey", true, [](const std::string &v) { return whole(v, isKey(v)); }},
    {"PresharedKey", true, [](const std::string &v) { return whole(v, isKey(v)); }},
    {"AllowedIPs", true, [](const std::string &v) { return checkedList(v, isIpWithPrefix); }},
    {"Endpoint", true, [](const std::string &v) { return whole(v, isEndpoint(v)); }},
    {"PersistentKeepalive", true, [](const std::string &v) { return whole(v, v == "off" || isNumberUpTo(v, 65535)); }},
};

} // namespace

Result<std::string> canonicalConfig(const std::string &text, ConfigUse use)
{
    enum class Section { None, Interface, Peer } section = Section::None;
    std::string out;
    size_t number = 0;
    for (const std::string &rawLine : splitLines(text)) {
        ++number;
        const auto fail = [&](const std::string &why) { return Error("line " + std::to_string(number) + ": " + why); };
        // Like wg and wg-quick: a comment runs from "#" to the end of the line.
        const std::string line = trimSpace(std::string_view(rawLine).substr(0, rawLine.find('#')));
        if (line.empty()) continue;
        if (line.front() == '[') {
            const std::string header = lower(line);
            if (header == "[interface]") {
                if (section != Section::None) return fail("a second [Interface] section");
                section = Section::Interface;
                out += "[Interface]\n";
            } else if (header == "[peer]") {
                if (section == Section::None) return fail("[Peer] before [Interface]");
                section = Section::Peer;
                out += "\n[Peer]\n";
            } else {
                return fail("unknown section");
            }
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) return fail("not a section header or a key = value line");
        const std::string key = lower(trimSpace(std::string_view(line).substr(0, eq)));
        if (key == "preup" || key == "postup" || key == "predown" || key == "postdown")
            return fail("hooks (shell commands) are not allowed");
        if (section == Section::None) return fail("key outside a section");
        const KeySpec *spec = nullptr;
        for (const KeySpec &k : kKeys) {
            if (k.peer == (section == Section::Peer) && key == lower(k.name)) spec = &k;
        }
        if (spec == nullptr) return fail("unknown key");
        if (use == ConfigUse::Client && (spec->name == std::string_view("FwMark") || spec->name == std::string_view("Table")))
            return fail(std::string(spec->name) + " is set by the helper in a client config");
        const auto value = spec->check(trimSpace(std::string_view(line).substr(eq + 1)));
        if (!value) return fail("invalid value");
        out += std::string(spec->name) + " = " + *value + "\n";
    }
    if (section == Section::None) return Error("no [Interface] section");
    return out;
}

bool isWgQuickOnlyKey(const std::string &key)
{
    return key == "Address" || key == "DNS" || key == "MTU" || key == "Table" || key == "SaveConfig";
}

std::string wireGuardOnlyText(const std::string &canonical)
{
    std::string text;
    bool inInterface = false;
    for (const std::string &line : splitLines(canonical)) {
        if (!line.empty() && line.front() == '[') {
            inInterface = line == "[Interface]";
        } else if (inInterface && isWgQuickOnlyKey(line.substr(0, line.find(" = ")))) {
            continue;
        }
        text += line + "\n";
    }
    while (text.size() >= 2 && text.compare(text.size() - 2, 2, "\n\n") == 0) text.pop_back();
    return text;
}

std::string defaultConfigCopyBase()
{
    // The node's own directory rather than /run itself, so that a service whose /run is
    // read-only needs only that one writable (the copies are all node configs).
    struct stat st {};
    if (::stat("/run", &st) == 0 && S_ISDIR(st.st_mode)) return "/run/tarnvale-node";
    return "/tmp";
}

CheckedConfig::~CheckedConfig()
{
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
}

Result<CheckedConfig::Canonical> CheckedConfig::read(const std::string &arg, ConfigUse use,
                                                     std::chrono::milliseconds timeout)
{
    const std::string file = wgQuickConfigFile(arg);
    const std::string name = wgQuickInterfaceName(file);
    // wg-quick takes the name as is; ours must also pass the helper's own check (no leading
    // "-", which ip and resolvectl would read as an option).
    if (name.empty() || !isValidInterfaceName(name)) {
        return Error("refusing WireGuard config " + quote(arg) +
                     ": its file name must be an interface name followed by .conf");
    }

    // A symbolic link, a FIFO, a huge file or a hung mount put in place of the file must
    // neither redirect the read nor hang it.
    const std::size_t maxSize = use == ConfigUse::Client ? kMaxClientConfigSize : kMaxNodeConfigSize;
    auto contents = readRegularFileWithin(file, maxSize, timeout);
    if (!contents.ok()) return Error("refusing WireGuard config " + quote(file) + ": " + contents.error().text());
    auto canonical = canonicalConfig(contents.value(), use);
    if (!canonical.ok()) return Error("refusing WireGuard config " + quote(file) + ": " + canonical.error().text());
    return Canonical{name, canonical.value()};
}

Result<std::shared_ptr<CheckedConfig>> CheckedConfig::create(const std::string &arg,
                                                             const std::string &baseDir)
{
    auto checkedText = read(arg);
    if (!checkedText.ok()) return checkedText.error();
    const std::string file = wgQuickConfigFile(arg);
    const std::string &name = checkedText.value().interfaceName;
    const std::string &text = checkedText.value().text;

    // Made when missing (root only, like what goes in it); teardown-node removes it once empty.
    if (::mkdir(baseDir.c_str(), 0700) != 0 && errno != EEXIST)
        return Error("create private copy of " + quote(file) + ": " + baseDir + ": " + std::strerror(errno));
    std::string dir = baseDir + "/tarnvale-helper.XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr)
        return Error("create private copy of " + quote(file) + ": " + std::strerror(errno));
    const std::string copyPath = dir + "/" + name + ".conf";
    auto checked = std::shared_ptr<CheckedConfig>(new CheckedConfig(dir, copyPath));
    // A fresh directory of our own: nothing can be waiting at that name.
    if (auto err = writePrivateFile(copyPath, text)) return Error("write private copy of " + quote(file) + ": " + err->text());
    return checked;
}

} // namespace tarnvale::helper
