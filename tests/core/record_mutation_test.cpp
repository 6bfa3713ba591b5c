// Seeded mutations of the answers every record reader takes from the backend: type swaps, huge
// and negative numbers, long texts, control characters, "%1", deep nesting, long lists and edge
// dates. Each mutated answer goes through the app's JSON entry point and the reader; it reads or
// fails with the format error. What reads is fed to the texts, the cron matcher and both
// WireGuard config builders: nothing crashes, no config line holds an unchecked value, and every
// time read can be written back. Deterministic: a failure names the seed and the answer; set
// TARNVALE_MUTATION_SEED to try another seed.
#include "core/errors.h"
#include "core/json/reader.h"
#include "core/net/wireguard_syntax.h"
#include "features/auth/models/user_response.h"
#include "features/billing/models/billing_status.h"
#include "features/billing/models/billing_texts.h"
#include "features/billing/models/customer_plan.h"
#include "features/devices/models/device.h"
#include "features/devices/models/device_session_config.h"
#include "features/devices/providers/bridge_provider.h"
#include "features/devices/screens/device_detail_view_model.h"
#include "features/devices/screens/devices_view_model.h"
#include "features/devices/screens/headless_nodes_view_model.h"
#include "features/devices/services/linux_exit_node_runtime_service.h"
#include "features/dns/models/dns_entry.h"
#include "features/filesync/models/sync_records.h"
#include "features/filesync/services/cron_matcher.h"
#include "features/firewall/models/firewall_model.h"
#include "features/groups/models/group_model.h"
#include "features/groups/screens/groups_view_model.h"
#include "features/referrals/models/referral_summary.h"
#include "features/referrals/screens/referral_card_view_model.h"
#include "features/shared_nodes/screens/shared_view_model.h"
#include "features/shares/models/share_expiry.h"
#include "features/shares/models/share_model.h"
#include "features/vpn/models/available_node.h"
#include "features/vpn/models/session_api.h"
#include "features/vpn/models/session_record.h"
#include "features/vpn/screens/home_texts.h"
#include "services/vpn/linux_wireguard_service.h"
#include "support/warning_trap.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace tarnvale;
using Json = json::Json;

namespace {

// Used when the environment names no usable seed. Each reader adds its own index to the seed, so
// changing this value changes the mutated answers of every reader at once.
constexpr std::uint64_t defaultSeed = 0x35a1f00d2026ULL;
// With the 40 entries of readers() this makes 12,000 answers. The two minimum counts at the end of
// the test rest on that total, so lower them too if this number shrinks much.
constexpr int answersPerReader = 300;

// A fixed clock for the readers and texts that take the current time. With the real clock, a
// result could depend on the day of the run and a seed would no longer repeat it.
const QDateTime now(QDate(2026, 4, 10), QTime(12, 0), Qt::UTC);
// Must stay a value that wg::isKey accepts, because badConfigLine checks the PrivateKey line as
// well. If a builder refused it, the refusal would count as a correct answer and the config checks
// would pass without looking at a single line.
const QString privateKey = QStringLiteral("cHAxtpP5DLJplMPuwXWntan4SGXxmAEjjvV3CXCafQR=");
// A std::string because it is joined into the JSON answers below. Those are namespace constants
// initialised from top to bottom, so this one has to stay above them.
const std::string key = "cGVlcnBlZXJwZWVycGVlcnBlZXJwZWVycGVlcnBlZXI=";

// ---------------------------------------------------------------------------------------------
// What a reader's result must satisfy; each check answers "" or what is wrong.

bool numberIn(const QString &text, int low, int high) {
    // Accepts plain decimal only: no sign, space or leading zero, so "065" fails. Five digits at
    // most keep toInt() from overflowing: "99999" matches and is then turned down by the range.
    // The \z matters, since $ would also match before a final newline and let "80\n" through.
    static const QRegularExpression digits(QStringLiteral(R"(^(0|[1-9][0-9]{0,4})\z)"));
    return digits.match(text).hasMatch() && text.toInt() >= low && text.toInt() <= high;
}

// Splits on exactly comma and space, so "a,b" stays one item and has to pass the check as a whole.
bool listOf(const QString &text, bool (*valid)(const QString &), bool mayBeEmpty) {
    // Splitting an empty text gives one empty item, not none, so the empty list is decided before
    // the split. The caller says whether the key may have no values.
    if (text.isEmpty()) {
        return mayBeEmpty;
    }
    const QStringList items = text.split(QStringLiteral(", "));
    return std::all_of(items.begin(), items.end(), valid);
}

// Every line of a built config is a section, a blank line or "Key = value" with a value in the
// key's own syntax (numbers checked here on their own, not by the builders' helpers).
std::string badConfigLine(const QString &config) {
    // This also rejects an empty config. It guarantees that the split below ends in one empty
    // item, which removeLast() drops; without the check a real last line could be dropped unread.
    if (!config.endsWith(u'\n')) {
        return "the config does not end with a newline";
    }
    // The name can hold letters only, so it ends at the first " = " and whatever follows belongs
    // to the value, further equals signs included.
    static const QRegularExpression setting(QStringLiteral(R"(^([A-Za-z]+) = (.*)\z)"));
    QStringList lines = config.split(u'\n');
    lines.removeLast();
    for (const QString &line : lines) {
        if (line.isEmpty() || line == QStringLiteral("[Interface]") || line == QStringLiteral("[Peer]")) {
            continue;
        }
        const auto match = setting.match(line);
        if (!match.hasMatch()) {
            // Mutated values can be a megabyte long, so the messages quote only the first 120
            // characters of a line.
            return "config line outside the syntax: " + line.left(120).toStdString();
        }
        const QString key = match.captured(1);
        const QString value = match.captured(2);
        // Starts as false so that a name outside the chain below is reported. If the text
        // "a\nPostUp = id" reached a config unchanged, its second half would be a line of its own
        // that fits the pattern, and would fail here because PostUp is no expected name.
        bool ok = false;
        if (key == QStringLiteral("PrivateKey") || key == QStringLiteral("PublicKey")) {
            ok = wg::isKey(value);
        } else if (key == QStringLiteral("Address")) {
            ok = listOf(value, wg::isAddressWithPrefix, true);
        } else if (key == QStringLiteral("AllowedIPs")) {
            ok = listOf(value, wg::isAddressWithPrefix, true);
        } else if (key == QStringLiteral("DNS")) {
            // Unlike the two address lists, a DNS line has to name at least one entry; a builder
            // with no DNS values must leave the line out.
            ok = listOf(value, wg::isDnsEntry, false);
        } else if (key == QStringLiteral("Endpoint")) {
            ok = wg::isEndpoint(value);
        } else if (key == QStringLiteral("ListenPort")) {
            ok = numberIn(value, 1, 65535);
        } else if (key == QStringLiteral("PersistentKeepalive")) {
            // Zero is in range here, because WireGuard reads a keepalive of 0 as switched off,
            // while the port above starts at 1.
            ok = numberIn(value, 0, 65535);
        }
        if (!ok) {
            return "unchecked config value: " + line.left(120).toStdString();
        }
    }
    return {};
}

// A refusal is the builder's answer to a bad value; a config it does build must be clean.
std::string nodeConfigProblem(const NodeWGInterface &interface, const QList<DeviceWGPeer> &peers) {
    // Declared outside the try block so that only the build itself may refuse. The same exception
    // from the later range lookup would not count as a refusal but travel on to the test.
    QString config;
    try {
        config = buildNodeConfig(interface, peers, privateKey);
    } catch (const WireGuardUnavailableException &) {
        return {};
    }
    if (std::string bad = badConfigLine(config); !bad.empty()) {
        return bad;
    }
    // The exit range goes to the helper as a flag: it comes from a value the config checked.
    if (const auto range = resolveExitClientCidr(peers); range && !wg::isAddressWithPrefix(*range)) {
        // Reached only when the range exists but is no address with a prefix; peers that give no
        // range pass.
        return "unchecked exit client range: " + range->left(120).toStdString();
    }
    return {};
}

// The builder gets the JSON written by toJson(), not the answer as it came, so the record's writer
// is tested on the way. Only WireGuardUnavailableException counts as a refusal here; other
// exceptions go on to the test body.
std::string clientConfigProblem(const WireGuardConfig &wireguard) {
    try {
        return badConfigLine(buildClientConfig(wireguard.toJson(), privateKey));
    } catch (const WireGuardUnavailableException &) {
        return {};
    }
}

// Records write their times as ISO-8601 text, in UTC or as stored.
std::string unwritableTime(const QDateTime &time, bool asStored = false) {
    // The move to UTC can push a readable time out of the four-digit years:
    // 9999-12-31T23:59:59-01:00 becomes 10000-01-01T00:59:59Z, for which Qt gives an empty text.
    // An invalid time gives an empty text as well. With asStored the time keeps its own zone and
    // is not shifted.
    const QString text = (asStored ? time : time.toUTC()).toString(Qt::ISODateWithMs);
    return text.isEmpty() ? "a time without ISO-8601 text: " + time.toString().toStdString() : std::string();
}

// An absent time is no problem. This overload always converts to UTC, so a caller that wants the
// stored form has to unwrap the optional itself, as scheduleChecks does.
std::string unwritableTime(const std::optional<QDateTime> &time) { return time ? unwritableTime(*time) : std::string(); }

// Works for a record with toJson(), operator== and a fromJson() that can be called with one
// argument.
template<typename Record>
std::string roundTripProblem(const Record &record) {
    try {
        // Goes through dumped text, not just the JSON object, so a value that cannot be written as
        // text or changes on the way is noticed too.
        if (!(Record::fromJson(Json::parse(record.toJson().dump())) == record)) {
            return "written and read back, the record differs";
        }
    } catch (const std::exception &e) {
        // Catching here keeps a failed read-back apart from a refused answer. The record has
        // already been read once, so an exception at this point is a problem to report, even where
        // the same exception from the first read would count as a refusal.
        return std::string("written and read back, the record fails: ") + e.what();
    }
    return {};
}

std::string cronProblem(const SyncSchedule &schedule) {
    // The result is dropped; the call only has to survive whatever text the answer holds as its
    // cron expression.
    CronMatcher::matches(schedule.cronExpr, schedule.createdAt);
    // The search starts from the last run, or from the creation time for a schedule that has not
    // run yet.
    const QDateTime base = schedule.lastRunAt.value_or(schedule.createdAt);
    const auto next = CronMatcher::nextFireAfter(schedule.cronExpr, base);
    // The next time has to be strictly later. From a base of exactly 02:00:00, an answer of that
    // same 02:00 is reported, since a schedule working that way would never move on. Finding no
    // next time is accepted.
    return next && *next <= base ? "the next cron minute is not after its base" : std::string();
}

// Texts are computed for their side effects on a crash only; the result is thrown away.
template<typename... Texts>
void texts(const Texts &...) {}

// Returns the first non-empty text, or "" if there is none. The braced list is evaluated in full,
// from left to right, before the call, so every check in it runs even when an earlier one has
// found something; the order decides only which problem is reported.
std::string firstOf(std::initializer_list<std::string> problems) {
    for (const std::string &problem : problems) {
        if (!problem.empty()) {
            return problem;
        }
    }
    return {};
}

// A valid partner for the mutated half of a node config. With a bad partner the builder would
// refuse every config, and the mutated half would go unchecked.
DeviceWGPeer goodNodePeer() {
    DeviceWGPeer peer;
    peer.publicKey = QString::fromStdString(key);
    peer.allowedIps = {QStringLiteral("100.64.0.9/32")};
    return peer;
}

// The interface counterpart of goodNodePeer(), used when only a peer comes from the mutated
// answer. Fields not set here keep their defaults.
NodeWGInterface goodNodeInterface() {
    NodeWGInterface interface;
    interface.address = {QStringLiteral("100.64.0.7/32")};
    return interface;
}

// The WGInterface and WGPeer readers each replace one half of this config, so a refusal or a bad
// line can be traced to the half that was mutated.
WireGuardConfig goodClientConfig() {
    WireGuardConfig config;
    config.interface.address = {QStringLiteral("100.64.0.2/32")};
    config.peer.publicKey = QString::fromStdString(key);
    config.peer.endpoint = QStringLiteral("relay.example.net:51820");
    config.peer.allowedIps = {QStringLiteral("100.64.0.0/10")};
    return config;
}

// ---------------------------------------------------------------------------------------------
// The readers, each with a well-formed answer to start from and what is fed from its result.

struct Reader {
    // Appears only in failure messages; the seed depends on the position in the list, not on the
    // name.
    const char *name;
    // Must be valid JSON that consume takes without a problem; the test asserts this before it
    // mutates anything. Adding or removing a field changes which value a given random number
    // picks, so it also changes this reader's mutations for the same seed.
    std::string answer;
    // Returns "" when all is well or a text that names the problem. A json::FormatError thrown
    // from here counts as a proper refusal; any other standard exception counts as a failure.
    std::function<std::string(const Json &)> consume;
};

// The last time has milliseconds and an offset: 10:00:00.250+02:00 is 08:00:00.250 in UTC. As
// deviceChecks writes the record and reads it back, the unmutated answer already shows whether
// both survive.
const std::string deviceAnswer = R"({"id": "d1", "device_name": "laptop", "platform": "linux", "platform_version": "6.1",
    "app_version": "1.0.0", "public_key": ")" + key + R"(", "exit_helper_public_key": null, "public_ipv4": "203.0.113.9",
    "public_ipv6": null, "local_ipv4": "192.168.1.9", "status": "active", "is_node_approved": true,
    "is_exit_node_capable": true, "prefer_local_exit_breakout": false, "is_sharing_allowed": true, "bridge_enabled": false,
    "is_online": true, "created_at": "2026-04-01T10:00:00Z", "updated_at": "2026-04-02T10:00:00.250+02:00"})";
const std::string nodeAnswer = R"({"device_id": "d2", "device_name": "home", "platform": "linux", "public_key": ")" + key +
                               R"(", "public_ipv4": "203.0.113.5", "is_online": true, "is_exit_node_capable": true,
    "owner_display_name": "Ana"})";
// Built from nodeAnswer, so a change to the node reaches the GroupNodes and AvailableNodesResponse
// readers as well.
const std::string groupNodesAnswer = R"({"group_id": "g1", "group_name": "Family", "nodes": [)" + nodeAnswer + "]}";
const std::string interfaceAnswer = R"({"address": ["100.64.0.7/32"], "listen_port": 51820,
    "relay_endpoint": "relay.example.net:51820", "relay_public_key": ")" + key + R"(", "private_key_ref": "local",
    "exit_listen_port": null, "relay_tunnel_address": "100.64.0.1"})";
// Holds an IPv4 and an IPv6 range, so the well-formed config already has a list of two for listOf
// to split.
const std::string peerAnswer = R"({"public_key": ")" + key + R"(", "allowed_ips": ["100.64.0.9/32", "fd00::9/128"],
    "persistent_keepalive": 25, "mode": "exit", "session_id": "s1", "source_device_id": "d3", "source_device_name": "phone",
    "active_transport": "hub", "traffic_owner": "node", "dns_entries": [{"hostname": "nas.home"}]})";
// Used alone by the WGPeer reader and inside wireguardAnswer, which in turn is part of the
// ConnectResponse answer. An edit here therefore changes the start of three readers.
const std::string clientPeerAnswer = R"({"public_key": ")" + key + R"(", "endpoint": "relay.example.net:51820",
    "allowed_ips": ["100.64.0.0/10"], "persistent_keepalive": 25})";
const std::string wireguardAnswer = R"({"interface": {"private_key_ref": "local", "address": ["100.64.0.2/32"],
    "dns": ["100.64.0.1", "home.arpa"]}, "peer": )" + clientPeerAnswer + "}";
const std::string userAnswer = R"({"id": "u1", "display_name": "Ana", "username": "ana", "email": "ana@example.org",
    "avatar_url": null, "status": "active", "role": "user"})";
const std::string ruleAnswer = R"({"id": 7, "protocol": "tcp", "port_from": 80, "port_to": 443, "direction": "inbound",
    "action": "allow", "priority": 100, "note": "web"})";
const std::string sharedDeviceAnswer = R"({"share_id": "sh1", "device_id": "d3", "device_name": "cabin",
    "owner_display_name": "Bo", "is_online": true, "is_exit_node_capable": false, "disabled_at": null, "can_enable": true,
    "expires_at": "2026-05-01T00:00:00Z"})";
// The reverse of the shared device above: this one has a time for disabled_at and null for
// expires_at. Between them the two answers cover both times present and absent.
const std::string sharedGroupAnswer = R"({"share_id": "sh2", "node_group_id": "g2", "node_group_name": "Lab",
    "owner_display_name": "Bo", "member_count": 4, "disabled_at": "2026-04-01T10:00:00Z", "can_enable": false,
    "expires_at": null})";
const std::string memberAnswer = R"({"id": "m1", "node_group_id": "g1", "device_id": "d2", "device_name": "home",
    "platform": "linux", "is_online": true, "is_exit_node_capable": true, "added_by_user_id": "u1",
    "created_at": "2026-04-01T10:00:00Z"})";
const std::string pairAnswer = R"({"device_id": "d2", "device_name": "home", "platform": "linux", "is_online": true,
    "public_ipv4": "203.0.113.5", "public_ipv6": null})";

// Returns "" in all cases; the return type only lets a reader hand it straight back. Callers that
// loop over nodes ignore the result.
std::string nodeTexts(const AvailableNode &node) {
    texts(home::platformIcon(node.platform), home::nodeSelectable(node, QStringLiteral("exit"), QStringLiteral("d1")));
    return {};
}

// Also serves the answer whose members field is a text holding JSON. The mutator sees that text as
// a single value, so it can replace or drop it but does not change anything inside it.
std::string groupTexts(const NodeGroup &group) {
    texts(GroupsViewModel::tileSubtitle(group), group.onlineCount());
    for (const GroupMember &member : group.members) {
        if (std::string bad = unwritableTime(member.createdAt); !bad.empty()) {
            return bad;
        }
    }
    return firstOf({unwritableTime(group.createdAt), unwritableTime(group.updatedAt)});
}

std::string sharedGroupTexts(const SharedNodeGroupSummary &group) {
    // Guards against filling a pattern with chained QString::arg calls. If "%1 - %2" gets the
    // owner name "%1" first, the text is "%1 - %2" again, and the next arg replaces the name
    // instead of its own place. The name would then be gone from the subtitle, which the check
    // below reports.
    const QString subtitle = SharedViewModel::groupSubtitle(group);
    if (!subtitle.contains(group.ownerDisplayName)) {
        return "the owner's name is not shown as sent: " + subtitle.left(120).toStdString();
    }
    return firstOf({unwritableTime(group.disabledAt), unwritableTime(group.expiresAt)});
}

std::string sharedDeviceTexts(const SharedDeviceSummary &device) {
    texts(SharedViewModel::deviceSubtitle(device));
    return firstOf({unwritableTime(device.disabledAt), unwritableTime(device.expiresAt)});
}

// A count the answer gives as a non-negative number never reads as a negative one (an unsigned
// number above the signed range wrapped around).
std::string wrappedCount(const Json &answer, const char *key, std::optional<qint64> read) {
    // Compares the number as sent with the number as read. 18446744073709551615 forced into a
    // signed 64-bit value becomes -1 and is reported, while a count sent as -1 may read as -1.
    // Counts sent as text are passed over, because only JSON numbers are compared.
    const auto it = answer.find(key);
    if (it != answer.end() && it->is_number() && it->get<double>() >= 0 && read && *read < 0) {
        return std::string(key) + " wrapped to " + std::to_string(*read);
    }
    return {};
}

std::string billingTexts(const BillingStatus &b) {
    using namespace billing_texts;
    // A mutated limit may be absent, zero, negative or huge, and the usage texts get it as it was
    // read, so a division by the limit has to cope with zero.
    texts(cardPriceLine(b), usageText(b.usedBytes, b.monthlyDataLimitBytes),
          usageFraction(b.usedBytes, b.monthlyDataLimitBytes), dateText(b.nextPaymentAt), dateText(b.currentPeriodEnd),
          dateText(b.scheduledDowngradeAt), warningLine(b), byteSize(b.remainingBytes.value_or(0)), b.blockMessage());
    return firstOf(
        {unwritableTime(b.nextPaymentAt), unwritableTime(b.currentPeriodEnd), unwritableTime(b.scheduledDowngradeAt)});
}

// The round trip matters beyond the texts: a device that reads well but cannot be written and read
// back as the same record is reported.
std::string deviceChecks(const Device &device) {
    texts(DevicesViewModel::tileSubtitle(device), DevicesViewModel::platformIcon(device.platform));
    return roundTripProblem(device);
}

std::string scheduleChecks(const SyncSchedule &s) {
    texts(s.scheduleLabel());
    // Times are checked in the zone they were read in, without the move to UTC. The start answer
    // even has an updated_at with no zone at all. The last run is unwrapped by hand because the
    // overload for optionals would convert it.
    return firstOf({unwritableTime(s.createdAt, true), unwritableTime(s.updatedAt, true),
                    s.lastRunAt ? unwritableTime(*s.lastRunAt, true) : std::string(), cronProblem(s)});
}

// The position in this list is part of each reader's seed. Add new readers at the end: one put in
// the middle shifts all later ones to other seeds, and a failure noted earlier no longer repeats
// with its seed.
const std::vector<Reader> &readers() {
    static const std::vector<Reader> all = {
        {"ReferralSummary",
         R"({"code": "ANA-2026", "total_signups": 3, "pending_referrer_rewards": 1, "qualified_referrer_rewards": 2.5,
             "referee_discount_percent": 20, "referrer_reward_percent": 10})",
         [](const Json &j) {
             texts(ReferralCardViewModel::rewardLineOf(ReferralSummary::fromJson(j)));
             return std::string();
         }},
        {"UserResponse", userAnswer, [](const Json &j) { return roundTripProblem(UserResponse::fromJson(j)); }},
        {"AuthResponse", R"({"user": )" + userAnswer + R"(, "token": "t", "refresh_token": "r"})",
         [](const Json &j) { return roundTripProblem(AuthResponse::fromJson(j).user); }},
        {"SessionRecord",
         R"({"id": "s1", "source_device_name": "laptop", "target_type": "device", "target_id": "d2", "target_name": "home",
             "resolved_device_id": "d2", "resolved_device_name": "home", "mode": "peer", "status": "ended",
             "started_at": "2026-03-01T10:00:00Z", "ended_at": "2026-03-01T11:00:00Z", "download_bytes": 2048,
             "upload_bytes": "1024"})",
         [](const Json &j) {
             // The start answer sends download_bytes as a number and upload_bytes as text, so both
             // forms pass through the reader before any mutation.
             const auto r = SessionRecord::fromJson(j);
             texts(home::sessionTitle(r), home::sessionSubtitle(r), home::age(r.startedAt, now));
             return firstOf({unwritableTime(r.startedAt), unwritableTime(r.endedAt)});
         }},
        {"WGInterface", R"({"private_key_ref": "local", "address": ["100.64.0.2/32"], "dns": ["100.64.0.1"]})",
         [](const Json &j) {
             WireGuardConfig config = goodClientConfig();
             // Only the interface comes from the answer; the peer stays good, so it cannot be the
             // reason for a refusal.
             config.interface = WGInterface::fromJson(j);
             return clientConfigProblem(config);
         }},
        {"WGPeer",
         clientPeerAnswer,
         [](const Json &j) {
             WireGuardConfig config = goodClientConfig();
             // The mirror image of the WGInterface reader: here the peer is read from the answer
             // and the interface stays good.
             config.peer = WGPeer::fromJson(j);
             return clientConfigProblem(config);
         }},
        {"WireGuardConfig", wireguardAnswer,
         [](const Json &j) { return clientConfigProblem(WireGuardConfig::fromJson(j)); }},
        {"ConnectResponse",
         R"({"session_id": "s1", "resolved_device_id": "d2", "resolved_device_public_ip": "203.0.113.5",
             "desired_route_mode": "hub", "active_transport": "hub", "traffic_owner": "node", "next_hop": "relay",
             "client_cidr": "100.64.0.2/32", "wireguard": )" + wireguardAnswer + R"(, "expires_in": 300,
             "selected_exit_node_id": null})",
         [](const Json &j) {
             const auto r = ConnectResponse::fromJson(j);
             texts(home::exitAddress(r));
             return clientConfigProblem(r.wireguard);
         }},
        {"SystemRelayNode",
         R"({"id": "r1", "name": "Frankfurt", "region": "eu", "public_ip": "198.51.100.7", "probe_port": 22,
             "wg_port": 51820, "wg_exit_port": 51821})",
         [](const Json &j) {
             // Nothing is fed on from this record; the reader itself is the whole test, which must
             // return or throw the format error.
             SystemRelayNode::fromJson(j);
             return std::string();
         }},
        {"AvailableNode", nodeAnswer, [](const Json &j) { return nodeTexts(AvailableNode::fromJson(j)); }},
        {"GroupNodes", groupNodesAnswer,
         [](const Json &j) {
             // The loop keeps the temporary record alive because nodes is reached directly as a
             // member. Through a function that returns a reference, the record would be destroyed
             // before the first pass.
             for (const AvailableNode &node : GroupNodes::fromJson(j).nodes) {
                 nodeTexts(node);
             }
             return std::string();
         }},
        {"AvailableNodesResponse",
         R"({"owned": [)" + nodeAnswer + R"(], "groups": [)" + groupNodesAnswer + R"(], "shared": []})",
         [](const Json &j) {
             const auto r = AvailableNodesResponse::fromJson(j);
             // Adding the lists makes a new one, so r is left unchanged. Nodes inside groups are
             // only read here; the GroupNodes reader is the one that feeds them to the texts.
             for (const AvailableNode &node : r.owned + r.shared) {
                 nodeTexts(node);
             }
             return std::string();
         }},
        {"SyncFolder",
         R"({"id": "f1", "device_id": "h1", "device_name": "nas", "display_name": "Backups", "path": "/srv/backups",
             "created_at": "2026-04-01T10:00:00Z"})",
         [](const Json &j) {
             const auto f = SyncFolder::fromJson(j, now);
             // The writer has no reader default for an absent name, so compare what it wrote.
             return firstOf({unwritableTime(f.createdAt, true), roundTripProblem(f)});
         }},
        {"SyncSchedule",
         R"({"id": "s1", "source_device_id": "d1", "folder_id": "f1", "folder_name": "Backups", "host_device_id": "h1",
             "host_device_name": "nas", "phone_path": "/home/ana/Photos", "display_name": "Photos", "cron_expr": "0 2 * * *",
             "enabled": true, "auto_clear_enabled": false, "auto_clear_after_days": 14,
             "last_run_at": "2026-04-02T02:00:00Z", "created_at": "2026-04-01T10:00:00Z", "updated_at": "2026-04-01T10:00:00"})",
         [](const Json &j) { return scheduleChecks(SyncSchedule::fromJson(j, now)); }},
        {"SyncJob",
         R"({"id": "j1", "schedule_id": "s1", "schedule_name": "Photos", "status": "completed", "mode_used": "lan",
             "bytes_transferred": 1536, "files_synced": 3, "files_failed": 0, "files_cleared": 0,
             "started_at": "2026-04-02T02:00:00Z", "completed_at": "2026-04-02T02:01:00Z", "error_text": null,
             "created_at": "2026-04-02T02:01:00Z"})",
         [](const Json &j) {
             const auto job = SyncJob::fromJson(j, now);
             // A file count is passed as a size on purpose of reach: the size text gets one more
             // number straight from the answer, negative and huge ones included.
             texts(job.bytesLabel(), filesync::sizeText(job.filesSynced), job.isSuccess());
             return unwritableTime(job.createdAt, true);
         }},
        {"SharedHost", R"({"device_id": "h1", "device_name": "nas", "is_online": true})",
         [](const Json &j) {
             SharedHost::fromJson(j);
             return std::string();
         }},
        {"SyncHostInfo",
         R"({"device_id": "h1", "device_name": "nas", "agent_token": "t1", "previous_agent_token": "t0",
             "token_rotated_at": "2026-04-01T10:00:00Z", "agent_port": 8765, "local_ipv4": "192.168.1.5",
             "wg_ip": "100.64.0.5", "is_online": true, "is_shared": false})",
         [](const Json &j) {
             // Both the current and the previous token can be mutated or dropped, so the token
             // list is built from present, absent and odd values.
             texts(SyncHostInfo::fromJson(j).agentTokens());
             return std::string();
         }},
        {"BillingStatus",
         R"({"plan_display_name": "Pro", "plan_price_monthly_usd": 9.99, "billing_status": "active", "auto_pay_enabled": true,
             "next_payment_at": "2026-05-01T00:00:00Z", "current_period_end": "2026-05-01T00:00:00Z",
             "monthly_data_limit_bytes": 107374182400, "used_bytes": 1073741824, "remaining_bytes": 106300440576,
             "subscription_active": true, "coupon_code": "SPRING", "discounted_monthly_usd": "7.99",
             "pending_upgrade_plan_display_name": null, "scheduled_downgrade_plan_display_name": "Basic",
             "scheduled_downgrade_at": "2026-06-01T00:00:00Z", "pending_upgrade_price_monthly_usd": null})",
         [](const Json &j) {
             const auto b = BillingStatus::fromJson(j);
             // The raw answer goes in beside the record, since a wrapped count can only be told
             // from an honestly negative one by what was sent. The wrap checks stand first, so
             // they are the ones reported if the texts find a problem too.
             return firstOf({wrappedCount(j, "used_bytes", b.usedBytes),
                             wrappedCount(j, "remaining_bytes", b.remainingBytes),
                             wrappedCount(j, "monthly_data_limit_bytes", b.monthlyDataLimitBytes), billingTexts(b)});
         }},
        {"CustomerPlan",
         R"({"id": "pro", "display_name": "Pro", "max_concurrent_sessions": 5, "price_monthly_usd": 9.99,
             "monthly_data_limit_bytes": 107374182400, "is_current": false, "change_kind": "upgrade"})",
         [](const Json &j) {
             const auto plan = CustomerPlan::fromJson(j);
             texts(billing_texts::planSubtitle(plan), billing_texts::planButtonLabel(plan));
             return firstOf({wrappedCount(j, "max_concurrent_sessions", plan.maxConcurrentSessions),
                             wrappedCount(j, "monthly_data_limit_bytes", plan.monthlyDataLimitBytes)});
         }},
        {"DnsEntry",
         R"({"id": "e1", "hostname": "nas.home", "ip_address": "100.64.0.5", "is_shared": false,
             "created_at": "2026-04-01T10:00:00Z"})",
         [](const Json &j) {
             const auto e = DnsEntry::fromJson(j, now);
             // Both functions judge text a user could type, and here they get the mutated values.
             // Their verdict does not matter, only that they return.
             texts(dns::addressError(e.ipAddress), dns::hostnameError(e.hostname));
             return unwritableTime(e.createdAt);
         }},
        {"FirewallPreset", R"({"id": "p1", "display_name": "Web", "description": "HTTP and HTTPS"})",
         [](const Json &j) {
             FirewallPreset::fromJson(j);
             return std::string();
         }},
        {"CustomRule", ruleAnswer,
         [](const Json &j) {
             texts(CustomRule::fromJson(j).portLabel());
             return std::string();
         }},
        {"DeviceFirewallConfig", R"({"mode": "custom", "preset_id": null, "custom_rules": [)" + ruleAnswer + "]}",
         [](const Json &j) {
             for (const CustomRule &rule : DeviceFirewallConfig::fromJson(j).customRules) {
                 texts(rule.portLabel());
             }
             return std::string();
         }},
        {"ShareInvite",
         R"({"id": "i1", "sender_user_id": "u1", "recipient_user_id": "u2", "recipient_handle": "bo",
             "resource_type": "device", "resource_id": "d2", "permission": "use_only", "status": "pending",
             "share_id": null, "message": "hi", "expires_at": "2026-05-01T00:00:00Z", "created_at": "2026-04-01T10:00:00Z"})",
         [](const Json &j) {
             const auto invite = ShareInvite::fromJson(j, now);
             // The expiry is passed on as an optional, so these helpers meet an absent one as well
             // as edge dates such as 9999-12-31. formatDay takes the date itself and therefore
             // runs only when there is one.
             texts(SharedViewModel::inviteSubtitle(invite), SharedViewModel::statusColor(invite.status),
                   shares::formatDateTime(invite.createdAt), shares::addOneMonth(now, invite.expiresAt),
                   shares::expiryPickerDate(now, invite.expiresAt));
             if (invite.expiresAt) {
                 texts(shares::formatDay(*invite.expiresAt));
             }
             return firstOf({unwritableTime(invite.createdAt), unwritableTime(invite.expiresAt)});
         }},
        {"SharedDeviceSummary", sharedDeviceAnswer,
         [](const Json &j) { return sharedDeviceTexts(SharedDeviceSummary::fromJson(j)); }},
        {"SharedNodeGroupSummary", sharedGroupAnswer,
         [](const Json &j) { return sharedGroupTexts(SharedNodeGroupSummary::fromJson(j)); }},
        {"AvailableSharesResponse",
         R"({"devices": [)" + sharedDeviceAnswer + R"(], "node_groups": [)" + sharedGroupAnswer + R"(], "enabled_count": 1,
             "plan_share_limit": 3, "over_limit": false})",
         [](const Json &j) {
             const auto r = AvailableSharesResponse::fromJson(j);
             texts(SharedViewModel::limitTitleOf(r));
             for (const auto &device : r.devices) {
                 if (std::string bad = sharedDeviceTexts(device); !bad.empty()) {
                     // With several returns and no declared return type, a lambda needs the same
                     // type in each of them. That is why the last line returns std::string() and
                     // not "", which would not compile next to this one.
                     return bad;
                 }
             }
             for (const auto &group : r.nodeGroups) {
                 if (std::string bad = sharedGroupTexts(group); !bad.empty()) {
                     return bad;
                 }
             }
             return std::string();
         }},
        {"GroupMember", memberAnswer,
         [](const Json &j) { return unwritableTime(GroupMember::fromJson(j, now).createdAt); }},
        {"NodeGroup",
         R"({"id": "g1", "owner_user_id": "u1", "name": "Family", "description": null, "status": "active",
             "members": [)" + memberAnswer + R"(], "created_at": "2026-04-01T10:00:00Z", "updated_at": "2026-04-02T10:00:00Z"})",
         [](const Json &j) { return groupTexts(NodeGroup::fromJson(j, now)); }},
        {"NodeGroup with members as text",
         R"({"id": "g1", "name": "Family",
             "members": "[{\"id\": \"m1\", \"device_name\": \"home\", \"is_online\": true, \"created_at\": \"2026-04-01T10:00:00Z\"}]"})",
         [](const Json &j) { return groupTexts(NodeGroup::fromJson(j, now)); }},
        {"BridgePairTarget", pairAnswer,
         [](const Json &j) {
             BridgePairTarget::fromJson(j);
             return std::string();
         }},
        {"BridgeState",
         R"({"bridge_enabled": true, "pair": )" + pairAnswer + R"(, "channel_id": "c1", "relay_hub_id": "r1",
             "connection_type": "relay"})",
         [](const Json &j) {
             const auto state = BridgeState::fromJson(j);
             texts(BridgeRowViewModel::statusLineOf(state), BridgeRowViewModel::connectionTextOf(state));
             return std::string();
         }},
        {"AutoConnectTarget", R"({"id": "d2", "device_name": "home", "platform": "linux", "is_online": true})",
         [](const Json &j) {
             AutoConnectTarget::fromJson(j);
             return std::string();
         }},
        {"Device", deviceAnswer, [](const Json &j) { return deviceChecks(Device::fromJson(j)); }},
        {"DeviceActiveConnection",
         R"({"user_email": "bo@example.org", "user_display_name": "Bo", "source_device_name": "phone", "mode": "exit",
             "active_transport": "hub", "duration_seconds": 3700, "total_bytes": 1572864, "session_id": "s9",
             "traffic_owner": "node", "started_at": "2026-04-01T10:00:00Z", "last_handshake_at": null})",
         [](const Json &j) {
             const auto c = DeviceActiveConnection::fromJson(j);
             texts(DeviceDetailViewModel::durationText(c.durationSeconds), DeviceDetailViewModel::byteText(c.totalBytes),
                   DeviceDetailViewModel::connectionTile(c));
             return std::string();
         }},
        {"device list", "[" + deviceAnswer + ", " + deviceAnswer + "]",
         [](const Json &j) {
             for (const Device &device : devicesFromJson(j)) {
                 if (std::string bad = deviceChecks(device); !bad.empty()) {
                     return bad;
                 }
             }
             return std::string();
         }},
        {"registered device id", R"({"device_id": "d9"})",
         [](const Json &j) {
             // The id is a bare text and not a record, so there is nothing to write back; reading
             // it is the test.
             texts(registeredDeviceIdFromJson(j));
             return std::string();
         }},
        {"NodeWGInterface", interfaceAnswer,
         [](const Json &j) { return nodeConfigProblem(NodeWGInterface::fromJson(j), {goodNodePeer()}); }},
        {"DeviceWGPeer", peerAnswer,
         [](const Json &j) { return nodeConfigProblem(goodNodeInterface(), {goodNodePeer(), DeviceWGPeer::fromJson(j)}); }},
        {"DeviceSessionConfigResponse",
         R"({"interface": )" + interfaceAnswer + R"(, "peers": [)" + peerAnswer + ", " + peerAnswer + R"(], "node_peers": [],
             "helper_peers": null, "device_id": "d1", "node_interface": )" + interfaceAnswer + R"(, "helper_interface": null})",
         [](const Json &j) {
             const auto c = DeviceSessionConfigResponse::fromJson(j);
             // Only the main interface and its peers are built into a config. The node and helper
             // parts of the answer are read, and must read or be refused, but go no further.
             return nodeConfigProblem(c.interface, c.peers);
         }},
    };
    return all;
}

// ---------------------------------------------------------------------------------------------
// The mutations.

class Mutator {
public:
    // The same seed gives the same answers only if the calls are made in the same order, so the
    // test creates one mutator per reader and uses it for all of that reader's answers.
    explicit Mutator(std::uint64_t seed) : m_random(seed) {}

    // One to three changes; with `big`, one of them puts an expensive value somewhere.
    Json mutated(Json answer, bool big) {
        // Gives 1, 2 or 3. Each change works on the result of the one before, so a later change
        // can alter or replace what an earlier one put in.
        const std::size_t count = 1 + pick(3);
        for (std::size_t i = 0; i < count; ++i) {
            // The expensive value goes in first, so a later change may still replace it or land
            // inside it. Inside the 100,000-element list that is very likely, as nearly all values
            // of the answer are then its elements.
            if (big && i == 0) {
                *randomNode(answer) = bigValues()[pick(bigValues().size())];
            } else {
                mutateOnce(answer);
            }
        }
        return answer;
    }

private:
    // Gives 0 to n - 1. The caller must not pass 0, because n - 1 would wrap round to the largest
    // number. The standard does not fix how the distribution uses the generator, so a seed repeats
    // a run only with the same standard library.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(m_random); }

    template<typename T>
    const T &oneOf(const std::vector<T> &values) {
        return values[pick(values.size())];
    }

    // Lists the node itself first, then its children in depth. Object keys are not nodes, only
    // their values are. The recursion goes as deep as the answer, which nested() can make 2000
    // levels deeper.
    static void collect(Json &node, std::vector<Json *> &nodes) {
        nodes.push_back(&node);
        if (node.is_structured()) {
            for (auto &child : node) {
                collect(child, nodes);
            }
        }
    }

    // Each value has the same chance, the root included, so the whole answer can turn into a
    // number or null. The list is collected anew for each call, because changing the answer can
    // leave earlier pointers dangling.
    Json *randomNode(Json &root) {
        std::vector<Json *> nodes;
        collect(root, nodes);
        return nodes[pick(nodes.size())];
    }

    void mutateOnce(Json &root) {
        Json &target = *randomNode(root);
        // Of ten outcomes, 0 removes something, 1 adds something and the other eight replace the
        // value. When 0 or 1 does not fit the chosen value, such as a removal from a text or an
        // empty list, the last branch replaces it instead.
        const std::size_t how = pick(10);
        if (how == 0 && target.is_structured() && !target.empty()) {
            // Drop a key or an element.
            if (target.is_object()) {
                auto it = target.begin();
                // Objects have no access by position, so the iterator walks to the chosen key. The
                // check that the object is not empty keeps both pick() and the iterator in range.
                std::advance(it, static_cast<std::ptrdiff_t>(pick(target.size())));
                target.erase(it.key());
            } else {
                target.erase(pick(target.size()));
            }
        } else if (how == 1 && target.is_object()) {
            // Besides an unknown name, the keys include a place marker, a line break and the empty
            // text, so readers also meet names they would not expect.
            target[oneOf<std::string>({"extra", "%1", "id\n", ""})] = value();
        } else if (how == 1 && target.is_array()) {
            // A list that has elements gets a copy of one of them, which yields duplicates such as
            // the same peer twice. An empty list has nothing to copy and gets a new value.
            target.push_back(target.empty() ? value() : Json(target[pick(target.size())]));
        } else {
            target = value();
        }
    }

    Json value() {
        // Out of 100: 8 null or boolean, 27 numbers, 17 odd texts, 16 dates, 10 values in network
        // or cron syntax, 15 small lists or objects and 7 deep nestings. Changing a limit shifts
        // the share of its neighbour.
        const std::size_t kind = pick(100);
        if (kind < 8) {
            return oneOf<Json>({nullptr, true, false});
        }
        if (kind < 35) {
            return number();
        }
        if (kind < 52) {
            // Several texts try to become an extra config line, one of them behind a valid
            // address. Others look like numbers that do not fit: 18446744073709551615 is above the
            // signed 64-bit range and 1e400 above what a double holds. The length 3 is needed for
            // the text with a zero byte, which would otherwise end after "a".
            return oneOf<std::string>({"", " ", "%1", "%1 %2 %n", "a\nPostUp = id", "\r\n[Peer]", std::string("a\0b", 3),
                                       "\x01\x1f\x7f", "\u2028", "é ü 漢", "\\", "\"", "100.64.0.9/32\nEndpoint = x:1",
                                       "18446744073709551615", "-1", "1e400", "NaN", "0x10", " 12 ", "true", "null"});
        }
        if (kind < 68) {
            // The first and last years come with offsets in both directions because the offset
            // decides whether the UTC time leaves the range. The rest tests the parser's limits:
            // hour 24 on a leap day, month 13, offsets past 18 hours or 59 minutes, ten fraction
            // digits, a date alone and a negative year.
            return oneOf<std::string>({"9999-12-31T23:59:59+99:99", "9999-12-31T23:59:59-01:00", "9999-12-31T23:59:59Z",
                                       "9999-12-31T23:59:59", "0001-01-01T00:00:00+01:00", "0001-01-01T00:00:00Z",
                                       "0001-01-01T00:00:00", "0000-01-01T00:00:00Z", "2024-02-29T24:00:00Z",
                                       "2025-13-01T00:00:00Z", "2025-01-01T00:00:00+18:00", "2025-01-01T00:00:00-18:01",
                                       "2025-01-01T00:00:00+12:99", "2025-01-01T00:00:00+2359", "2025-01-01T00:00:00.9999999999Z",
                                       "2025-01-01", "-2025-01-01T00:00:00Z", "2025-01-01T00:00:00 Z"});
        }
        // Values in real syntax, so that some mutations get past the first checks, if often in the
        // wrong field. Beside them stand near misses: port 0, port 65536, and cron texts with four
        // and six fields.
        if (kind < 78) {
            // No five-field cron expression that never matches: each costs the cron search a whole
            // year of minutes, which is no part of what this test looks for.
            return oneOf<std::string>({key, "100.64.0.7/32", "fd00::9/128", "0.0.0.0/0", "relay.example.net:51820",
                                       "[::1]:0", "relay.example.net:65536", "*/15 * * * *", " 0  2 * * 0 ", "0 2 * *",
                                       "0 2 * * * *", "5,10,15 1-5 * * *"});
        }
        if (kind < 93) {
            // Lists and objects where a plain value is expected, or lists with mixed element
            // types, so readers must check each element and not just the outer type.
            return oneOf<Json>({Json::object(), Json::array(), Json::array({"100.64.0.9/32", 1, nullptr}),
                                Json{{"address", Json::array({"100.64.0.1/32"})}}, Json::array({Json::object()}),
                                Json::array({key, "%1"})});
        }
        // The depths run from harmless to extreme, so that nesting meets both the readers and the
        // depth limit of the parser. The levels come on top of the depth at which the value is
        // placed.
        return nested(oneOf<int>({8, 200, 300, 2000}));
    }

    Json number() {
        switch (pick(3)) {
        case 0:
            // The first two do not fit a signed 64-bit number: the largest unsigned value and 2 to
            // the power of 63. The third is 4294976061, which cut to 32 bits becomes 8765, a
            // believable port, so a reader that narrows before checking would not notice.
            return oneOf<std::uint64_t>({18446744073709551615ULL, 9223372036854775808ULL, 4294967296ULL + 8765});
        case 1:
            // Pairs around the limits: 65535 and 65536 for ports, then one step past each end of
            // the 32-bit range, then both ends of the 64-bit range. Cut to 16 bits, -65536 would
            // look like 0.
            return oneOf<std::int64_t>({0, 1, -1, 22, 65535, 65536, -65536, 99999999999LL, 2147483648LL, -2147483649LL,
                                        INT64_MAX, INT64_MIN});
        default:
            // Fractions test readers of whole numbers: 65535.9 would pass as a port if it were cut
            // before the check. 9.3e18 lies just above the largest signed 64-bit value, and
            // converting it or 1e300 to an integer type that cannot hold it is undefined in C++.
            return oneOf<double>({1.5, -1.5, 0.5, 65535.9, 1e19, -1e19, 9.3e18, 1e300, -1e300, 5e-324});
        }
    }

    Json nested(int depth) {
        Json value = "core";
        for (int i = 0; i < depth; ++i) {
            // Builds from the inside out: each pass moves the value so far into a new list or
            // object, chosen at random, so the depth grows by one without copying.
            value = pick(2) ? Json::array({std::move(value)}) : Json{{"a", std::move(value)}};
        }
        return value;
    }

    // The expensive ones, built once: a 1 MB text, a 100,000-element list, an 800 KB cron list
    // (400,000 items) and a list holding 1 MB of "%".
    static const std::vector<Json> &bigValues() {
        // Shared by all mutators, so the cost of building is paid once per run. The values are
        // only copied from here and must not be changed.
        static const std::vector<Json> values = [] {
            Json list = Json::array();
            for (int i = 0; i < 100'000; ++i) {
                // Even positions are numbers and odd ones are addresses, so the list has both
                // kinds from its first two elements on.
                list.push_back(i % 2 ? Json("100.64.0.9/32") : Json(i));
            }
            std::string cron = "1";
            // The finished list is 1 + 399,999 × 2 = 799,999 characters long, so one reservation
            // covers it and the loop does not reallocate.
            cron.reserve(800'100);
            for (int i = 1; i < 400'000; ++i) {
                cron += ",1";
            }
            return std::vector<Json>{std::string(1 << 20, 'A'), list, cron + " * * * *",
                                     Json::array({std::string(1 << 20, '%')})};
        }();
        return values;
    }

    // Every pick advances this state. An added draw or a longer list of choices therefore changes
    // the answers that follow, and an older seed no longer leads to the same failure.
    std::mt19937_64 m_random;
};

std::uint64_t seedOfRun() {
    bool ok = false;
    // Base 0 takes decimal, hexadecimal with 0x and, after a leading zero, octal. An unset
    // variable or one that is no number sets ok to false, and the default seed is used without a
    // message. The failure text prints the seed in decimal, which can be put back in as it is.
    const std::uint64_t chosen = qEnvironmentVariable("TARNVALE_MUTATION_SEED").toULongLong(&ok, 0);
    return ok ? chosen : defaultSeed;
}

// Keeps a megabyte answer out of the log. The limit counts bytes, not characters.
std::string excerpt(const std::string &text) { return text.size() > 400 ? text.substr(0, 400) + "…" : text; }

} // namespace

TEST(RecordMutation, EveryMutatedAnswerReadsOrFailsWithTheFormatErrorAndFeedsOnlyCheckedValues) {
    // Refusals log a line each; keep them out of the output.
    const tarnvale::testing::WarningTrap quiet;
    const std::uint64_t seed = seedOfRun();
    int read = 0;
    int refused = 0;
    for (std::size_t r = 0; r < readers().size(); ++r) {
        const Reader &reader = readers()[r];
        const Json start = Json::parse(reader.answer);
        // Runs before any mutation and outside the try block, so a start answer that is refused
        // fails the test. Otherwise a reader with a broken start could refuse all its answers and
        // look correct. As an ASSERT it ends the whole test, later readers included.
        ASSERT_EQ(reader.consume(start), "") << reader.name << ": the well-formed answer";
        // A seed per reader keeps the sequences apart: a reader that stops early or draws more
        // numbers does not change the answers of the next one.
        Mutator mutator(seed + r);
        for (int i = 0; i < answersPerReader; ++i) {
            // One answer of each reader carries an expensive value; more would only cost time.
            const std::string text = mutator.mutated(start, i == 0).dump();
            std::string problem;
            try {
                // The app's entry point for outside JSON: depth-limited, then the reader.
                const std::optional<Json> answer = json::parseUntrusted(text);
                ASSERT_TRUE(answer) << "a dumped answer is JSON";
                problem = reader.consume(*answer);
                // Counts every answer whose reader returned, also when it reported a problem or a
                // config builder refused the values. Only the format error counts as refused.
                ++read;
            } catch (const json::FormatError &) {
                ++refused;
            } catch (const std::exception &e) {
                // Another standard exception means that a bad answer got past the format checks
                // and failed somewhere later, so it is reported as a problem.
                problem = std::string("failed with another error: ") + e.what();
            }
            if (!problem.empty()) {
                ADD_FAILURE() << "seed " << seed << ", reader " << reader.name << ", answer " << i << ": " << problem
                              << "\n  answer: " << excerpt(text) << "\n  (TARNVALE_MUTATION_SEED=" << seed
                              << " repeats this run)";
                // One failure per reader is enough to act on; the outer loop goes on, so the other
                // readers still get their turn in the same run.
                break;
            }
        }
    }
    // Both outcomes must occur, or the mutations miss the readers.
    EXPECT_GT(read, 1000) << "seed " << seed;
    // Together with the line above this shows that the mix is useful. If nearly all answers were
    // refused, the texts and builders would hardly be tested; if nearly none were, the format
    // checks would not be. After an early stop of many readers these counts can fail too.
    EXPECT_GT(refused, 1000) << "seed " << seed;
}
