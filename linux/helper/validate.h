// Strict checks for values that end up in an nftables rule set or on a program's command
// line. Each check returns an error that names the flag and quotes the bad value.
#pragma once

#include "error.h"

#include <string>
#include <vector>

namespace tarnvale::helper {

// An interface name of 1-15 of the characters a-z, A-Z, 0-9, "_", "=", "+", "." and "-",
// not "." or "..", and not starting with "-". Names are put inside "..." in a rule set, where
// nft reads a trailing "*" as a wildcard and a backslash as an escape; these characters it
// matches literally. A leading "-" would make the name an option of the program it is passed
// to (resolvectl reads "-i2" anywhere on its command line as another interface).
bool isValidInterfaceName(const std::string &name);

// Four decimal octets, no leading zeros, nothing else.
bool isValidIpv4Address(const std::string &text);

// An IPv4 network "a.b.c.d/n" with 0 <= n <= 32 and no address bits set past the prefix
// (ip refuses such a range only after forwarding has already been switched on).
bool isValidIpv4Cidr(const std::string &text);

// The shortest client range: a wider one (0.0.0.0/0 above all) would send the machine's own
// traffic into the tunnel through the client route.
constexpr unsigned kMinClientPrefix = 8;

// A client range: an IPv4 network with a prefix of at least kMinClientPrefix bits.
bool isValidClientCidr(const std::string &text);

Status checkInterfaceFlag(const std::string &flag, const std::string &value);
Status checkIpv4AddressFlag(const std::string &flag, const std::string &value);
Status checkClientCidrFlag(const std::string &flag, const std::string &value);

// The texts under which ip and nft print a range: a /32 range is printed as the bare
// address, every other range as written.
std::vector<std::string> printedRangeForms(const std::string &cidr);

} // namespace tarnvale::helper
