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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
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
std::string ownerPath(const Context &ctx, const std::string &vpnIf) { return ctx.clientStateDir + "/" + vpnIf + ".owner"; }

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

Result<unsigned> callerUid(const Context &ctx)
{
    return ctx.callerUid ? ctx.callerUid() : callerUidFromEnvironment();
}

// Who brought the tunnel up, and the index of the interface it got ("uid N", "ifindex N").
// The index is unknown between the record's first write and the end of wg-quick up.
struct Owner {
    unsigned uid = 0;
    std::optional<long long> ifindex;
};

std::string ownerText(const Owner &owner)
{
    std::string text = "uid " + std::to_string(owner.uid) + "\n";
    if (owner.ifindex) text += "ifindex " + std::to_string(*owner.ifindex) + "\n";
    return text;
}

std::optional<Owner> parseOwner(const std::string &text)
{
    Owner owner;
    bool hasUid = false;
    for (const auto &line : splitLines(text)) {
        const auto fields = splitFields(line);
        if (fields.empty()) continue;
        if (fields.size() != 2 || !isDigits(fields[1]) || fields[1].size() > 10) return std::nullopt;
        const long long value = std::stoll(fields[1]);
        if (fields[0] == "uid" && value <= 0xFFFFFFFELL) {
            owner.uid = static_cast<unsigned>(value);
            hasUid = true;
        } else if (fields[0] == "ifindex") {
            owner.ifindex = value;
        } else {
            return std::nullopt;
        }
    }
    if (!hasUid) return std::nullopt;
    return owner;
}

// The interface's index (from the kernel, else as ip reports it); none when there is no such
// interface or ip gives no readable answer.
std::optional<long long> interfaceIndex(Context &ctx, const std::string &name)
{
    if (ctx.interfaceIndexOf) {
        const unsigned index = ctx.interfaceIndexOf(name);
        return index == 0 ? std::nullopt : std::optional<long long>(index);
    }
    auto r = ctx.run.runCommandIgnoreFailure("ip", {"-d", "-j", "link", "show", "dev", name});
    if (r.cause) return std::nullopt;
    const auto links = nlohmann::json::parse(r.output, nullptr, false);
    if (!links.is_array() || links.size() != 1 || !links[0].is_object()) return std::nullopt;
    const auto index = links[0].find("ifindex");
    if (index == links[0].end() || !index->is_number_integer()) return std::nullopt;
    return index->get<long long>();
}

// The kept copy for wg-quick: the checked text with the client tunnel's own firewall mark.
std::string withClientMark(const std::string &text)
{
    char mark[16];
    std::snprintf(mark, sizeof mark, "0x%x", kClientFwMark);
    const std::string head = "[Interface]\n";
    return head + "FwMark = " + mark + "\n" + text.substr(text.rfind(head, 0) == 0 ? head.size() : 0);
}

// Forgets a client tunnel: withdraws its resolvconf registration and removes its record.
void forget(Context &ctx, const std::string &vpnIf)
{
    if (auto marker = readRegularFile(dnsMarkerPath(ctx, vpnIf), kMaxRecordSize);
        marker.ok() && trimSpace(marker.value()) == kResolvconfMarker) {
        ctx.run.runCommandIgnoreFailure("resolvconf", {"-d", "tun." + vpnIf, "-f"});
    }
    ::unlink(recordPath(ctx, vpnIf).c_str());
    ::unlink(ownerPath(ctx, vpnIf).c_str());
    ::unlink(dnsMarkerPath(ctx, vpnIf).c_str());
    ::rmdir(ctx.clientStateDir.c_str()); // only when nothing else is kept there
}

// Takes down what client-up brought up: wg-quick down on the kept config (it removes the
// routing rules too), then whatever is left of the interface, then the DNS it registered.
// The record goes only with the interface: while it stays, a later client-down or client-up
// can still take it down.
Status takeDown(Context &ctx, const std::string &vpnIf)
{
    switch (linkKind(ctx, vpnIf)) {
    case LinkKind::Absent:
        break;
    case LinkKind::Other:
        return Error("cannot take down interface " + quote(vpnIf) + ": not a WireGuard interface");
    case LinkKind::WireGuard: {
        const std::string record = recordPath(ctx, vpnIf);
        if (auto kept = readRegularFile(record, kMaxRecordSize); kept.ok()) {
            ctx.run.runCommandIgnoreFailure("wg-quick", {"down", record});
        }
        LinkKind left = linkKind(ctx, vpnIf);
        if (left == LinkKind::WireGuard) {
            ctx.run.runCommandIgnoreFailure("ip", {"link", "delete", "dev", vpnIf});
            left = linkKind(ctx, vpnIf);
        }
        if (left != LinkKind::Absent) return Error("interface " + quote(vpnIf) + " is still there after taking it down");
        break;
    }
    }
    forget(ctx, vpnIf);
    return std::nullopt;
}

// Logs a failure of the clean-up after a failed step; the step's own error is what counts.
void takeDownAfterFailure(Context &ctx, const std::string &vpnIf)
{
    if (auto err = takeDown(ctx, vpnIf)) ctx.log.log("ignored failure: " + err->text());
}

enum class Found {
    Absent,        // no interface of that name
    Ours,          // the WireGuard interface client-up brought up
    NotOurs,       // a WireGuard interface without a record of ours
    NotWireGuard,  // another kind of link, or one ip gives no readable answer about
};

struct Tunnel {
    Found found = Found::Absent;
    unsigned owner = 0;
};

// What the interface of that name is to the client commands. A record whose interface is
// gone, or is another interface now, is forgotten: it must not let a password-free
// client-down take down a later interface of the name.
Tunnel findTunnel(Context &ctx, const std::string &vpnIf)
{
    // No interface of the name (the usual case before client-up) needs no ip run to tell.
    const bool absent = ctx.interfaceIndexOf && ctx.interfaceIndexOf(vpnIf) == 0;
    const LinkKind kind = absent ? LinkKind::Absent : linkKind(ctx, vpnIf);
    bool confMissing = false;
    bool ownerMissing = false;
    const auto conf = readRegularFile(recordPath(ctx, vpnIf), kMaxRecordSize, &confMissing);
    const auto ownerFile = readRegularFile(ownerPath(ctx, vpnIf), kMaxRecordSize, &ownerMissing);
    const bool anyRecord = !confMissing || !ownerMissing || ::access(dnsMarkerPath(ctx, vpnIf).c_str(), F_OK) == 0;

    if (kind == LinkKind::Absent) {
        if (anyRecord) {
            ctx.log.log("forgetting the client tunnel " + vpnIf + ": its interface is gone");
            forget(ctx, vpnIf);
        }
        return {Found::Absent};
    }
    if (kind == LinkKind::Other) return {Found::NotWireGuard};
    if (!conf.ok()) {
        // An owner alone is a client-up that ended before wg-quick ran.
        if (anyRecord) forget(ctx, vpnIf);
        return {Found::NotOurs};
    }
    // A record without a readable owner (made before owners were kept) is root's alone.
    const auto owner = ownerFile.ok() ? parseOwner(ownerFile.value()) : std::nullopt;
    if (owner && owner->ifindex) {
        const auto current = interfaceIndex(ctx, vpnIf);
        if (!current) return {Found::NotOurs};
        if (*current != *owner->ifindex) {
            ctx.log.log("forgetting the client tunnel " + vpnIf + ": its interface is gone, " + vpnIf +
                        " is another interface now");
            forget(ctx, vpnIf);
            return {Found::NotOurs};
        }
    }
    return {Found::Ours, owner ? owner->uid : 0};
}

// Root, run directly, may act on any tunnel; everyone else on their own.
bool mayAct(unsigned caller, const Tunnel &tunnel) { return caller == 0 || caller == tunnel.owner; }

// DNS for the tunnel: through systemd-resolved where it runs, else resolvconf; without either
// the tunnel still works and the log says the servers were left out.
Status applyDns(Context &ctx, const std::string &vpnIf, const SplitDns &dns)
{
    std::vector<std::string> servers;
    std::vector<std::string> domains;
    for (const auto &entry : dns.servers) (looksLikeAddress(entry) ? servers : domains).push_back(entry);
    if (servers.empty()) return std::nullopt;
    if (resolvedRunning(ctx) && hasProgram(ctx, "resolvectl")) {
        // resolvectl reads options anywhere on its line: "--" ends them before any name.
        std::vector<std::string> dnsArgs = {"dns", "--", vpnIf};
        dnsArgs.insert(dnsArgs.end(), servers.begin(), servers.end());
        if (auto r = ctx.run.runCommand("resolvectl", dnsArgs); !r.ok()) return r.error();
        // "~." routes every query through the tunnel's servers, as a full resolver switch does.
        std::vector<std::string> domainArgs = {"domain", "--", vpnIf, "~."};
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
        const std::vector<std::string> fields = splitTabs(lines[i]);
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

Result<unsigned> callerUidFrom(const char *pkexecUid, const char *sudoUid, unsigned realUid)
{
    const auto parse = [](const char *var, const std::string &value) -> Result<unsigned> {
        if (!isDigits(value) || value.size() > 10 || std::stoull(value) > 0xFFFFFFFEULL)
            return Error(std::string(var) + " is not a user id: " + quote(value));
        return static_cast<unsigned>(std::stoull(value));
    };
    // pkexec sets PKEXEC_UID itself and clears the rest of the environment; sudo sets SUDO_UID.
    if (pkexecUid != nullptr) return parse("PKEXEC_UID", pkexecUid);
    if (sudoUid != nullptr) return parse("SUDO_UID", sudoUid);
    return realUid;
}

Result<unsigned> callerUidFromEnvironment()
{
    return callerUidFrom(std::getenv("PKEXEC_UID"), std::getenv("SUDO_UID"), ::getuid());
}

// WireGuard sends the next handshake initiation 5 s after one that went unanswered; the first
// one is lost whenever it reaches a node that is still adding this peer. Re-adding the peer
// (the same settings, from the kept config) sends a fresh initiation at once.
namespace {

// First after a quarter second, then at doubling intervals: a far node (a long round trip)
// gets time to answer before its handshake is started over.
constexpr std::chrono::milliseconds kRearmUnanswered{250};

// The peer's endpoint as the kernel holds it ("ip:port" or "[ip6]:port"), from `wg show <if>
// endpoints`; none when it has none yet.
Result<std::string> kernelEndpoint(Context &ctx, const std::string &vpnIf, const std::string &key)
{
    auto shown = ctx.run.runCommand("wg", {"show", vpnIf, "endpoints"});
    if (!shown.ok()) return shown.error();
    for (const std::string &line : splitLines(shown.value())) {
        const auto fields = splitFields(line);
        if (fields.size() != 2 || fields[0] != key) continue;
        const std::string &endpoint = fields[1];
        const bool literal = endpoint.find(':') != std::string::npos &&
                             std::all_of(endpoint.begin(), endpoint.end(), [](char c) {
                                 return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == '.' || c == ':' ||
                                        c == '[' || c == ']';
                             });
        if (literal) return endpoint;
        break;
    }
    return Error("the peer has no endpoint yet");
}

// The kept text with the peer's Endpoint replaced by the kernel's literal address.
std::string withEndpoint(const std::string &text, const std::string &endpoint)
{
    std::string out;
    for (const std::string &line : splitLines(text)) {
        out += (line.rfind("Endpoint = ", 0) == 0 ? "Endpoint = " + endpoint : line) + "\n";
    }
    // splitLines leaves one empty piece after the final newline.
    while (out.size() > 1 && out.compare(out.size() - 2, 2, "\n\n") == 0) out.pop_back();
    return out;
}

Status rearmPeer(Context &ctx, const std::string &vpnIf, const std::string &recordText)
{
    std::string key;
    bool inPeer = false;
    for (const std::string &line : splitLines(recordText)) {
        if (!line.empty() && line.front() == '[') inPeer = line == "[Peer]";
        if (inPeer && line.rfind("PublicKey = ", 0) == 0) {
            key = line.substr(12);
            break;
        }
    }
    if (key.empty()) return Error("no peer to send a new handshake to");
    // The config's Endpoint may be a host name, and wg would resolve it again now: through the
    // tunnel's DNS, or a full tunnel that routes the resolver into this interface while it has
    // no peer. The lookup would fail or hang with the peer removed. The kernel already holds the
    // address it resolved to at up; without one, the peer stays as it is.
    auto endpoint = kernelEndpoint(ctx, vpnIf, key);
    if (!endpoint.ok()) return endpoint.error();
    const std::string text = withEndpoint(wireGuardOnlyText(recordText), endpoint.value());
    ctx.log.log("no handshake yet: re-adding the peer of " + vpnIf);
    if (auto r = ctx.run.runCommand("wg", {"set", vpnIf, "peer", key, "remove"}); !r.ok()) return r.error();
    if (auto r = ctx.run.runCommandWithInput(text, "wg", {"syncconf", vpnIf, "/dev/stdin"}); !r.ok()) {
        // Never leave the tunnel without its peer: one more try, and the next re-add tries again.
        ctx.log.log("ignored failure: " + r.error().text());
        if (auto again = ctx.run.runCommandWithInput(text, "wg", {"syncconf", vpnIf, "/dev/stdin"}); !again.ok())
            return again.error();
    }
    return std::nullopt;
}

} // namespace

Status commandClientUp(Context &ctx, const std::vector<std::string> &args)
{
    FlagSet flags("client-up");
    flags.addText("config", "path to the client's WireGuard config");
    flags.addText("vpn-if", "client interface name (the config's file name without .conf)");
    flags.addText("wait-handshake-ms",
                  "wait up to this long (at most 3000) for the first handshake, then print the tunnel's status");
    auto vpnIf = vpnIfFlag("client-up", flags, ctx, args);
    if (!vpnIf.ok()) return vpnIf.error();
    const std::string config = flags.text("config");
    if (trimSpace(config).empty()) return Error("client-up requires --config");
    std::optional<std::chrono::milliseconds> handshakeWait;
    if (const std::string wait = flags.text("wait-handshake-ms"); !wait.empty()) {
        if (!isDigits(wait) || wait.size() > 4 || std::stoi(wait) > 3000)
            return Error("--wait-handshake-ms must be a number of milliseconds from 0 to 3000");
        handshakeWait = std::chrono::milliseconds(std::stoi(wait));
    }
    const std::string &name = vpnIf.value();
    const auto caller = callerUid(ctx);
    if (!caller.ok()) return caller.error();

    auto checked = CheckedConfig::read(config, ConfigUse::Client);
    if (!checked.ok()) return checked.error();
    if (checked.value().interfaceName != name)
        return Error("refusing WireGuard config " + quote(config) + ": its file name must be " + name + ".conf");
    const SplitDns dns = splitDns(checked.value().text);

    // Only a tunnel client-up brought up is replaced (the app asks for the admin prompt for
    // client-up, so that may be another user's); the node's or another program's stays.
    switch (findTunnel(ctx, name).found) {
    case Found::Absent:
        break;
    case Found::Ours:
        if (auto err = takeDown(ctx, name)) return err;
        break;
    case Found::NotOurs:
        return Error("refusing to replace interface " + quote(name) + ": client-up did not bring it up");
    case Found::NotWireGuard:
        return Error("refusing to replace interface " + quote(name) + ": not a WireGuard interface");
    }

    // wg-quick reads the kept copy, in a directory only root can enter: the caller's file can
    // neither add lines nor be swapped after the check.
    if (auto err = ensurePrivateDirectory(ctx.clientStateDir)) return err;
    Owner owner{caller.value(), std::nullopt};
    if (auto err = writePrivateFile(ownerPath(ctx, name), ownerText(owner))) return err;
    const std::string record = recordPath(ctx, name);
    const std::string recordText = withClientMark(dns.text);
    if (auto err = writePrivateFile(record, recordText)) {
        forget(ctx, name);
        return err;
    }
    ctx.log.log("client up vpn_if=" + name + " config=" + config + " uid=" + std::to_string(owner.uid));
    if (auto up = ctx.run.runCommand("wg-quick", {"up", record}); !up.ok()) {
        takeDownAfterFailure(ctx, name);
        return up.error();
    }
    owner.ifindex = interfaceIndex(ctx, name);
    if (!owner.ifindex) {
        takeDownAfterFailure(ctx, name);
        return Error("cannot read the index of interface " + quote(name));
    }
    if (auto err = writePrivateFile(ownerPath(ctx, name), ownerText(owner))) {
        takeDownAfterFailure(ctx, name);
        return err;
    }
    if (auto err = applyDns(ctx, name, dns)) {
        takeDownAfterFailure(ctx, name);
        return Error::wrap("apply DNS: " + err->text(), *err);
    }
    if (handshakeWait) {
        // The app would otherwise start a status run of its own right away and poll: one run
        // that reports the handshake is most of a connect's time saved. The interface is new,
        // so any handshake it shows is this connect's.
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + *handshakeWait;
        auto rearmInterval = kRearmUnanswered;
        auto nextRearm = start + rearmInterval;
        // An unreadable status prints nothing: the tunnel is up, and the app asks again.
        while (true) {
            auto dump = ctx.run.runCommandUnlogged("wg", {"show", name, "dump"});
            if (!dump.ok()) break;
            auto parsed = parseWgDump(name, dump.value());
            if (!parsed.ok()) break;
            const auto now = std::chrono::steady_clock::now();
            if (parsed.value().latestHandshake > 0 || now >= deadline) {
                writeJson(ctx.out, parsed.value().toJson());
                break;
            }
            if (now >= nextRearm) {
                if (auto err = rearmPeer(ctx, name, recordText)) {
                    ctx.log.log("ignored failure: " + err->text());
                }
                rearmInterval *= 2;
                nextRearm = now + rearmInterval;
            }
            // Quick at first (a near node answers within milliseconds), then gentler.
            std::this_thread::sleep_for(now - start < std::chrono::milliseconds(300) ? std::chrono::milliseconds(5)
                                                                                     : std::chrono::milliseconds(25));
        }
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
    const auto caller = callerUid(ctx);
    if (!caller.ok()) return caller.error();

    const Tunnel tunnel = findTunnel(ctx, name);
    switch (tunnel.found) {
    case Found::Absent:
        ctx.log.log("client down vpn_if=" + name + ": interface already gone");
        return std::nullopt;
    case Found::NotWireGuard:
        return Error("refusing to take down interface " + quote(name) + ": not a WireGuard interface");
    case Found::NotOurs:
        // Only the tunnel client-up made: a node or another program's interface stays.
        return Error("refusing to take down interface " + quote(name) + ": client-up did not bring it up");
    case Found::Ours:
        break;
    }
    if (!mayAct(caller.value(), tunnel))
        return Error("refusing to take down interface " + quote(name) + ": another user brought it up");
    ctx.log.log("client down vpn_if=" + name);
    return takeDown(ctx, name);
}

Status commandClientStatus(Context &ctx, const std::vector<std::string> &args)
{
    FlagSet flags("client-status");
    flags.addText("vpn-if", "client interface name");
    auto vpnIf = vpnIfFlag("client-status", flags, ctx, args);
    if (!vpnIf.ok()) return vpnIf.error();
    const std::string &name = vpnIf.value();
    const auto caller = callerUid(ctx);
    if (!caller.ok()) return caller.error();

    ClientStatus status;
    status.vpnIf = name;
    const Tunnel tunnel = findTunnel(ctx, name);
    switch (tunnel.found) {
    case Found::Absent:
        writeJson(ctx.out, status.toJson());
        return std::nullopt;
    case Found::NotWireGuard:
        return Error("interface " + quote(name) + " is not a WireGuard interface");
    case Found::NotOurs:
        return Error("interface " + quote(name) + " was not brought up by client-up");
    case Found::Ours:
        break;
    }
    if (!mayAct(caller.value(), tunnel)) return Error("interface " + quote(name) + " was brought up by another user");
    // The dump's first line holds the private key: its output is never logged.
    auto dump = ctx.run.runCommandUnlogged("wg", {"show", name, "dump"});
    if (!dump.ok()) return dump.error();
    auto parsed = parseWgDump(name, dump.value());
    if (!parsed.ok()) return parsed.error();
    writeJson(ctx.out, parsed.value().toJson());
    return std::nullopt;
}

} // namespace tarnvale::helper
