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

namespace tarnvale {

namespace {

const QString helperMissing = QStringLiteral("The VPN helper was not found next to the app. Reinstall Tarnvale.");
const QString noLauncher =
    QStringLiteral("Connecting needs root privileges for the VPN helper. Install pkexec (polkit) or run the VPN client with sudo.");
const QString helperFailed = QStringLiteral("The VPN helper could not start the tunnel.");
const QStringList programDirectories{QStringLiteral("/usr/local/sbin"), QStringLiteral("/usr/local/bin"), QStringLiteral("/usr/sbin"),
                                     QStringLiteral("/usr/bin"), QStringLiteral("/sbin"), QStringLiteral("/bin")};

[[noreturn]] void refuse(const char *what) { wg::refuse(what, lcVpn()); }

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

QString buildClientConfig(const json::OrderedJson &config, const QString &privateKey) {
    const auto &interface = member(config, "interface", "interface");
    const auto &peer = member(config, "peer", "peer");
    const auto &category = lcVpn();
    QString out = QStringLiteral("[Interface]\n");
    out += QStringLiteral("PrivateKey = ") + wg::checked(privateKey, "private key", wg::isKey, category) + u'\n';
    out += QStringLiteral("Address = ") +
           wg::checkedList(texts(interface, "address", "address"), "address", wg::isAddressWithPrefix, category) + u'\n';
    if (const QStringList dns = texts(interface, "dns", "DNS server"); !dns.isEmpty()) {
        out += QStringLiteral("DNS = ") + wg::checkedList(dns, "DNS server", wg::isDnsEntry, category) + u'\n';
    }
    out += QStringLiteral("\n[Peer]\n");
    out += QStringLiteral("PublicKey = ") + wg::checked(text(peer, "public_key", "peer public key"), "peer public key", wg::isKey, category) + u'\n';
    out += QStringLiteral("Endpoint = ") + wg::checked(text(peer, "endpoint", "endpoint"), "endpoint", wg::isEndpoint, category) + u'\n';
    out += QStringLiteral("AllowedIPs = ") +
           wg::checkedList(texts(peer, "allowed_ips", "allowed IP"), "allowed IP", wg::isAddressWithPrefix, category) + u'\n';
    const auto &keepalive = member(peer, "persistent_keepalive", "keepalive");
    const std::optional<qint64> seconds = keepalive.is_number_integer() ? json::integerValue(keepalive) : std::nullopt;
    if (!seconds || !wg::isKeepalive(*seconds)) {
        refuse("keepalive");
    }
    if (*seconds > 0) {
        out += QStringLiteral("PersistentKeepalive = ") + QString::number(*seconds) + u'\n';
    }
    return out;
}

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
        return index.open(QIODevice::ReadOnly) && index.readAll().contains("/wireguard.ko");
    }();
    if (!module && QStandardPaths::findExecutable(QStringLiteral("wireguard-go"), programDirectories).isEmpty()) {
        return QStringLiteral("This kernel has no WireGuard module and wireguard-go is not installed. Install "
                              "wireguard-go (or a kernel with WireGuard), then connect again.");
    }
    return std::nullopt;
}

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
    const QString text = buildClientConfig(config, identity.privateKey);
    writePrivateFile(configFilePath(), text);
    m_config = std::move(config);
    qCInfo(lcVpn) << "tunnel config written for endpoint"
                  << QString::fromStdString(m_config->at("peer").at("endpoint").get<std::string>());
}

QCoro::Task<> LinuxWireGuardService::connect() {
    auto self = shared_from_this();
    if (m_options.unavailableReason) {
        if (const std::optional<QString> why = m_options.unavailableReason()) {
            throw WireGuardUnavailableException(*why);
        }
    }
    if (!m_config) {
        throw WireGuardUnavailableException(QStringLiteral("No tunnel configuration was applied."));
    }
    m_status = VpnStatus::connecting;
    m_lastStatus.reset();
    m_connectedAt = m_options.clock->now().toSecsSinceEpoch();
    try {
        const QStringList arguments{QStringLiteral("--config"), configFilePath(), QStringLiteral("--vpn-if"),
                                    linux_tunnel::interfaceName};
        co_await m_launcher.run(QStringLiteral("client-up"), arguments);
    } catch (...) {
        m_status = VpnStatus::disconnected;
        throw;
    }
    m_status = VpnStatus::connected;
}

QCoro::Task<bool> LinuxWireGuardService::waitForHandshake(std::chrono::milliseconds timeout) {
    auto self = shared_from_this();
    auto clock = m_options.clock;
    const Millis deadline = clock->monotonic() + timeout;
    while (true) {
        try {
            const ClientTunnelStatus status = co_await readStatus(true);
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
        co_await clock->sleep(std::min<Millis>(handshakePoll, deadline - clock->monotonic()));
    }
}

QCoro::Task<VpnStatus> LinuxWireGuardService::getStatus() {
    auto self = shared_from_this();
    if (m_status != VpnStatus::connected) {
        co_return m_status;
    }
    try {
        const ClientTunnelStatus status = co_await readStatus(false);
        if (!status.exists) {
            qCInfo(lcVpn) << "tunnel interface is gone";
            m_status = VpnStatus::disconnected;
        } else {
            const qint64 last = std::max(status.latestHandshake, m_connectedAt);
            const qint64 age = m_options.clock->now().toSecsSinceEpoch() - last;
            if (age > staleHandshake.count()) {
                qCInfo(lcVpn) << "no handshake for" << age << "s: the tunnel is dead";
                m_status = VpnStatus::disconnected;
            }
        }
    } catch (const std::exception &e) {
        qCWarning(lcVpn) << "tunnel status unreadable:" << e.what();
        m_status = VpnStatus::disconnected;
    }
    co_return m_status;
}

QCoro::Task<std::optional<VpnTransferStats>> LinuxWireGuardService::getTransferStats() {
    auto self = shared_from_this();
    if (m_status != VpnStatus::connected) {
        co_return std::nullopt;
    }
    try {
        const ClientTunnelStatus status = co_await readStatus(false);
        if (!status.exists) {
            co_return std::nullopt;
        }
        co_return VpnTransferStats{status.rxBytes, status.txBytes};
    } catch (const std::exception &e) {
        qCInfo(lcVpn) << "tunnel counters unreadable:" << e.what();
        co_return std::nullopt;
    }
}

QCoro::Task<> LinuxWireGuardService::disconnect() {
    auto self = shared_from_this();
    m_status = VpnStatus::disconnected;
    m_lastStatus.reset();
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
    const bool interfaceLeft = QFileInfo::exists(QStringLiteral("/sys/class/net/") + linux_tunnel::interfaceName);
    if (!interfaceLeft && !QFileInfo::exists(configFilePath())) {
        co_return;
    }
    qCInfo(lcVpn) << "taking down a tunnel left from an earlier run";
    co_await disconnect();
}

QCoro::Task<ClientTunnelStatus> LinuxWireGuardService::readStatus(bool fresh) {
    auto clock = m_options.clock;
    if (!fresh && m_lastStatus && clock->monotonic() - m_lastStatusAt < statusReuse) {
        co_return *m_lastStatus;
    }
    const QStringList arguments{QStringLiteral("--vpn-if"), linux_tunnel::interfaceName};
    const ProgramOutcome outcome = co_await m_launcher.run(QStringLiteral("client-status"), arguments, clientHelperFileName);
    const ClientTunnelStatus status = parseClientTunnelStatus(outcome.standardOutput);
    m_lastStatus = status;
    m_lastStatusAt = clock->monotonic();
    co_return status;
}

} // namespace tarnvale
