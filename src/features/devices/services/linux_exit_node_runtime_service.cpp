/*
 * Brings the node interface and exit service in line with a session config by running the
 * privileged helper. sync writes the WireGuard text to a private file, has the helper load it when
 * the text is new, then switches exit service on or off; stop takes both down and forgets what was
 * applied. What the helper applied is recorded only after its call returns, so the next sync
 * repeats a failed step. The object must be owned by a shared_ptr, since its coroutines call
 * shared_from_this.
 */
#include "features/devices/services/linux_exit_node_runtime_service.h"

#include "core/errors.h"
#include "core/logging/categories.h"
#include "core/net/wireguard_syntax.h"
#include "core/process/helper_launcher.h"
#include "core/storage/private_file.h"
#include "features/devices/services/address_detection.h"

#include <QDir>
#include <QNetworkInterface>

namespace tarnvale {

namespace {

const QString helperMissing = QStringLiteral("Bundled Linux exit-node helper was not found.");
const QString noLauncher =
    QStringLiteral("Linux exit-node helper needs root privileges. Install pkexec or run the VPN client with sudo.");
const QString helperFailed = QStringLiteral("Linux exit-node helper command failed.");
const QString commandSyncNode = QStringLiteral("sync-node");
const QString commandTeardown = QStringLiteral("teardown-node");
const QString commandEnableExit = QStringLiteral("enable-exit-node");
const QString commandDisableExit = QStringLiteral("disable-exit-node");

QString checkedNodeValue(const QString &value, const char *what, bool (*valid)(const QString &)) {
    return wg::checked(value, what, valid, lcVpnNode());
}

QString checkedNodeList(const QStringList &values, const char *what, bool (*valid)(const QString &)) {
    return wg::checkedList(values, what, valid, lcVpnNode());
}

QString checkedNodeNumber(qint64 value, const char *what, bool (*valid)(qint64)) {
    return wg::checkedNumber(value, what, valid, lcVpnNode());
}

} // namespace

// Each outside value passes a check before it joins the text: wg-quick runs hook lines such as
// PostUp with its own rights, so a value carrying a line break must not get through. A refused
// value raises, and no partial text is returned.
QString buildNodeConfig(const NodeWGInterface &interface, const QList<DeviceWGPeer> &peers, const QString &privateKey) {
    QString text;
    text += QStringLiteral("[Interface]\n");
    text += QStringLiteral("PrivateKey = ") + checkedNodeValue(privateKey, "private key", wg::isKey) + u'\n';
    text += QStringLiteral("Address = ") + checkedNodeList(interface.address, "address", wg::isAddressWithPrefix) + u'\n';
    text += QStringLiteral("ListenPort = ") + checkedNodeNumber(interface.listenPort, "listen port", wg::isPort) + u'\n';
    // The two dereferences below rely on hasRelay() being true only when both the relay's key and
    // its endpoint are set.
    if (interface.hasRelay()) {
        text += QStringLiteral("\n[Peer]\n");
        text += QStringLiteral("PublicKey = ") + checkedNodeValue(*interface.relayPublicKey, "relay public key", wg::isKey) + u'\n';
        text += QStringLiteral("Endpoint = ") + checkedNodeValue(*interface.relayEndpoint, "relay endpoint", wg::isEndpoint) + u'\n';
        text += QStringLiteral("AllowedIPs = ") + linux_node::meshRange + u'\n';
        // Regular packets keep the NAT mapping towards the relay open, so that the relay can reach
        // this node while it is idle.
        text += QStringLiteral("PersistentKeepalive = 25\n");
    }
    // These peers get no Endpoint line: WireGuard learns their address from their first valid
    // handshake, so they have to dial in to this node.
    for (const DeviceWGPeer &peer : peers) {
        text += QStringLiteral("\n[Peer]\n");
        text += QStringLiteral("PublicKey = ") + checkedNodeValue(peer.publicKey, "peer public key", wg::isKey) + u'\n';
        text += QStringLiteral("AllowedIPs = ") + checkedNodeList(peer.allowedIps, "peer address", wg::isAddressWithPrefix) + u'\n';
        text += QStringLiteral("PersistentKeepalive = ") +
                checkedNodeNumber(peer.persistentKeepalive, "peer keepalive", wg::isKeepalive) + u'\n';
    }
    return text;
}

std::optional<QString> resolveExitClientCidr(const QList<DeviceWGPeer> &peers) {
    // Points into the caller's list at the last exit peer seen, and is read only when the count is
    // exactly one.
    const DeviceWGPeer *only = nullptr;
    int count = 0;
    for (const DeviceWGPeer &peer : peers) {
        if (peer.mode == QStringLiteral("exit")) {
            only = &peer;
            ++count;
        }
    }
    if (count == 0) {
        return std::nullopt;
    }
    if (count == 1 && !only->allowedIps.isEmpty()) {
        return only->allowedIps.first();
    }
    return linux_node::meshRange;
}

LinuxExitNodeRuntimeService::Options LinuxExitNodeRuntimeService::defaults(const AppPaths &paths) {
    Options options;
    options.runner = std::make_shared<ProcessProgramRunner>();
    options.helperDirectory = paths.helperDirectory;
    options.dataDirectory = paths.dataDirectory;
    options.detectPhysicalIP = [] { return detectPhysicalIP(); };
    options.nodeInterfacePresent = [] { return QNetworkInterface::interfaceFromName(linux_node::interfaceName).isValid(); };
    return options;
}

// The launcher is built from m_options, not from the moved-from parameter, so m_options must stay
// declared before m_launcher.
LinuxExitNodeRuntimeService::LinuxExitNodeRuntimeService(Options options)
    : m_options(std::move(options)),
      m_launcher(m_options.runner, m_options.helperDirectory, {helperMissing, noLauncher, helperFailed}, lcVpnNode) {}

QString LinuxExitNodeRuntimeService::configFilePath() const {
    return m_options.dataDirectory + QStringLiteral("/tarnvale/") + linux_node::interfaceName + QStringLiteral(".conf");
}

// Leaves m_stopped to the caller. With the text and the settled flag gone, the next sync runs
// sync-node again and then either enables or disables exit service, whatever it did before.
void LinuxExitNodeRuntimeService::forget() {
    m_lastText.reset();
    m_configPath.reset();
    m_written.reset();
    m_exitOn = false;
    m_exitRange.clear();
    m_exitBreakout = false;
    m_exitSettled = false;
}

QCoro::Task<> LinuxExitNodeRuntimeService::sync(DeviceSessionConfigResponse config, LocalDeviceIdentity identity,
                                                bool preferLocalExitBreakout) {
    // Keeps the service alive while the helper runs, even if the caller drops its last reference
    // meanwhile.
    auto self = shared_from_this();
    // With neither relay nor peers there is nothing to connect to, so the device is treated as no
    // node at all. Once stopped, repeating this costs nothing.
    if (!config.interface.hasRelay() && config.peers.isEmpty()) {
        co_await stop();
        co_return;
    }
    // Built before any state or file changes, so a refused value leaves the running node as it
    // was.
    const QString text = buildNodeConfig(config.interface, config.peers, identity.privateKey);
    const QString path = configFilePath();
    // Cleared before the file and helper work, not after: if either fails halfway, a later stop
    // must still try to take the node down.
    m_stopped = false;
    // Written when there is no record, when the text is new, or when the stamp shows that the file
    // on disk is no longer the one left by the last write.
    if (!m_written || m_written->first != text || fileStampOf(path) != m_written->second) {
        // Dropped first, so that a failed write leaves no record and the next sync writes again.
        m_written.reset();
        m_written = std::pair(text, writePrivateFile(path, text));
    }
    m_configPath = path;
    // Kept apart from the write check: a helper failure is retried without rewriting an intact
    // file, and restoring a touched file with the same text does not run the helper.
    if (m_lastText != text) {
        const QStringList arguments{QStringLiteral("--config"), path, QStringLiteral("--vpn-if"), linux_node::interfaceName};
        co_await runHelper(commandSyncNode, arguments);
        m_lastText = text;
    }

    const std::optional<QString> range = resolveExitClientCidr(config.peers);
    if (!range) {
        // On the first sync m_exitOn is false, yet an earlier run of the app may have left exit
        // service on. It is therefore switched off once, and later syncs without exit peers run no
        // helper.
        if (m_exitOn || !m_exitSettled) {
            co_await runHelper(commandDisableExit, QStringList());
            m_exitOn = false;
            m_exitRange.clear();
            m_exitBreakout = false;
        }
        m_exitSettled = true;
        co_return;
    }
    if (!m_exitOn || m_exitRange != *range || m_exitBreakout != preferLocalExitBreakout) {
        QStringList arguments{QStringLiteral("--vpn-if"), linux_node::interfaceName, QStringLiteral("--client-cidr"), *range};
        // The address is optional: with no detector or no result the argument is left out and exit
        // service is still enabled.
        if (const auto physical = m_options.detectPhysicalIP ? m_options.detectPhysicalIP() : std::nullopt) {
            arguments << QStringLiteral("--physical-ip") << *physical;
        }
        if (preferLocalExitBreakout) {
            arguments << QStringLiteral("--prefer-local-exit-breakout");
        }
        co_await runHelper(commandEnableExit, arguments);
        m_exitOn = true;
        m_exitRange = *range;
        m_exitBreakout = preferLocalExitBreakout;
    }
    m_exitSettled = true;
}

QCoro::Task<> LinuxExitNodeRuntimeService::stop() {
    auto self = shared_from_this();
    // Once stopped, a further stop has nothing to undo; running the helper again would only
    // bring up an admin prompt on every pass for a device that is not a node.
    if (m_stopped) {
        co_return;
    }
    // Nothing applied by this run of the app and no node interface left from an earlier one:
    // there is nothing to take down, and asking for root rights here would prompt every user at
    // every start and sign-out.
    const auto interfacePresent = [this] { return !m_options.nodeInterfacePresent || m_options.nodeInterfacePresent(); };
    if (!m_configPath && !m_exitOn && !interfacePresent()) {
        forget();
        m_stopped = true;
        co_return;
    }
    // Held back rather than raised at once, so that the state below is reset before the caller
    // hears of it.
    std::exception_ptr declined;
    try {
        co_await runHelper(commandDisableExit, QStringList());
    } catch (const AuthorizationDeclined &) {
        declined = std::current_exception();
    } catch (const std::exception &e) {
        qCInfo(lcVpnNode) << "disable-exit-node failed:" << e.what();
    }
    // teardown-node also takes out exit service; without a remembered config (a node left from
    // an earlier run) it takes the interface by name.
    bool tornDown = false;
    // After a declined prompt the teardown is skipped, since it needs the same rights and would
    // prompt a second time.
    if (!declined) {
        try {
            QStringList arguments{QStringLiteral("--vpn-if"), linux_node::interfaceName};
            if (m_configPath) {
                arguments = QStringList{QStringLiteral("--config"), *m_configPath} + arguments;
            }
            co_await runHelper(commandTeardown, arguments);
            tornDown = true;
        } catch (const AuthorizationDeclined &) {
            declined = std::current_exception();
        } catch (const std::exception &e) {
            qCInfo(lcVpnNode) << "teardown-node failed:" << e.what();
        }
    }
    // Stopped only when nothing of the node can be left: otherwise the next pass tries again
    // (peers, NAT and forwarding of a node that was un-approved must not stay).
    // What was applied is unknown after a failure: the next sync applies everything again.
    const bool gone = m_options.nodeInterfacePresent && !m_options.nodeInterfacePresent();
    forget();
    m_stopped = tornDown || gone;
    if (declined) {
        std::rethrow_exception(declined);
    }
}

// Both parameters are taken by value: the coroutine frame owns them while it is suspended, whereas
// references could outlive the caller's strings.
QCoro::Task<> LinuxExitNodeRuntimeService::runHelper(QString command, QStringList arguments) {
    auto self = shared_from_this();
    co_await m_launcher.run(command, arguments);
}

} // namespace tarnvale
