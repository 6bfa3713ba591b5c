/*
 * Turns registry state into what one device's page shows, and the page's actions into backend
 * calls. The device record is picked from the loaded device list by follow(), live connection rows
 * come from a provider keyed by device id, and the node report comes from a reader that is asked
 * only while the page is in view and shows this machine as an approved node. The changed signal
 * rebuilds the connection rows and notices when the node section appears. The coroutines guard
 * themselves with a QPointer, as the page can be closed while they wait.
 */
#include "features/devices/screens/device_detail_view_model.h"

#include "core/api/api_client_provider.h"
#include "core/api/api_path.h"
#include "core/async/clock_provider.h"
#include "core/errors.h"
#include "core/async/detached.h"
#include "core/logging/categories.h"
#include "core/ui/app_scope.h"
#include "core/storage/secure_storage_provider.h"
#include "features/devices/providers/devices_notifier.h"
#include "features/devices/providers/exit_node_runtime_controller.h"
#include "features/devices/providers/gateway_settings.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTimer>

namespace tarnvale {

// Without a current scope the registry stays null and attach() is skipped: the page then has no
// sources and keeps its initial "loading" state.
DeviceDetailViewModel::DeviceDetailViewModel(QObject *parent) : QObject(parent) {
    if (AppScope *scope = AppScope::current()) {
        m_registry = &scope->registry();
        m_notices = scope->notices();
        attach();
    }
}

DeviceDetailViewModel::DeviceDetailViewModel(state::Registry &registry, Notices *notices, QObject *parent)
    : QObject(parent), m_registry(&registry), m_notices(notices) {
    attach();
}

DeviceDetailViewModel::~DeviceDetailViewModel() = default;

void DeviceDetailViewModel::attach() {
    // Connected before anything below can emit changed, so the connection rows follow from the
    // first signal on.
    connect(this, &DeviceDetailViewModel::changed, this, &DeviceDetailViewModel::updateConnections);
    // The node's report is read once the page knows it shows this machine as a node.
    connect(this, &DeviceDetailViewModel::changed, this, [this] {
        // Acts on a flip only, since changed fires for many other reasons. When the flip is to
        // false, refreshNode() returns at its own showNode() check.
        if (showNode() != m_nodeShown) {
            m_nodeShown = showNode();
            refreshNode();
        }
    });
    m_rebuilt = m_registry->listen(devicesProvider, [this] { follow(); });
    // The node's controller is made anew at each sign-in: follow the current one.
    const auto followNode = [this] {
        // Drops the link to the previous controller, so a pause there no longer touches this page.
        // On the first call the connection is still empty and Qt ignores the request.
        disconnect(m_nodeConnection);
        if (const auto controller = m_registry->read(exitNodeRuntimeControllerProvider)) {
            m_nodeConnection = connect(controller.get(), &ExitNodeRuntimeController::awaitingUserChanged, this,
                                       &DeviceDetailViewModel::changed);
        }
        // Emitted even without a controller, because nodePaused() reads whichever controller is
        // current and its answer may have changed with it.
        emit changed();
    };
    m_nodeRebuilt = m_registry->listen(exitNodeRuntimeControllerProvider, followNode);
    followNode();
    // A page counts as shown from the start, so the timer must run without waiting for a
    // setShown() call.
    startConnectionsTimer();
    // The local settings are read as a task of their own, after the page is built.
    QTimer::singleShot(0, this, [this] { runDetached(loadLocalSettings(), lcDevices(), "reading local settings"); });
}

QCoro::Task<> DeviceDetailViewModel::loadLocalSettings() {
    QPointer self(this);
    if (!m_registry) {
        co_return;
    }
    const auto storage = m_registry->read(secureStorageProvider);
    std::optional<QString> localId;
    bool proxy = false;
    try {
        // Both reads share one try block: if the second fails, the id already read is dropped as
        // well, and the page treats the device as another machine.
        localId = co_await storage->getLocalDeviceId();
        proxy = co_await storage->getWindowsProxyTunnelEnabled();
    } catch (const std::exception &e) {
        // Unreadable: the device does not count as this machine.
        qCWarning(lcDevices) << "local settings unreadable:" << e.what();
        localId.reset();
    }
    if (self) {
        m_localDeviceId = localId;
        m_proxyTunnel = proxy;
        // Set after a failure too. It says that reading has ended, not that it worked;
        // isThisMachine() still needs an id.
        m_localLoaded = true;
        emit changed();
    }
}

bool DeviceDetailViewModel::nodePaused() const {
    // The controller speaks for this machine's node only, so the page of another device reports no
    // pause even while that node waits.
    if (!m_registry || !isThisMachine()) {
        return false;
    }
    const auto controller = m_registry->read(exitNodeRuntimeControllerProvider);
    return controller && controller->awaitingUser();
}

void DeviceDetailViewModel::resumeNode() {
    if (m_registry) {
        runDetached(m_registry->read(exitNodeRuntimeControllerProvider)->resume(), lcVpnNode(), "resuming the node");
    }
}

std::shared_ptr<DevicesNotifier> DeviceDetailViewModel::notifier() const {
    return m_registry ? m_registry->read(devicesProvider) : nullptr;
}

void DeviceDetailViewModel::setDeviceId(const QString &id) {
    if (id == m_deviceId) {
        return;
    }
    m_deviceId = id;
    // Cleared before the check below, so a page whose id becomes empty does not keep the previous
    // device's subscription.
    m_connectionsWatch = {};
    if (m_registry && !id.isEmpty()) {
        m_connectionsWatch = m_registry->listen(deviceActiveConnectionsProvider(id), [this] { emit changed(); });
    }
    // The list itself has not changed, but the entry to look for has, so the record is picked
    // again.
    follow();
}

void DeviceDetailViewModel::follow() {
    const std::shared_ptr<DevicesNotifier> current = notifier();
    // Runs on each list change but reconnects only for a new notifier. m_followed is a QPointer
    // and reads null once the old notifier is destroyed, at which point Qt has already removed its
    // connections.
    if (current.get() != m_followed.data()) {
        disconnect(m_followConnection);
        disconnect(m_sessionConnection);
        m_followed = current.get();
        if (current) {
            m_followConnection = connect(current.get(), &DevicesNotifier::stateChanged, this, [this] { follow(); });
            // This machine's session came or went: a row of this device's list may have too.
            m_sessionConnection = connect(current.get(), &DevicesNotifier::localSessionChanged, this, [this] {
                // A hidden page can skip this, because setShown(true) refreshes anyway.
                if (m_shown) {
                    refreshConnections();
                }
            });
        }
    }
    // Only the loaded list shows the device; anything else shows progress until a fetch lands.
    std::optional<Device> device;
    if (const QList<Device> *listed = current ? current->loadedDevices() : nullptr) {
        for (const Device &entry : *listed) {
            if (entry.id == m_deviceId) {
                device = entry;
                break;
            }
        }
    }
    // Comparing the optionals covers a device that appears, changes or vanishes from the list, and
    // keeps a refresh with an equal record from emitting changed.
    if (device != m_device) {
        m_device = std::move(device);
        emit changed();
    }
}

QString DeviceDetailViewModel::platformLine() const {
    if (!m_device) {
        return {};
    }
    // An empty version counts as none; otherwise the line would end in a stray space.
    if (m_device->platformVersion && !m_device->platformVersion->isEmpty()) {
        return m_device->platform + QLatin1Char(' ') + *m_device->platformVersion;
    }
    return m_device->platform;
}

QString DeviceDetailViewModel::appVersionLine() const {
    return m_device && m_device->appVersion ? QStringLiteral("App version: ") + *m_device->appVersion : QString();
}

bool DeviceDetailViewModel::saveName(const QString &text) {
    const QString trimmed = text.trimmed();
    const auto current = notifier();
    if (trimmed.isEmpty() || !current) {
        return false;
    }
    const json::OrderedJson fields{{"device_name", trimmed.toStdString()}};
    // The lambda borrows the locals by reference, so it may be called only while run() has not
    // returned. The "update" key is shared with the switches, so a rename and a setting show as
    // the same kind of work.
    return m_pending.run(this, QStringLiteral("update"), [&] { return current->updateDevice(m_deviceId, fields); },
                         lcDevices(), "device rename");
}

bool DeviceDetailViewModel::isThisMachine() const {
    // True implies that m_device is set. showNode() and setPreferLocalExit() rely on this when
    // they use the record without a check of their own.
    return m_device && m_localLoaded && m_localDeviceId && *m_localDeviceId == m_device->id;
}

bool DeviceDetailViewModel::showProxyTunnel() const {
    return m_device && showsProxyTunnelSwitch(isThisMachine(), m_device->platform, m_localLoaded);
}

bool DeviceDetailViewModel::showsLocalExitSwitch(const QString &platform) {
    return platform == QLatin1String("windows") || platform == QLatin1String("linux");
}

bool DeviceDetailViewModel::showsProxyTunnelSwitch(bool thisMachine, const QString &platform, bool localSettingsLoaded) {
    return thisMachine && platform == QLatin1String("windows") && localSettingsLoaded;
}

bool DeviceDetailViewModel::hostsFolders(bool thisMachine, const QString &platform) {
    // Unlike the two switch rules above, this one ignores case: "Linux" and "linux" both match.
    const QString lower = platform.toLower();
    return thisMachine && (lower == QLatin1String("windows") || lower == QLatin1String("linux") || lower == QLatin1String("macos"));
}

QString DeviceDetailViewModel::durationText(qint64 seconds) {
    if (seconds < 60) {
        return QStringLiteral("<1m");
    }
    if (seconds < 3600) {
        return QStringLiteral("%1m").arg(seconds / 60);
    }
    // Whole units, rounded down: 3725 seconds give 1 hour and a rest of 125 seconds, so "1h 2m".
    // 3599 seconds are still "59m" by the branch above.
    return QStringLiteral("%1h %2m").arg(seconds / 3600).arg((seconds % 3600) / 60);
}

QString DeviceDetailViewModel::byteText(qint64 bytes) {
    if (bytes <= 0) {
        return QStringLiteral("0 B");
    }
    static const char *units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = double(bytes);
    int unit = 0;
    // The limit on unit keeps the index within the five names, so sizes past the last one grow as
    // a number of TB.
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    // One decimal only for values under 10 in KB and above: 1536 bytes give "1.5 KB", 10240 give
    // "10 KB", and 512 stay "512 B".
    const int decimals = unit > 0 && value < 10 ? 1 : 0;
    return QString::number(value, 'f', decimals) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QVariantMap DeviceDetailViewModel::connectionTile(const DeviceActiveConnection &c) {
    QString activity = durationText(c.durationSeconds) + QStringLiteral(" active");
    // A session without traffic shows its duration alone. With 720 seconds and 1536 bytes the text
    // is "12m active - 1.5 KB".
    if (c.totalBytes >= 1) {
        activity += QStringLiteral(" - ") + byteText(c.totalBytes);
    }
    return {{QStringLiteral("exit"), c.mode == QLatin1String("exit")},
            {QStringLiteral("title"), c.userDisplayName.isEmpty() ? c.userEmail : c.userDisplayName},
            {QStringLiteral("route"), c.sourceDeviceName + QStringLiteral(" - ") + c.mode.toUpper() + QStringLiteral(" via ") +
                                          c.activeTransport},
            {QStringLiteral("activity"), activity}};
}

void DeviceDetailViewModel::updateConnections() {
    // Stays "loading" when there is no registry, no device id, or neither an error nor a value
    // yet. An error is tested before a value and leaves the list empty.
    QString status = QStringLiteral("loading");
    QVariantList tiles;
    if (m_registry && !m_deviceId.isEmpty()) {
        const Loadable<QList<DeviceActiveConnection>> state = m_registry->read(deviceActiveConnectionsProvider(m_deviceId));
        // A refresh keeps the rows it replaces on view, so the periodic one does not flicker.
        if (state.hasError()) {
            status = QStringLiteral("error");
        } else if (state.hasValue()) {
            status = state.value().isEmpty() ? QStringLiteral("empty") : QStringLiteral("loaded");
            for (const DeviceActiveConnection &connection : state.value()) {
                tiles.append(connectionTile(connection));
            }
        }
    }
    if (status != m_connectionsStatus || tiles != m_connectionTiles) {
        m_connectionsStatus = std::move(status);
        m_connectionTiles = std::move(tiles);
        // Has a signal of its own: emitting changed here would re-enter this method, which is
        // connected to it.
        emit connectionsChanged();
    }
}

bool DeviceDetailViewModel::connectionsLoading() const {
    // With nothing to ask yet the answer is loading, in line with the status text that
    // updateConnections() starts from.
    return !m_registry || m_deviceId.isEmpty() ||
           m_registry->read(deviceActiveConnectionsProvider(m_deviceId)).isLoading();
}

void DeviceDetailViewModel::startConnectionsTimer() {
    // The old timer goes first: a hidden page is left with none, and a shown one waits a full
    // period from now, after the refresh setShown() has just made.
    m_connectionsTimer.reset();
    if (m_registry && m_shown) {
        m_connectionsTimer = m_registry->read(clockProvider)->periodic(connectionsRefreshPeriod, [this] {
            refreshConnections();
            refreshNode();
        });
    }
}

void DeviceDetailViewModel::setShown(bool shown) {
    if (shown == m_shown) {
        return;
    }
    // Must be set before the calls below, as refreshNode() and startConnectionsTimer() both test
    // it.
    m_shown = shown;
    if (shown) {
        refreshConnections();
        refreshNode();
    }
    startConnectionsTimer();
    emit shownChanged();
}

void DeviceDetailViewModel::refreshConnections() {
    if (m_registry && !m_deviceId.isEmpty()) {
        m_registry->invalidate(deviceActiveConnectionsProvider(m_deviceId));
        // Invalidating alone tells the page nothing here; the signal makes it read the rows and
        // the loading state again.
        emit changed();
    }
}

void DeviceDetailViewModel::refreshNode() {
    // One read at a time: the timer can fire again while a read still waits, for instance on an
    // admin prompt.
    if (!showNode() || !m_shown || m_nodeReading || m_nodeDeclined || !m_registry) {
        return;
    }
    // Cleared only near the end of readNode(). Both awaits there catch their exceptions for this
    // reason, since one that escaped would leave the flag set and block later reads.
    m_nodeReading = true;
    runDetached(readNode(), lcVpnNode(), "reading the node's status");
}

QCoro::Task<> DeviceDetailViewModel::readNode() {
    QPointer self(this);
    // All that is needed after the first await is copied into locals here, because the page may be
    // gone by then and the peer name request does not touch it.
    const auto reader = m_registry->read(nodeStatusReaderProvider);
    const auto api = m_registry->read(apiClientProvider);
    const QString deviceId = m_deviceId;
    std::optional<NodeStatus> status;
    QString error;
    QHash<QString, QString> names;
    bool declined = false;
    try {
        status = co_await reader->read();
    } catch (const AuthorizationDeclined &e) {
        // Where polkit does not know the password-free reports (an unpackaged build), the admin
        // prompt would come back every period: ask no more while this page is open.
        declined = true;
        error = userMessageOf(e);
    } catch (const std::exception &e) {
        error = userMessageOf(e);
    }
    // The peers' names come from the backend; without them the keys stand in.
    if (status && !status->node.peers.isEmpty()) {
        try {
            const QString path = apiPath(QStringLiteral("/devices/{}/sessions/config"), {deviceId});
            names = node_status::peerNames(co_await api->get(path));
        } catch (const std::exception &e) {
            qCInfo(lcVpnNode) << "peer names unavailable:" << e.what();
        }
    }
    if (!self) {
        co_return;
    }
    m_nodeReading = false;
    m_nodeDeclined = declined;
    if (status) {
        m_node = std::move(status);
        // Names are replaced together with their report. If fetching them failed they are empty,
        // and nodePeers() falls back to the device list, then to the key. A failed read leaves
        // both report and names as they were.
        m_peerNames = std::move(names);
        m_nodeError.clear();
    } else {
        m_nodeError = error;
    }
    emit nodeChanged();
}

QString DeviceDetailViewModel::nodeStatus() const {
    if (m_node) {
        return QStringLiteral("loaded");
    }
    return m_nodeError.isEmpty() ? QStringLiteral("loading") : QStringLiteral("error");
}

QVariantList DeviceDetailViewModel::nodePeers() const {
    QVariantList rows;
    if (!m_node) {
        return rows;
    }
    // Works on a copy: the listed devices only fill gaps, so a name from the session config wins
    // over the list's name for the same key.
    QHash<QString, QString> names = m_peerNames;
    if (const auto current = notifier(); current && current->loadedDevices()) {
        for (const Device &device : *current->loadedDevices()) {
            if (!device.publicKey.isEmpty() && !names.contains(device.publicKey)) {
                names.insert(device.publicKey, device.deviceName);
            }
        }
    }
    // Read once so that all rows are measured from the same moment, in whole seconds. The ages
    // stand still until the rows are built again.
    const qint64 now = m_registry ? m_registry->read(clockProvider)->now().toSecsSinceEpoch() : 0;
    for (const NodePeerStatus &peer : m_node->node.peers) {
        // A peer without a name shows the first 8 characters of its key and an ellipsis. A
        // handshake time of 0 means none, and must not be turned into an age counted from the
        // epoch.
        rows.append(QVariantMap{
            {QStringLiteral("name"), names.value(peer.publicKey, peer.publicKey.left(8) + QStringLiteral("…"))},
            {QStringLiteral("handshake"), peer.latestHandshake > 0
                                              ? QStringLiteral("Handshake ") + node_status::ageText(now - peer.latestHandshake)
                                              : QStringLiteral("No handshake yet")},
            {QStringLiteral("traffic"), node_status::bytesText(peer.rxBytes) + QStringLiteral(" received, ") +
                                            node_status::bytesText(peer.txBytes) + QStringLiteral(" sent")}});
    }
    return rows;
}

QVariantList DeviceDetailViewModel::exitRows() const {
    if (!m_node || !m_node->exit.enabled) {
        return {};
    }
    const ExitHealth &h = m_node->exit;
    const auto row = [](const char *label, const QString &value, bool ok) {
        return QVariantMap{{QStringLiteral("label"), QString::fromLatin1(label)}, {QStringLiteral("value"), value},
                           {QStringLiteral("ok"), ok}};
    };
    // The uplink is in order only when it is both found and up. One that is found but down keeps
    // its name, as in "eth0 (down)", and is marked not ok.
    QVariantList rows{
        row("NAT", h.natConfigured ? QStringLiteral("In place") : QStringLiteral("Missing"), h.natConfigured),
        row("IP forwarding", h.ipForwardEnabled ? QStringLiteral("On") : QStringLiteral("Off"), h.ipForwardEnabled),
        row("Uplink",
            !h.wanInterfaceDetected ? QStringLiteral("None found")
                                    : h.wanIf + (h.wanInterfaceUp ? QString() : QStringLiteral(" (down)")),
            h.wanInterfaceDetected && h.wanInterfaceUp)};
    // Breakout is optional, so "Off" counts as ok. Only a breakout that is wanted but not
    // configured reads "Missing" and is marked not ok.
    rows.append(row("Breakout",
                    !h.preferLocalExitBreakout ? QStringLiteral("Off")
                    : h.breakoutRoutingConfigured ? QStringLiteral("Local network")
                                                  : QStringLiteral("Missing"),
                    !h.preferLocalExitBreakout || h.breakoutRoutingConfigured));
    return rows;
}

QStringList DeviceDetailViewModel::exitWarnings() const {
    return m_node ? node_status::exitWarnings(m_node->exit) : QStringList();
}

void DeviceDetailViewModel::copyMeshIp() {
    const QString address = meshIpv4();
    if (address.isEmpty()) {
        return;
    }
    if (QClipboard *clipboard = QGuiApplication::clipboard()) {
        clipboard->setText(address);
    }
    if (m_notices) {
        m_notices->show(QStringLiteral("Mesh IP copied."), false, 4000);
    }
}

QVariantMap DeviceDetailViewModel::shareTarget() const {
    return m_device ? QVariantMap{{QStringLiteral("id"), m_device->id}, {QStringLiteral("name"), m_device->deviceName}}
                    : QVariantMap();
}

// Switches are not changed ahead of the backend: they show the record its answer replaces.
void DeviceDetailViewModel::update(const char *key, bool on) {
    // The key goes to the backend as the field name, so callers must pass it exactly as the
    // backend spells it.
    const auto current = notifier();
    if (!current || !m_device) {
        return;
    }
    const json::OrderedJson fields{{key, on}};
    m_pending.run(this, QStringLiteral("update"), [&] { return current->updateDevice(m_deviceId, fields); }, lcDevices(),
                  "device setting");
    // Makes a switch the user has just flipped read the record again, so it shows the stored value
    // while the request runs.
    emit changed();
}

void DeviceDetailViewModel::setNodeApproved(bool on) { update("is_node_approved", on); }
void DeviceDetailViewModel::setExitNodeCapable(bool on) { update("is_exit_node_capable", on); }
void DeviceDetailViewModel::setSharingAllowed(bool on) { update("is_sharing_allowed", on); }

bool DeviceDetailViewModel::lanGatewayOn() const {
    return m_registry && m_registry->read(gatewaySettingsProvider)->state().lanGatewayEnabled;
}

void DeviceDetailViewModel::setPreferLocalExit(bool on) {
    // Only turning it on for this Windows machine is checked, since the gateway setting is local
    // and says nothing of other devices. isThisMachine() has to come before the use of m_device.
    if (on && isThisMachine() && m_device->platform == QLatin1String("windows") && lanGatewayOn()) {
        if (m_notices) {
            m_notices->show(QStringLiteral("Turn off LAN Gateway Mode before enabling Exit Traffic Uses Local Network."), false, 4000);
        }
        // Nothing was changed, but the switch on the page has moved; the signal makes it read the
        // old value again.
        emit changed();
        return;
    }
    update("prefer_local_exit_breakout", on);
}

void DeviceDetailViewModel::setProxyTunnel(bool on) {
    if (on && lanGatewayOn()) {
        if (m_notices) {
            m_notices->show(QStringLiteral("Turn off LAN Gateway Mode before enabling proxy tunnel mode."), false, 4000);
        }
        emit changed();
        return;
    }
    // This choice is kept on this machine, so it shows at once, unlike the switches that wait for
    // the backend's record.
    m_proxyTunnel = on;
    emit changed();
    if (m_registry) {
        runDetached(m_registry->read(secureStorageProvider)->setWindowsProxyTunnelEnabled(on), lcDevices(),
                    "storing the proxy tunnel choice");
    }
    // Turning the tunnel on also turns on local exit, unless the record already has it. Turning it
    // off leaves local exit alone. The gateway check above has already passed, so update() is
    // called directly.
    if (on && m_device && !m_device->preferLocalExitBreakout) {
        update("prefer_local_exit_breakout", true);
    }
}

void DeviceDetailViewModel::revoke() {
    // Uses a key of its own, so the page can tell a revocation from a saved setting.
    m_pending.run(this, QStringLiteral("revoke"), [&] { return revokeAndClose(); }, lcDevices(), "device revoke");
}

QCoro::Task<> DeviceDetailViewModel::revokeAndClose() {
    QPointer self(this);
    const auto current = notifier();
    if (!current) {
        co_return;
    }
    // If this raises, the lines below are skipped and the page stays open on the device. The local
    // shared pointer keeps the notifier alive during the wait.
    co_await current->revokeDevice(m_deviceId);
    // Checked before m_deviceId is read, as the page may have been closed while the backend
    // answered.
    if (self) {
        if (AppScope *scope = AppScope::current()) {
            scope->leave(QStringLiteral("/devices/") + m_deviceId);
        }
    }
}

} // namespace tarnvale
