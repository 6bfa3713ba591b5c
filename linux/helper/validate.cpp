#include "validate.h"

#include "text.h"

#include <cstdint>
#include <optional>

namespace tarnvale::helper {

namespace {

// Parses a decimal number of 1-3 digits without leading zeros.
bool parseSmallNumber(const std::string &s, unsigned &out)
{
    if (s.empty() || s.size() > 3) return false;
    if (s.size() > 1 && s[0] == '0') return false;
    unsigned v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    out = v;
    return true;
}

bool parseIpv4(const std::string &text, uint32_t &out)
{
    uint32_t addr = 0;
    size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        const size_t dot = text.find('.', start);
        if ((part < 3) == (dot == std::string::npos)) return false;
        const std::string piece =
            text.substr(start, part < 3 ? dot - start : std::string::npos);
        unsigned v = 0;
        if (!parseSmallNumber(piece, v) || v > 255) return false;
        addr = (addr << 8) | v;
        start = dot + 1;
    }
    out = addr;
    return true;
}

} // namespace

bool isValidInterfaceName(const std::string &name)
{
    if (name.empty() || name.size() > 15 || name == "." || name == ".." || name.front() == '-') return false;
    for (const char c : name) {
        const bool literal = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '_' || c == '=' || c == '+' || c == '.' || c == '-';
        if (!literal) return false;
    }
    return true;
}

bool isValidIpv4Address(const std::string &text)
{
    uint32_t addr = 0;
    return parseIpv4(text, addr);
}

namespace {

// The prefix length of a valid IPv4 network, or nothing.
std::optional<unsigned> ipv4CidrPrefix(const std::string &text)
{
    const size_t slash = text.find('/');
    if (slash == std::string::npos) return std::nullopt;
    uint32_t addr = 0;
    unsigned bits = 0;
    if (!parseIpv4(text.substr(0, slash), addr)) return std::nullopt;
    if (!parseSmallNumber(text.substr(slash + 1), bits) || bits > 32) return std::nullopt;
    const uint32_t hostMask = bits == 0 ? 0xFFFFFFFFu : (bits == 32 ? 0u : (0xFFFFFFFFu >> bits));
    if ((addr & hostMask) != 0) return std::nullopt;
    return bits;
}

} // namespace

bool isValidIpv4Cidr(const std::string &text)
{
    return ipv4CidrPrefix(text).has_value();
}

bool isValidClientCidr(const std::string &text)
{
    const auto bits = ipv4CidrPrefix(text);
    return bits && *bits >= kMinClientPrefix;
}

Status checkInterfaceFlag(const std::string &flag, const std::string &value)
{
    if (isValidInterfaceName(value)) return std::nullopt;
    return Error("invalid --" + flag + " " + quote(value) +
                 ": not an interface name (1-15 of the characters a-z, A-Z, 0-9, _ = + . -, not starting with -)");
}

Status checkIpv4AddressFlag(const std::string &flag, const std::string &value)
{
    if (isValidIpv4Address(value)) return std::nullopt;
    return Error("invalid --" + flag + " " + quote(value) + ": not an IPv4 address");
}

Status checkClientCidrFlag(const std::string &flag, const std::string &value)
{
    if (!isValidIpv4Cidr(value))
        return Error("invalid --" + flag + " " + quote(value) +
                     ": not an IPv4 network in CIDR form (such as 100.64.0.0/10)");
    if (!isValidClientCidr(value))
        return Error("invalid --" + flag + " " + quote(value) + ": wider than /" +
                     std::to_string(kMinClientPrefix) + " (it would take this machine's own traffic)");
    return std::nullopt;
}

std::vector<std::string> printedRangeForms(const std::string &cidr)
{
    std::vector<std::string> forms{cidr};
    const std::string host = "/32";
    if (cidr.size() > host.size() && cidr.compare(cidr.size() - host.size(), host.size(), host) == 0)
        forms.push_back(cidr.substr(0, cidr.size() - host.size()));
    return forms;
}

} // namespace tarnvale::helper
