#include "client.h"

#include "files.h"
#include "flags.h"
#include "json_output.h"
#include "routes.h"
#include "text.h"
#include "validate.h"
#include "wg_config.h"

#include <algorithm>
#include <cctype>
#include <unistd.h>

namespace tarnvale::helper {

namespace {

constexpr std::size_t kMaxRecordSize = 64 * 1024;
const std::string kResolvconfMarker = "resolvconf";

// Parses the flags and checks --vpn-if, which every client command needs.
Result<std::string> vpnIfFlag(const std::string &command, FlagSet &flags, Context &ctx, const std::vector<std::string> &args)
{
    if (auto err = flags.parse(args, ctx.err)) return *err;
    const std::string vpnIf = trimSpace(flags.text("vpn-if"));
    if (vpnIf.empty()) return Error(command + " requires --vpn-if");
    if (auto err = checkInterfaceFlag("vpn-if", vpnIf)) return *err;
    return vpnIf;
}

std::string recordPath(const Context &ctx, const std::string &vpnIf) { return ctx.clientStateDir + "/" + vpnIf + ".conf"; }
std::string dnsMarkerPath(const Context &ctx, const std::string &vpnIf) { return ctx.clientStateDir + "/" + vpnIf + ".dns"; }

bool isDigits(const std::string &s)
{
    return !s.empty() && s.size() <= 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool looksLikeAddress(const std::string &entry)
{
    return entry.find(':') != std::string::npos ||
           std::all_of(entry.begin(), entry.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool hasProgram(const Context &ctx, const std::string &name)
{
    return ctx.hasProgram ? ctx.hasProgram(name) : !lookPath(name).empty();
}

bool resolvedRunning(const Context &ctx)
{
    return ctx.resolvedRunning ? ctx.resolvedRunning() : ::access("/run/systemd/resolve/io.systemd.Resolve", F_OK) == 0;
}

// Takes down what client-up brought up: wg-quick down on the kept config (it removes the
// routing rules too), then whatever is left of the interface, then the DNS it registered.
void takeDown(Context &ctx, const std::string &vpnIf)
{
    const std::string record = recordPath(ctx, vpnIf);
    if (auto kept = readRegularFile(record, kMaxRecordSize); kept.ok()) {
        ctx.run.runCommandIgnoreFailure("wg-quick", {"down", record});
    }
    if (linkKind(ctx, vpnIf) == LinkKind::WireGuard) ctx.run.runCommandIgnoreFailure("ip", {"link", "delete", "dev", vpnIf});
    if (auto marker = readRegularFile(dnsMarkerPath(ctx, vpnIf), kMaxRecordSize);
        marker.ok() && trimSpace(marker.value()) == kResolvconfMarker) {
        ctx.run.runCommandIgnoreFailure("resolvconf", {"-d", "tun." + vpnIf, "-f"});
    }
    ::unlink(record.c_str());
    ::unlink(dnsMarkerPath(ctx, vpnIf).c_str());
    ::rmdir(ctx.clientStateDir.c_str()); // only when nothing else is kept there
}

// DNS for the tunnel: through systemd-resolved where it runs, else resolvconf; without either
// the tunnel still works and the log says the servers were left out.
Status applyDns(Context &ctx, const std::string &vpnIf, const SplitDns &dns)
{
    std::vector<std::string> servers;
    std::vector<std::string> domains;
    for (const auto &entry : dns.servers) (looksLikeAddress(entry) ? servers : domains).push_back(entry);
    if (servers.empty()) return std::nullopt;
    if (resolvedRunning(ctx) && hasProgram(ctx, "resolvectl")) {
        std::vector<std::string> dnsArgs = {"dns", vpnIf};
        dnsArgs.insert(dnsArgs.end(), servers.begin(), servers.end());
        if (auto r = ctx.run.runCommand("resolvectl", dnsArgs); !r.ok()) return r.error();
        // "~." routes every query through the tunnel's servers, as a full resolver switch does.
        std::vector<std::string> domainArgs = {"domain", vpnIf, "~."};
        domainArgs.insert(domainArgs.end(), domains.begin(), domains.end());
        if (auto r = ctx.run.runCommand("resolvectl", domainArgs); !r.ok()) return r.error();
        ctx.log.log("dns applied through resolvectl on " + vpnIf);
        return std::nullopt;
    }
    if (hasProgram(ctx, "resolvconf")) {
        std::string input;
        for (const auto &server : servers) input += "nameserver " + server + "\n";
        if (!domains.empty()) input += "search " + joinWords(domains) + "\n";
        // Written first, so that a teardown after a half-done registration still cleans up.
        if (auto err = writePrivateFile(dnsMarkerPath(ctx, vpnIf), kResolvconfMarker + "\n")) return err;
        if (auto r = ctx.run.runCommandWithInput(input, "resolvconf", {"-a", "tun." + vpnIf, "-m", "0", "-x"}); !r.ok())
            return r.error();
        ctx.log.log("dns applied through resolvconf on " + vpnIf);
        return std::nullopt;
    }
    ctx.log.log("dns servers left out: neither resolvectl (with systemd-resolved running) nor resolvconf is installed");
    return std::nullopt;
}

} // namespace

nlohmann::ordered_json ClientStatus::toJson() const
{
    nlohmann::ordered_json j;
    j["vpn_if"] = vpnIf;
    j["exists"] = exists;
    j["latest_handshake"] = latestHandshake;
    j["rx_bytes"] = rxBytes;
    j["tx_bytes"] = txBytes;
    return j;
}

Result<ClientStatus> parseWgDump(const std::string &vpnIf, const std::string &dump)
{
    ClientStatus status;
    status.vpnIf = vpnIf;
    status.exists = true;
    const auto lines = splitLines(dump);
    if (lines.empty() || trimSpace(lines.front()).empty()) return Error("wg printed no interface line");
    for (size_t i = 1; i < lines.size(); ++i) {
        if (trimSpace(lines[i]).empty()) continue;
        std::vector<std::string> fields;
        size_t start = 0;
        while (true) {
            const size_t tab = lines[i].find('\t', start);
            fields.push_back(trimSpace(std::string_view(lines[i]).substr(start, tab - start)));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        // Never quote the line: the reader may be a log.
        if (fields.size() != 8 || !isDigits(fields[4]) || !isDigits(fields[5]) || !isDigits(fields[6]))
            return Error("unreadable peer line " + std::to_string(i + 1) + " in wg's dump");
        status.latestHandshake = std::max<std::int64_t>(status.latestHandshake, std::stoll(fields[4]));
        status.rxBytes += std::stoll(fields[5]);
        status.txBytes += std::stoll(fields[6]);
    }
    return status;
}

SplitDns splitDns(const std::string &canonicalText)
{
    SplitDns split;
    bool inInterface = false;
    for (const std::string &line : splitLines(canonicalText)) {
        if (!line.empty() && line.front() == '[') inInterface = line == "[Interface]";
        if (inInterface && line.rfind("DNS = ", 0) == 0) {
            std::string_view rest = std::string_view(line).substr(6);
            while (!rest.empty()) {
                const size_t comma = rest.find(',');
                const std::string one = trimSpace(rest.substr(0, comma));
                if (!one.empty()) split.servers.push_back(one);
                rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            }
            continue;
        }
        split.text += line + "\n";
    }
    // splitLines leaves one empty piece after the final newline.
    while (split.text.size() > 1 && split.text.compare(split.text.size() - 2, 2, "\n\n") == 0) split.text.pop_back();
    return split;
}

Status commandClientUp(Context &ctx, const std::vector<std::string> &args)
{
    FlagSet flags("client-up");
    flags.addText("config", "path to the client's WireGuard config");
    flags.addText("vpn-if", "client interface name (the config's file name without .conf)");
    auto vpnIf = vpnIfFlag("client-up", flags, ctx, args);
    if (!vpnIf.ok()) return vpnIf.error();
    const std::string config = flags.text("config");
    if (trimSpace(config).empty()) return Error("client-up requires --config");
    const std::string &name = vpnIf.value();

    auto checked = CheckedConfig::read(config);
    if (!checked.ok()) return checked.error();
    if (checked.value().interfaceName != name)
        return Error("refusing WireGuard config " + quote(config) + ": its file name must be " + name + ".conf");
    const SplitDns dns = splitDns(checked.value().text);

    switch (linkKind(ctx, name)) {
    case LinkKind::Absent:
        break;
    case LinkKind::WireGuard:
        takeDown(ctx, name);
        break;
    case LinkKind::Other:
        return Error("refusing to replace interface " + quote(name) + ": not a WireGuard interface");
    }

    // wg-quick reads the kept copy, in a directory only root can enter: the caller's file can
    // neither add lines nor be swapped after the check.
    if (auto err = ensurePrivateDirectory(ctx.clientStateDir)) return err;
    const std::string record = recordPath(ctx, name);
    if (auto err = writePrivateFile(record, dns.text)) return err;
    ctx.log.log("client up vpn_if=" + name + " config=" + config);
    if (auto up = ctx.run.runCommand("wg-quick", {"up", record}); !up.ok()) {
        takeDown(ctx, name);
        return up.error();
    }
    if (auto err = applyDns(ctx, name, dns)) {
        takeDown(ctx, name);
        return Error::wrap("apply DNS: " + err->text(), *err);
    }
    return std::nullopt;
}

Status commandClientDown(Context &ctx, const std::vector<std::string> &args)
{
    FlagSet flags("client-down");
    flags.addText("vpn-if", "client interface name");
    auto vpnIf = vpnIfFlag("client-down", flags, ctx, args);
    if (!vpnIf.ok()) return vpnIf.error();
    const std::string &name = vpnIf.value();
    bool missing = false;
    const bool kept = readRegularFile(recordPath(ctx, name), kMaxRecordSize, &missing).ok();

    switch (linkKind(ctx, name)) {
    case LinkKind::Absent:
        ctx.log.log("client down vpn_if=" + name + ": interface already gone");
        takeDown(ctx, name); // leftovers: the kept config and a DNS registration
        return std::nullopt;
    case LinkKind::Other:
        return Error("refusing to take down interface " + quote(name) + ": not a WireGuard interface");
    case LinkKind::WireGuard:
        break;
    }
    // Only the tunnel client-up made: a node or another program's interface stays.
    if (!kept) return Error("refusing to take down interface " + quote(name) + ": client-up did not bring it up");
    ctx.log.log("client down vpn_if=" + name);
    takeDown(ctx, name);
    return std::nullopt;
}

Status commandClientStatus(Context &ctx, const std::vector<std::string> &args)
{
    FlagSet flags("client-status");
    flags.addText("vpn-if", "client interface name");
    auto vpnIf = vpnIfFlag("client-status", flags, ctx, args);
    if (!vpnIf.ok()) return vpnIf.error();
    const std::string &name = vpnIf.value();

    ClientStatus status;
    status.vpnIf = name;
    switch (linkKind(ctx, name)) {
    case LinkKind::Absent:
        writeJson(ctx.out, status.toJson());
        return std::nullopt;
    case LinkKind::Other:
        return Error("interface " + quote(name) + " is not a WireGuard interface");
    case LinkKind::WireGuard:
        break;
    }
    if (!readRegularFile(recordPath(ctx, name), kMaxRecordSize).ok())
        return Error("interface " + quote(name) + " was not brought up by client-up");
    // The dump's first line holds the private key: its output is never logged.
    auto dump = ctx.run.runCommandUnlogged("wg", {"show", name, "dump"});
    if (!dump.ok()) return dump.error();
    auto parsed = parseWgDump(name, dump.value());
    if (!parsed.ok()) return parsed.error();
    writeJson(ctx.out, parsed.value().toJson());
    return std::nullopt;
}

} // namespace tarnvale::helper
