/*
 * Runs a WireGuard client tunnel on Linux through a privileged helper program and judges from
 * kernel counters whether it still works. applyConfig checks the settings and writes them to a
 * private file, connect hands that file to the helper, and waitForHandshake then tells whether the
 * server answered. disconnect deletes the file, so applyConfig has to run again before the next
 * connect. getStatus reads the counters at each poll of a connected tunnel and falls back on the
 * helper when traffic goes unanswered. Methods that wait on the helper hold `self`, which keeps
 * the object alive while they are suspended.
 */
#include "services/vpn/linux_wireguard_service.h"

#include "core/errors.h"
#include "core/json/reader.h"
#include "core/logging/categories.h"
#include "core/net/wireguard_syntax.h"
#include "core/storage/private_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QSysInfo>

#include <algorithm>
#include <array>
#include <utility>

namespace tarnvale {

namespace {

const QString helperMissing = QStringLiteral("The VPN helper was not found next to the app. Reinstall Tarnvale.");
const QString noLauncher =
    QStringLiteral("Connecting needs root privileges for the VPN helper. Install pkexec (polkit) or run the VPN client with sudo.");
const QString helperFailed = QStringLiteral("The VPN helper could not start the tunnel.");
// Passed to findExecutable as the whole search path, so PATH is not consulted; the sbin
// directories are often absent from a desktop user's PATH.
const QStringList programDirectories{QStringLiteral("/usr/local/sbin"), QStringLiteral("/usr/local/bin"), QStringLiteral("/usr/sbin"),
                                     QStringLiteral("/usr/bin"), QStringLiteral("/sbin"), QStringLiteral("/bin")};

[[noreturn]] void refuse(const char *what) { wg::refuse(what, lcVpn()); }

// refuse does not return, so at() runs only for a key that is present. The result refers into
// `object`, which must outlive it.
const json::OrderedJson &member(const json::OrderedJson &object, const char *key, const char *what) {
    if (!object.is_object() || !object.contains(key)) {
        refuse(what);
    }
    return object.at(key);
}

QString text(const json::OrderedJson &object, const char *key, const char *what) {
    const auto &value = member(object, key, what);
    if (!value.is_string()) {
        refuse(what);
    }
    return QString::fromStdString(value.get<std::string>());
}

QStringList texts(const json::OrderedJson &object, const char *key, const char *what) {
    const auto &value = member(object, key, what);
    if (!value.is_array()) {
        refuse(what);
    }
    QStringList out;
    for (const auto &item : value) {
        if (!item.is_string()) {
            refuse(what);
        }
        out << QString::fromStdString(item.get<std::string>());
    }
    return out;
}

// Throws runtime_error instead of using refuse, because the value comes from the helper's output
// and not from the tunnel settings. A missing, non-integer or negative value is an error, and the
// key in the message shows which one.
qint64 count(const json::Json &object, const char *key) {
    const auto *value = json::find(object, {key});
    const std::optional<qint64> number =
        value != nullptr && value->is_number_integer() ? json::integerValue(*value) : std::nullopt;
    if (!number || *number < 0) {
        throw std::runtime_error(std::string("unreadable tunnel status: ") + key);
    }
    return *number;
}

} // namespace

// All four fields are required: even when `exists` is false, output without the three numbers is
// rejected as unreadable.
ClientTunnelStatus parseClientTunnelStatus(const QString &output) {
    const std::optional<json::Json> parsed = json::parseUntrusted(output.toStdString());
    if (!parsed || !parsed->is_object()) {
        throw std::runtime_error("unreadable tunnel status");
    }
    const auto *exists = json::find(*parsed, {"exists"});
    if (exists == nullptr || !exists->is_boolean()) {
        throw std::runtime_error("unreadable tunnel status: exists");
    }
    return ClientTunnelStatus{exists->get<bool>(), count(*parsed, "latest_handshake"), count(*parsed, "rx_bytes"),
                              count(*parsed, "tx_bytes")};
}

// Builds the wg-quick file as text. Each setting goes through its wg check before it is appended,
// since a stray line break in a value would otherwise start a new line of configuration. Keep that
// order for new settings.
QString buildClientConfig(const json::OrderedJson &config, const QString &privateKey, bool hasIpv6) {
    const auto &interface = member(config, "interface", "interface");
    const auto &peer = member(config, "peer", "peer");
    const auto &category = lcVpn();
    QString out = QStringLiteral("[Interface]\n");
    out += QStringLiteral("PrivateKey = ") + wg::checked(privateKey, "private key", wg::isKey, category) + u'\n';
    out += QStringLiteral("Address = ") +
           wg::checkedList(texts(interface, "address", "address"), "address", wg::isAddressWithPrefix, category) + u'\n';
    // An empty list leaves the DNS line out, but the key itself must be there: texts refuses when
    // it is missing.
    if (const QStringList dns = texts(interface, "dns", "DNS server"); !dns.isEmpty()) {
        out += QStringLiteral("DNS = ") + wg::checkedList(dns, "DNS server", wg::isDnsEntry, category) + u'\n';
    }
    out += QStringLiteral("\n[Peer]\n");
    out += QStringLiteral("PublicKey = ") + wg::checked(text(peer, "public_key", "peer public key"), "peer public key", wg::isKey, category) + u'\n';
    out += QStringLiteral("Endpoint = ") + wg::checked(text(peer, "endpoint", "endpoint"), "endpoint", wg::isEndpoint, category) + u'\n';
    QStringList allowed = texts(peer, "allowed_ips", "allowed IP");
    const auto isIpv6 = [](const QString &prefix) { return prefix.contains(u':'); };
    const bool fullIpv4 = allowed.contains(QStringLiteral("0.0.0.0/0"));
    if (fullIpv4 && hasIpv6 && std::none_of(allowed.begin(), allowed.end(), isIpv6)) {
        allowed << QStringLiteral("::/0");
    }
    out += QStringLiteral("AllowedIPs = ") + wg::checkedList(allowed, "allowed IP", wg::isAddressWithPrefix, category) + u'\n';
    const auto &keepalive = member(peer, "persistent_keepalive", "keepalive");
    const std::optional<qint64> seconds = keepalive.is_number_integer() ? json::integerValue(keepalive) : std::nullopt;
    if (!seconds || !wg::isKeepalive(*seconds)) {
        refuse("keepalive");
    }
    // Zero writes no line, which leaves keepalives off, as is WireGuard's default.
    if (*seconds > 0) {
        out += QStringLiteral("PersistentKeepalive = ") + QString::number(*seconds) + u'\n';
    }
    return out;
}

// Tries name resolution failures first, because they can also sit inside a wg-quick error, where
// the general search below would show just the raw line. An error that fits neither form is
// returned unchanged.
QString clientUpFailureInWords(const QString &error, const QString &endpoint) {
    static const std::array<const char *, 4> unresolved{"Name or service not known", "Temporary failure in name resolution",
                                                        "No address associated with hostname", "Name does not resolve"};
    // Cuts at the last colon so that an IPv6 address keeps its own: [2001:db8::1]:51820 becomes
    // [2001:db8::1], then loses its brackets. With no colon, lastIndexOf gives -1 and left(-1)
    // returns the whole string.
    QString host = endpoint.left(endpoint.lastIndexOf(u':'));
    if (host.startsWith(u'[') && host.endsWith(u']')) {
        host = host.mid(1, host.size() - 2);
    }
    for (const char *words : unresolved) {
        if (error.contains(QLatin1String(words))) {
            return QStringLiteral("Could not reach the VPN server %1: its name did not resolve. Check this machine's "
                                  "network connection and DNS, then connect again.")
                .arg(host);
        }
    }
    static const QString wgQuick = QStringLiteral("wg-quick failed");
    if (!error.startsWith(wgQuick)) {
        return error;
    }
    // wg-quick echoes every command it runs as "[#] …", also the clean-up after the failure.
    const QStringList lines = error.split(u'\n');
    // Searches from the end for the last line that is neither an echoed command nor the "wg-quick
    // failed" heading. If the error ends in "RTNETLINK answers: File exists" and then "[#] ip link
    // delete)", the second is skipped as an echo and the first is shown. The bracket closing the
    // whole message is chopped from the last line only.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        QString text = line->trimmed();
        if (line == lines.rbegin() && text.endsWith(u')')) {
            text.chop(1);
        }
        if (!text.isEmpty() && !text.startsWith(QStringLiteral("[#]")) && !text.startsWith(wgQuick)) {
            return QStringLiteral("The tunnel could not be started: ") + text;
        }
    }
    return QStringLiteral("The tunnel could not be started.");
}

// Gives nothing when the interface is not listed, and also when the table or its line cannot be
// read. getStatus takes nothing to mean that the interface is gone.
std::optional<VpnTransferStats> kernelInterfaceCounters(const QString &name) {
    // /proc/net/dev is this process's own network namespace (a sysfs mount may show another).
    QFile table(QStringLiteral("/proc/net/dev"));
    if (!table.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // The colon makes the match exact: "wg1:" does not match the line of "wg10:".
    const QByteArray wanted = name.toUtf8() + ':';
    for (const QByteArray &raw : table.readAll().split('\n')) {
        const QByteArray line = raw.trimmed();
        if (!line.startsWith(wanted)) {
            continue;
        }
        // Received: bytes packets errs drop fifo frame compressed multicast; then sent: bytes …
        const QList<QByteArray> fields = line.mid(wanted.size()).simplified().split(' ');
        bool receivedOk = false;
        bool sentOk = false;
        // value() yields an empty array for a field that is not there, so a line that is too short
        // fails the number parse instead of reading out of range.
        const qint64 received = fields.value(0).toLongLong(&receivedOk);
        const qint64 sent = fields.value(8).toLongLong(&sentOk);
        if (!receivedOk || !sentOk || received < 0 || sent < 0) {
            return std::nullopt;
        }
        return VpnTransferStats{received, sent};
    }
    return std::nullopt;
}

// Both scopes must read "0". On a kernel running without IPv6 the files do not exist, so open
// fails and the answer is false.
bool machineHasIpv6() {
    const auto enabled = [](const char *scope) {
        QFile disabled(QStringLiteral("/proc/sys/net/ipv6/conf/%1/disable_ipv6").arg(QLatin1String(scope)));
        return disabled.open(QIODevice::ReadOnly) && disabled.readAll().trimmed() == "0";
    };
    return enabled("all") && enabled("default");
}

// Returns the first obstacle found, or nothing when the tunnel can be started. The helper comes
// first, then the tools, then WireGuard support in the kernel or through wireguard-go.
std::optional<QString> wireGuardUnavailableReason(const QString &helperDirectory) {
    if (helperDirectory.isEmpty() || !QFileInfo(QDir(helperDirectory).filePath(helperFileName)).isFile()) {
        return helperMissing;
    }
    if (QStandardPaths::findExecutable(QStringLiteral("wg-quick"), programDirectories).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("wg"), programDirectories).isEmpty()) {
        return QStringLiteral("WireGuard tools are not installed. Install the wireguard-tools package (it provides wg "
                              "and wg-quick), then connect again.");
    }
    const bool module = QFileInfo::exists(QStringLiteral("/sys/module/wireguard")) || [] {
        // Built as a module that is not loaded yet: wg-quick loads it.
        QFile index(QStringLiteral("/lib/modules/") + QSysInfo::kernelVersion() + QStringLiteral("/modules.dep"));
        // Matching without the end of the file name also finds compressed modules, such as
        // wireguard.ko.xz.
        return index.open(QIODevice::ReadOnly) && index.readAll().contains("/wireguard.ko");
    }();
    if (!module && QStandardPaths::findExecutable(QStringLiteral("wireguard-go"), programDirectories).isEmpty()) {
        return QStringLiteral("This kernel has no WireGuard module and wireguard-go is not installed. Install "
                              "wireguard-go (or a kernel with WireGuard), then connect again.");
    }
    return std::nullopt;
}

// `options` has been moved from by the time the launcher is built, so the launcher reads
// m_options. That member must stay declared before m_launcher, since members are initialised in
// declaration order.
LinuxWireGuardService::LinuxWireGuardService(Options options)
    : m_options(std::move(options)),
      m_launcher(m_options.runner, m_options.helperDirectory, {helperMissing, noLauncher, helperFailed, true}, lcVpn) {}

QString LinuxWireGuardService::configFilePath() const {
    return m_options.dataDirectory + QStringLiteral("/tarnvale/") + linux_tunnel::interfaceName + QStringLiteral(".conf");
}

QCoro::Task<> LinuxWireGuardService::initialize() {
    qCInfo(lcVpn) << "WireGuard tunnel on" << linux_tunnel::interfaceName;
    co_return;
}

// The admin prompt comes with the helper run of the connect itself.
QCoro::Task<bool> LinuxWireGuardService::requestPermissionsIfNeeded() { co_return true; }

QCoro::Task<> LinuxWireGuardService::applyConfig(json::OrderedJson config) {
    auto self = shared_from_this();
    if (!m_options.identity) {
        throw WireGuardUnavailableException(QStringLiteral("This device has no WireGuard key yet."));
    }
    const LocalDeviceIdentity identity = co_await m_options.identity();
    // m_config is set only after the checks and the write have succeeded, so a refused config
    // leaves the earlier one in place. The checks also make sure that the endpoint read for the
    // log below is there and is a string.
    const QString text = buildClientConfig(config, identity.privateKey, machineHasIpv6());
    writePrivateFile(configFilePath(), text);
    m_config = std::move(config);
    qCInfo(lcVpn) << "tunnel config written for endpoint"
                  << QString::fromStdString(m_config->at("peer").at("endpoint").get<std::string>());
}

QCoro::Task<> LinuxWireGuardService::connect() {
    auto self = shared_from_this();
    // The hook is optional; when it is unset, the connect goes ahead without this check.
    if (m_options.unavailableReason) {
        if (const std::optional<QString> why = m_options.unavailableReason()) {
            throw WireGuardUnavailableException(*why);
        }
    }
    if (!m_config) {
        throw WireGuardUnavailableException(QStringLiteral("No tunnel configuration was applied."));
    }
    m_status = VpnStatus::connecting;
    m_statusAtUp.reset();
    m_lastCounters.reset();
    m_lastHelperCheckAt.reset();
    // Taken before the helper runs, so that a handshake made during client-up counts as belonging
    // to this connect. The resets above keep the previous tunnel's counters and check times out of
    // getStatus.
    m_connectedAt = m_options.clock->now().toSecsSinceEpoch();
    try {
        const QStringList arguments{QStringLiteral("--config"), configFilePath(), QStringLiteral("--vpn-if"),
                                    linux_tunnel::interfaceName, QStringLiteral("--wait-handshake-ms"),
                                    QString::number(handshakeWaitInHelper.count())};
        const ProgramOutcome outcome = co_await m_launcher.run(QStringLiteral("client-up"), arguments);
        try {
            m_statusAtUp = parseClientTunnelStatus(outcome.standardOutput);
        } catch (const std::exception &) {
            // No status printed: the handshake wait asks on its own.
        }
    } catch (const AuthorizationDeclined &) {
        m_status = VpnStatus::disconnected;
        throw;
    } catch (const WireGuardUnavailableException &e) {
        m_status = VpnStatus::disconnected;
        const QString endpoint = QString::fromStdString(m_config->at("peer").at("endpoint").get<std::string>());
        throw WireGuardUnavailableException(clientUpFailureInWords(e.message(), endpoint));
    } catch (...) {
        m_status = VpnStatus::disconnected;
        throw;
    }
    // Says that the helper finished without an error, not that the server answered:
    // waitForHandshake finds that out.
    m_status = VpnStatus::connected;
}

// False means that the interface is gone or the time ran out. An unreadable status decides nothing
// and is asked for again until the deadline. The deadline is tested after each look, so even a
// zero timeout gets one.
QCoro::Task<bool> LinuxWireGuardService::waitForHandshake(std::chrono::milliseconds timeout) {
    auto self = shared_from_this();
    auto clock = m_options.clock;
    const Millis started = clock->monotonic();
    const Millis deadline = started + timeout;
    // What client-up saw at its end is the first look; the helper runs again only without it.
    std::optional<ClientTunnelStatus> first = std::exchange(m_statusAtUp, std::nullopt);
    while (true) {
        try {
            ClientTunnelStatus status;
            if (first) {
                status = *first;
                first.reset();
            } else {
                status = co_await readStatus();
            }
            if (!status.exists) {
                co_return false;
            }
            // Handshake times are whole seconds: one in the second the connect started counts.
            if (status.latestHandshake >= m_connectedAt && status.latestHandshake > 0) {
                co_return true;
            }
        } catch (const std::exception &e) {
            qCInfo(lcVpn) << "tunnel status unreadable while waiting for the handshake:" << e.what();
        }
        if (clock->monotonic() >= deadline) {
            co_return false;
        }
        const Millis poll = clock->monotonic() < started + quickHandshakePolls ? handshakePoll : slowHandshakePoll;
        // The last sleep is cut to the time left, so the final look comes at the deadline and not
        // a full poll after it.
        co_await clock->sleep(std::min<Millis>(poll, deadline - clock->monotonic()));
    }
}

QCoro::Task<VpnStatus> LinuxWireGuardService::getStatus() {
    auto self = shared_from_this();
    if (m_status != VpnStatus::connected) {
        co_return m_status;
    }
    // The kernel's counters cost nothing to read; the helper (a privileged run and a system-log
    // line) is asked only when packets go out and nothing comes back.
    const std::optional<VpnTransferStats> now = counters();
    if (!now) {
        qCInfo(lcVpn) << "tunnel interface is gone";
        m_status = VpnStatus::disconnected;
        co_return m_status;
    }
    auto clock = m_options.clock;
    const Millis at = clock->monotonic();
    // A first reading or any change in received bytes restarts the silence window and notes how
    // much had been sent by then. If 500 bytes were sent at that point, a count still at 500 means
    // a quiet tunnel, while 800 means packets waiting for an answer.
    if (!m_lastCounters || now->downloadBytes != m_lastCounters->downloadBytes) {
        m_lastReceiveAt = at;
        m_sentAtLastReceive = now->uploadBytes;
    }
    m_lastCounters = now;
    // A quiet tunnel (nothing sent) is healthy however old its handshake is.
    const bool unanswered = now->uploadBytes != m_sentAtLastReceive && at - m_lastReceiveAt >= unansweredSending;
    if (!unanswered || (m_lastHelperCheckAt && at - *m_lastHelperCheckAt < helperCheckInterval)) {
        co_return m_status;
    }
    // Set before the helper is awaited, so that another poll arriving meanwhile falls within the
    // check interval and does not start a second privileged run.
    m_lastHelperCheckAt = at;
    try {
        const ClientTunnelStatus status = co_await readStatus();
        if (!status.exists) {
            qCInfo(lcVpn) << "tunnel interface is gone";
            m_status = VpnStatus::disconnected;
        } else {
            // Counting from the connect at the earliest gives a new tunnel its full allowance.
            // Connected at 1000 with no handshake (0), at 1050 the age is 50 and not 1050.
            const qint64 last = std::max(status.latestHandshake, m_connectedAt);
            const qint64 age = clock->now().toSecsSinceEpoch() - last;
            if (age > staleHandshake.count()) {
                qCInfo(lcVpn) << "packets sent, nothing back and no handshake for" << age << "s: the tunnel is dead";
                m_status = VpnStatus::disconnected;
            }
        }
    } catch (const std::exception &e) {
        // A failed read says nothing about the tunnel: taking a healthy one down for it would
        // cut the user off. The next poll that needs the helper asks again.
        qCWarning(lcVpn) << "tunnel status unreadable, asking again at the next poll:" << e.what();
        // Clearing the time lifts the interval limit, which would otherwise delay the next
        // attempt.
        m_lastHelperCheckAt.reset();
    }
    co_return m_status;
}

// Only reads: a vanished interface yields nothing here, and it is left to getStatus to change
// m_status.
QCoro::Task<std::optional<VpnTransferStats>> LinuxWireGuardService::getTransferStats() {
    if (m_status != VpnStatus::connected) {
        co_return std::nullopt;
    }
    co_return counters();
}

std::optional<VpnTransferStats> LinuxWireGuardService::counters() const {
    return m_options.interfaceCounters ? m_options.interfaceCounters() : kernelInterfaceCounters(linux_tunnel::interfaceName);
}

// The status changes before the helper is awaited, so polls during the shutdown already see
// disconnected. If the helper fails, the error is passed on but the status stays disconnected,
// although the interface may still be up.
QCoro::Task<> LinuxWireGuardService::disconnect() {
    auto self = shared_from_this();
    m_status = VpnStatus::disconnected;
    m_lastCounters.reset();
    // The helper keeps its own copy while the tunnel runs; ours holds the private key and goes
    // whatever the helper answers.
    QFile::remove(configFilePath());
    try {
        const QStringList arguments{QStringLiteral("--vpn-if"), linux_tunnel::interfaceName};
        co_await m_launcher.run(QStringLiteral("client-down"), arguments, clientHelperFileName);
    } catch (const std::exception &e) {
        qCWarning(lcVpn) << "taking the tunnel down failed:" << e.what();
        throw;
    }
}

QCoro::Task<> LinuxWireGuardService::removeLeftovers() {
    auto self = shared_from_this();
    // The interface list needs no privilege: the helper runs only when there is something to do.
    const bool interfaceLeft = kernelInterfaceCounters(linux_tunnel::interfaceName).has_value();
    // Either trace is enough: an interface still up, or a config file, and with it a private key,
    // still on disk. disconnect deals with both, and its error reaches the caller if the helper
    // fails.
    if (!interfaceLeft && !QFileInfo::exists(configFilePath())) {
        co_return;
    }
    qCInfo(lcVpn) << "taking down a tunnel left from an earlier run";
    co_await disconnect();
}

// Throws both when the run fails and when its output cannot be read. Both callers catch this and
// treat it as no news about the tunnel, not as a dead one.
QCoro::Task<ClientTunnelStatus> LinuxWireGuardService::readStatus() {
    const QStringList arguments{QStringLiteral("--vpn-if"), linux_tunnel::interfaceName};
    const ProgramOutcome outcome = co_await m_launcher.run(QStringLiteral("client-status"), arguments, clientHelperFileName);
    co_return parseClientTunnelStatus(outcome.standardOutput);
}

} // namespace tarnvale
