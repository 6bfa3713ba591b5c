/*
 * Builds, loads, removes and checks the helper's two nftables tables through the nft program.
 * Loading checks the three values, deletes the old tables and feeds the new text to nft on
 * standard input. The checks read the live tables back and search the listing for the expected
 * pieces, so a change to the rule text must be matched in the validate functions.
 */
#include "nftables.h"

#include "text.h"
#include "validate.h"

namespace tarnvale::helper {

std::string buildRuleset(const std::string &vpnIf, const std::string &wanIf,
                         const std::string &clientCidr)
{
    const std::string nat = kNatTable;
    const std::string filter = kFilterTable;
    // The ip table rewrites IPv4 sources only, while the inet chain sees forwarded IPv4 and IPv6.
    // New connections may start from the VPN side; the other direction passes just packets of
    // connections already known, and the rest meets the drop policy.
    return "table ip " + nat + " {\n"
           "\tchain postrouting {\n"
           "\t\ttype nat hook postrouting priority 100; policy accept;\n"
           "\t\toifname \"" + wanIf + "\" ip saddr " + clientCidr + " counter masquerade\n"
           "\t}\n"
           "}\n"
           "table inet " + filter + " {\n"
           "\tchain forward {\n"
           "\t\ttype filter hook forward priority 0; policy drop;\n"
           "\t\tiifname \"" + vpnIf + "\" oifname \"" + wanIf + "\" counter accept\n"
           "\t\tiifname \"" + wanIf + "\" oifname \"" + vpnIf + "\" ct state related,established accept\n"
           "\t}\n"
           "}\n";
}

void deleteNFTables(Context &ctx)
{
    // nft fails when a table does not exist, so ignoring the result lets this run where nothing is
    // loaded.
    ctx.run.runCommandIgnoreFailure("nft", {"delete", "table", "ip", kNatTable});
    ctx.run.runCommandIgnoreFailure("nft", {"delete", "table", "inet", kFilterTable});
}

Status applyNFTables(Context &ctx, const std::string &vpnIf, const std::string &wanIf,
                     const std::string &clientCidr)
{
    // Last line of defence for the rule-set text: whatever the source of these values
    // (flags, detection, state file), a quote or a brace must never reach nft.
    if (!isValidInterfaceName(vpnIf))
        return Error("refusing rule set: invalid WireGuard interface " + quote(vpnIf));
    if (!isValidInterfaceName(wanIf))
        return Error("refusing rule set: invalid outbound interface " + quote(wanIf));
    if (!isValidClientCidr(clientCidr))
        return Error("refusing rule set: invalid client range " + quote(clientCidr));
    // Loading into an existing table would add the rules to those already there, so old interface
    // names and duplicates would remain. nft applies its input as one transaction: both tables
    // load, or neither does.
    deleteNFTables(ctx);
    auto r = ctx.run.runCommandWithInput(buildRuleset(vpnIf, wanIf, clientCidr), "nft", {"-f", "-"});
    if (!r.ok()) return r.error();
    return std::nullopt;
}

bool validateNAT(Context &ctx, const std::string &wanIf, const std::string &clientCidr)
{
    // `cause` is set when nft fails, as it does for a table that is not there, and that counts as
    // not installed.
    auto r = ctx.run.runCommandIgnoreFailure("nft", {"list", "table", "ip", kNatTable});
    if (r.cause) return false;
    if (r.output.find("oifname \"" + wanIf + "\"") == std::string::npos) return false;
    // nft lists a /32 match as the bare address.
    bool rangeFound = false;
    for (const std::string &form : printedRangeForms(clientCidr))
        rangeFound = rangeFound || containsWords(r.output, "ip saddr " + form);
    if (!rangeFound) return false;
    return r.output.find("masquerade") != std::string::npos;
}

bool validateForwarding(Context &ctx, const std::string &vpnIf, const std::string &wanIf)
{
    auto r = ctx.run.runCommandIgnoreFailure("nft", {"list", "table", "inet", kFilterTable});
    if (r.cause) return false;
    // The search stops before the verdict because nft prints the counter's numbers in between, as
    // in "counter packets 12 bytes 3400 accept".
    if (r.output.find("iifname \"" + vpnIf + "\" oifname \"" + wanIf + "\"") == std::string::npos)
        return false;
    // nft lists the state set in its own order ("established,related"), not as loaded.
    const std::string reply = "iifname \"" + wanIf + "\" oifname \"" + vpnIf + "\" ct state ";
    return r.output.find(reply + "related,established accept") != std::string::npos ||
           r.output.find(reply + "established,related accept") != std::string::npos;
}

} // namespace tarnvale::helper
