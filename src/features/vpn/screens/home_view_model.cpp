/*
 * Gathers connection, node, history, route mode and device state from the registry into the texts,
 * lists and actions of the home screen. attach() follows the state holders, their signals end in
 * changed(), and the getters compute their answers afresh from the registry; the picker list is
 * the exception, cached and announced by its own signal. Actions such as pick() and refresh()
 * start coroutines and return at once, with results coming back through the same signals. A
 * connect goes through connectPressed() and then pick(), with m_connectStarted holding off a
 * second pick meanwhile.
 */
#include "features/vpn/screens/home_view_model.h"

#include "core/async/clock_provider.h"
#include "core/async/detached.h"
#include "core/errors.h"
#include "core/logging/categories.h"
#include "core/ui/app_scope.h"
#include "features/devices/providers/devices_notifier.h"
#include "features/vpn/providers/connection_notifier.h"
#include "features/vpn/providers/nodes_notifier.h"
#include "features/vpn/providers/sessions_history_notifier.h"
#include "features/vpn/screens/home_texts.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTimer>
#include <QVariantMap>

namespace tarnvale {

namespace {
const QString notRegistered =
    QStringLiteral("This device is not registered on this account yet. Register this device before connecting.");
const QString notActive = QStringLiteral("This device must be active before it can initiate a VPN session.");
const QString notItself = QStringLiteral("Choose a different device. A device cannot connect to itself.");
const QString mobileExit = QStringLiteral(
    "Android and iPhone devices are not supported as exit nodes yet. Use a Windows, macOS, or Linux node instead.");
constexpr int sessionsShown = 5;
} // namespace

HomeViewModel::HomeViewModel(QObject *parent) : QObject(parent) {
    if (AppScope *scope = AppScope::current()) {
        attach(&scope->registry(), scope->notices());
    } else {
        qCWarning(lcVpn) << "home screen created without an app scope";
    }
}

HomeViewModel::HomeViewModel(state::Registry &registry, Notices *notices, QObject *parent) : QObject(parent) {
    attach(&registry, notices);
}

HomeViewModel::~HomeViewModel() = default;

// The listener made here outlives the call and captures followed, connection and provider by
// reference. The first two therefore have to be members of the view model, a separate pair for
// each provider, and the provider has to live as long as the subscription.
template<typename Holder>
void HomeViewModel::track(const state::Provider<Holder> &provider, QPointer<QObject> &followed,
                          QMetaObject::Connection &connection, void (HomeViewModel::*onChange)()) {
    // The holder is rebuilt when what it watches is (a new API client after sign-in): follow it.
    const auto follow = [this, &provider, &followed, &connection, onChange] {
        const std::shared_ptr<Holder> current = m_registry ? m_registry->read(provider) : nullptr;
        // Should the listener fire with the same holder still in place, connecting again would run
        // the handler twice per change.
        if (current.get() != followed.data()) {
            // Qualified because this class's own disconnect() hides the QObject overloads. On the
            // first round the connection is empty and the call does nothing.
            QObject::disconnect(connection);
            followed = current.get();
            if (current) {
                connection = connect(current.get(), &Holder::stateChanged, this, [this, onChange] {
                    // The handler runs before changed(), so getters read in answer to the signal
                    // see what it updated, such as m_connectFailure.
                    if (onChange) {
                        (this->*onChange)();
                    }
                    emit changed();
                });
            }
        }
        emit changed();
    };
    m_subscriptions.push_back(m_registry->listen(provider, follow));
    follow();
}

void HomeViewModel::attach(state::Registry *registry, Notices *notices) {
    m_registry = registry;
    m_notices = notices;
    // Connected ahead of the track() calls, because each of them emits changed() at once and so
    // fills the picker if nodes are already there.
    connect(this, &HomeViewModel::changed, this, &HomeViewModel::updatePickerEntries);
    // A provider that throws ends the setup at that point: what was tracked before it stays in
    // place, and the first fetches below are still scheduled.
    try {
        track(connectionProvider, m_connectionHolder, m_connectionLink, &HomeViewModel::onConnectionChanged);
        track(nodesProvider, m_nodesHolder, m_nodesLink);
        track(sessionsHistoryProvider, m_historyHolder, m_historyLink);
        track(nodeRouteModeProvider, m_routesHolder, m_routesLink);
        // A newly registered (or reconnected) machine changes what the node list shows as its own.
        m_subscriptions.push_back(registry->listen(localDeviceProvider, [this] {
            // Without a value the last known id is kept, so a reload that ends in the same id
            // fetches nothing. The first id is just remembered, as the initial fetch is scheduled
            // below. A later step from "a" to "b", or to an empty id when no device is registered,
            // reloads nodes and history.
            if (m_registry && m_registry->read(localDeviceProvider).hasValue()) {
                const std::optional<Device> local = localDevice();
                const QString id = local ? local->id : QString();
                if (m_localDeviceId && *m_localDeviceId != id) {
                    refresh();
                }
                m_localDeviceId = id;
            }
            emit changed();
        }));
    } catch (const std::exception &e) {
        qCWarning(lcVpn) << "home state unavailable:" << e.what();
    }
    // The first fetches run on their own, after the screen is built.
    QTimer::singleShot(0, this, [this] {
        refresh();
        if (m_registry) {
            runDetached(m_registry->read(devicesProvider)->fetchDevices(), lcDevices(), "loading devices");
        }
    });
}

void HomeViewModel::onConnectionChanged() {
    if (!m_registry) {
        return;
    }
    ConnectionNotifier &connection = *m_registry->read(connectionProvider);
    const VpnConnectionStatus status = connection.state().status;
    if (status == VpnConnectionStatus::connecting || status == VpnConnectionStatus::connected) {
        m_connectFailure.clear();
    }
    // Each error is shown once, then cleared; one that leaves the tunnel down also stays on the
    // card, so a user who looked away still learns why.
    if (const std::optional<QString> error = connection.state().error) {
        notice(*error, true);
        if (status == VpnConnectionStatus::disconnected) {
            m_connectFailure = *error;
        }
        // Cleared after the text has been shown and kept; an error left in the state would be
        // shown again at the next change.
        connection.clearError();
    }
    // Read afresh, as clearError() may have run in between. Once the attempt is over, by success
    // or failure, pick() accepts a device again.
    if (connection.state().status != VpnConnectionStatus::connecting) {
        m_connectStarted = false;
    }
}

void HomeViewModel::dismissConnectFailure() {
    if (!m_connectFailure.isEmpty()) {
        m_connectFailure.clear();
        emit changed();
    }
}

void HomeViewModel::notice(const QString &message, bool error) {
    if (m_notices) {
        m_notices->show(message, error);
    }
}

std::optional<Device> HomeViewModel::localDevice() const {
    if (!m_registry) {
        return std::nullopt;
    }
    // Two optionals are folded into one: the outer is empty when the provider has no value, the
    // inner when no device is registered. Both come out as none, so sourceLine() reads the
    // Loadable itself to tell them apart.
    const auto loaded = m_registry->read(localDeviceProvider).valueOrNone();
    return loaded ? *loaded : std::nullopt;
}

namespace {
// The pointer reaches into the notifier, which this function does not keep alive. Use it within
// one getter; stored or carried over a co_await, it could dangle once the holder is rebuilt.
const VpnConnectionState *connectionState(state::Registry *registry) {
    return registry ? &registry->read(connectionProvider)->state() : nullptr;
}
const NodesState *nodesState(state::Registry *registry) {
    return registry ? &registry->read(nodesProvider)->state() : nullptr;
}
QString statusWord(VpnConnectionStatus status) {
    switch (status) {
    case VpnConnectionStatus::connected:
        return QStringLiteral("connected");
    case VpnConnectionStatus::connecting:
        return QStringLiteral("connecting");
    case VpnConnectionStatus::disconnecting:
        return QStringLiteral("disconnecting");
    case VpnConnectionStatus::disconnected:
        break;
    }
    return QStringLiteral("disconnected");
}
} // namespace

QString HomeViewModel::status() const {
    const auto *state = connectionState(m_registry);
    return state ? statusWord(state->status) : QStringLiteral("disconnected");
}

QString HomeViewModel::title() const {
    const auto *state = connectionState(m_registry);
    return home::statusTexts(state ? state->status : VpnConnectionStatus::disconnected).title;
}

QString HomeViewModel::subtitle() const {
    const auto *state = connectionState(m_registry);
    return home::statusTexts(state ? state->status : VpnConnectionStatus::disconnected).subtitle;
}

QString HomeViewModel::icon() const {
    const auto *state = connectionState(m_registry);
    return home::statusTexts(state ? state->status : VpnConnectionStatus::disconnected).icon;
}

QString HomeViewModel::sourceLine() const {
    const auto *state = connectionState(m_registry);
    if (!state || state->status != VpnConnectionStatus::disconnected || !m_registry) {
        return {};
    }
    // The order of the tests decides the text: no value means failed or still resolving, a value
    // without a device means unregistered, and a status other than "active" is reported in place
    // of the device name.
    const Loadable<std::optional<Device>> local = m_registry->read(localDeviceProvider);
    if (!local.hasValue()) {
        return local.hasError() ? QStringLiteral("Could not resolve this device") : QStringLiteral("Resolving this device...");
    }
    if (!local.value()) {
        return QStringLiteral("Register this device before connecting");
    }
    if (local.value()->status != QStringLiteral("active")) {
        return QStringLiteral("This device is not active");
    }
    return QStringLiteral("Source: ") + local.value()->deviceName;
}

QString HomeViewModel::exitLine() const {
    const auto *state = connectionState(m_registry);
    // The session is tested as well as the status because it is dereferenced below; modeLine() and
    // the mesh address getters keep the same guard.
    if (!state || state->status != VpnConnectionStatus::connected || !state->session) {
        return {};
    }
    return QStringLiteral("Exit IP: ") + home::exitAddress(*state->session);
}

QString HomeViewModel::modeLine() const {
    const auto *state = connectionState(m_registry);
    if (!state || state->status != VpnConnectionStatus::connected || !state->session) {
        return {};
    }
    return QStringLiteral("Mode: ") + state->session->activeTransport;
}

QString HomeViewModel::ownMeshIp() const {
    const auto *state = connectionState(m_registry);
    if (!state || state->status != VpnConnectionStatus::connected || !state->session) {
        return {};
    }
    // The session's own address is the one in use; the device record's is the fallback.
    const QStringList &addresses = state->session->wireguard.interface.address;
    if (!addresses.isEmpty() && !addresses.first().isEmpty()) {
        // Keeps the part before the slash, so an address followed by "/32" is returned without
        // that suffix.
        return addresses.first().section(u'/', 0, 0);
    }
    const std::optional<Device> local = localDevice();
    return local ? local->meshIpv4.value_or(QString()) : QString();
}

QString HomeViewModel::peerMeshIp() const {
    const auto *state = connectionState(m_registry);
    if (!state || state->status != VpnConnectionStatus::connected || !state->session || !m_registry) {
        return {};
    }
    const QString &peer = state->session->resolvedDeviceId;
    // Listings are searched in the order owned, shared, groups. One that names the peer but has no
    // mesh address is passed over, so a later listing of the same device, or the account's devices
    // below, can still supply it. Loading is not tested, so a value kept during a reload still
    // serves.
    if (const auto *nodes = nodesState(m_registry); nodes && nodes->hasValue()) {
        QList<AvailableNode> all = nodes->value().owned + nodes->value().shared;
        for (const GroupNodes &group : nodes->value().groups) {
            all += group.nodes;
        }
        for (const AvailableNode &node : all) {
            if (node.deviceId == peer && node.meshIpv4 && !node.meshIpv4->isEmpty()) {
                return *node.meshIpv4;
            }
        }
    }
    if (const QList<Device> *devices = m_registry->read(devicesProvider)->loadedDevices()) {
        for (const Device &device : *devices) {
            if (device.id == peer) {
                return device.meshIpv4.value_or(QString());
            }
        }
    }
    return {};
}

QString HomeViewModel::ownMeshLine() const {
    const QString address = ownMeshIp();
    return address.isEmpty() ? QString() : QStringLiteral("Mesh IP: ") + address;
}

QString HomeViewModel::peerMeshLine() const {
    const QString address = peerMeshIp();
    return address.isEmpty() ? QString() : QStringLiteral("Peer mesh IP: ") + address;
}

void HomeViewModel::copyMeshIp(bool own) {
    const QString address = own ? ownMeshIp() : peerMeshIp();
    if (address.isEmpty()) {
        return;
    }
    if (QClipboard *clipboard = QGuiApplication::clipboard()) {
        clipboard->setText(address);
    }
    notice(QStringLiteral("Mesh IP copied."));
}

QString HomeViewModel::downloaded() const {
    const auto *state = connectionState(m_registry);
    return home::byteSize(state ? state->sessionDownloadBytes : 0);
}

QString HomeViewModel::uploaded() const {
    const auto *state = connectionState(m_registry);
    return home::byteSize(state ? state->sessionUploadBytes : 0);
}

QString HomeViewModel::monthLine() const {
    const auto *state = connectionState(m_registry);
    // Traffic in one direction is enough for the line: 0 down and 5 up read "0 B down / 5 B up".
    if (!state || (state->monthlyDownloadBytes < 1 && state->monthlyUploadBytes <= 0)) {
        return {};
    }
    return QStringLiteral("This month: ") + home::byteSize(state->monthlyDownloadBytes) + QStringLiteral(" down / ") +
           home::byteSize(state->monthlyUploadBytes) + QStringLiteral(" up");
}

// Not the opposite of nodesLoading(): after a failed fetch that left no value, both are false.
// Callers take true to mean that the registry is there and value() can be read.
bool HomeViewModel::nodesLoaded() const {
    const auto *nodes = nodesState(m_registry);
    return nodes && nodes->hasValue() && !nodes->isLoading();
}

bool HomeViewModel::nodesLoading() const {
    const auto *nodes = nodesState(m_registry);
    return !nodes || nodes->isLoading();
}

QString HomeViewModel::nodeCount() const {
    if (!nodesLoaded()) {
        return {};
    }
    const AvailableNodesResponse &nodes = nodesState(m_registry)->value();
    // Group nodes are left out here but counted in summary(): 2 owned, 1 shared and a group of 3
    // give "3 nodes" here and "6 total" there.
    return QString::number(nodes.owned.size() + nodes.shared.size()) + QStringLiteral(" nodes");
}

QVariantList HomeViewModel::summary() const {
    if (!nodesLoaded()) {
        return {};
    }
    const AvailableNodesResponse &nodes = nodesState(m_registry)->value();
    qsizetype total = nodes.owned.size() + nodes.shared.size();
    qsizetype online = 0;
    const auto count = [&online](const QList<AvailableNode> &list) {
        for (const AvailableNode &node : list) {
            online += node.isOnline ? 1 : 0;
        }
    };
    count(nodes.owned);
    count(nodes.shared);
    for (const GroupNodes &group : nodes.groups) {
        total += group.nodes.size();
        count(group.nodes);
    }
    QVariantList chips{QString::number(total) + QStringLiteral(" total"), QString::number(online) + QStringLiteral(" online")};
    if (!nodes.shared.isEmpty()) {
        chips.append(QString::number(nodes.shared.size()) + QStringLiteral(" shared"));
    }
    return chips;
}

QString HomeViewModel::historyStatus() const {
    if (!m_registry) {
        return QStringLiteral("loading");
    }
    const SessionsHistoryState &history = m_registry->read(sessionsHistoryProvider)->state();
    if (history.isLoading()) {
        return QStringLiteral("loading");
    }
    if (history.hasError()) {
        return QStringLiteral("error");
    }
    return history.value().isEmpty() ? QStringLiteral("empty") : QStringLiteral("loaded");
}

QString HomeViewModel::historyError() const {
    // The prefix is added whatever the state, so the text has meaning just while historyStatus()
    // is "error".
    return m_registry ? QStringLiteral("Could not load sessions: ") + m_registry->read(sessionsHistoryProvider)->state().error()
                      : QString();
}

QVariantList HomeViewModel::sessions() const {
    QVariantList tiles;
    if (historyStatus() != QStringLiteral("loaded")) {
        return tiles;
    }
    // One reading of the clock serves the whole list, so the ages agree with one another. The
    // "loaded" test above also guarantees that m_registry is set.
    const QDateTime now = m_registry->read(clockProvider)->now();
    const QList<SessionRecord> &records = m_registry->read(sessionsHistoryProvider)->state().value();
    // Takes the first five in the order the history holds them; nothing is sorted here.
    for (qsizetype i = 0; i < records.size() && i < sessionsShown; ++i) {
        const SessionRecord &record = records[i];
        tiles.append(QVariantMap{
            {QStringLiteral("id"), record.id},
            {QStringLiteral("icon"), record.mode == QStringLiteral("exit") ? QStringLiteral("public") : QStringLiteral("swap_horiz")},
            {QStringLiteral("active"), record.status == QStringLiteral("active")},
            {QStringLiteral("title"), home::sessionTitle(record)},
            {QStringLiteral("subtitle"), home::sessionSubtitle(record)},
            {QStringLiteral("age"), home::age(record.startedAt, now)},
        });
    }
    return tiles;
}

void HomeViewModel::setActivityExpanded(bool expanded) {
    if (expanded != m_activityExpanded) {
        m_activityExpanded = expanded;
        emit changed();
    }
}

void HomeViewModel::setSelectedMode(const QString &mode) {
    // A word other than "peer" counts as "exit". The change signal also refreshes the picker,
    // whose enabled flags depend on the mode.
    const QString next = mode == QStringLiteral("peer") ? mode : QStringLiteral("exit");
    if (next != m_selectedMode) {
        m_selectedMode = next;
        emit changed();
    }
}

// Runs on changed(), which also fires for news that leaves the nodes alone, such as an expanded
// activity list, so the entries are compared before they are announced. The separate signal
// matters: emitting changed() from here would call this slot again.
void HomeViewModel::updatePickerEntries() {
    if (nodesLoading() && !m_pickerEntries.isEmpty()) {
        return; // a reload: the entries stay until its answer is in
    }
    QVariantList entries = computePickerEntries();
    if (entries != m_pickerEntries) {
        m_pickerEntries = std::move(entries);
        // m_pickerRows is updated before the signal, so a listener finds it in step with
        // m_pickerEntries.
        m_pickerRows.update(m_pickerEntries);
        emit pickerEntriesChanged();
    }
}

QVariantList HomeViewModel::computePickerEntries() const {
    QVariantList entries;
    if (!nodesLoaded()) {
        return entries;
    }
    const AvailableNodesResponse &nodes = nodesState(m_registry)->value();
    const NodeRouteModeNotifier &routes = *m_registry->read(nodeRouteModeProvider);
    const std::optional<Device> local = localDevice();
    const QString localId = local ? local->id : QString();
    // A node may be listed in several sections, and two groups may share a name (or an answer
    // repeat a row): keys are built from ids and made unique by their count.
    QHash<QString, int> keysSeen;
    const auto add = [&](const AvailableNode &node, const QString &section, const QString &sectionKey) {
        const QString mode = routes.routeModeForNode(node.deviceId);
        QString key = sectionKey + QLatin1Char('/') + node.deviceId;
        // The post-increment yields 0 at the first use of a key. Device d listed twice among the
        // owned nodes gets "owned/d" and "owned/d#1"; in group g it gets "group/g/d".
        if (const int seen = keysSeen[key]++; seen > 0) {
            key += QLatin1Char('#') + QString::number(seen);
        }
        entries.append(QVariantMap{
            {QStringLiteral("key"), key},
            {QStringLiteral("id"), node.deviceId},
            {QStringLiteral("name"), node.deviceName},
            {QStringLiteral("icon"), home::platformIcon(node.platform)},
            {QStringLiteral("online"), node.isOnline},
            {QStringLiteral("subtitle"), section + QStringLiteral(" · ") + node.platform +
                                             (node.isExitNodeCapable ? QStringLiteral(" · Exit") : QString())},
            {QStringLiteral("owner"), node.ownerDisplayName.value_or(QString())},
            {QStringLiteral("routeMode"), mode},
            {QStringLiteral("routeIcon"), home::routeModeIcon(mode)},
            {QStringLiteral("enabled"), home::nodeSelectable(node, m_selectedMode, localId)},
        });
    };
    for (const AvailableNode &node : nodes.owned) {
        add(node, QStringLiteral("My Nodes"), QStringLiteral("owned"));
    }
    for (const AvailableNode &node : nodes.shared) {
        add(node, QStringLiteral("Shared"), QStringLiteral("shared"));
    }
    for (const GroupNodes &group : nodes.groups) {
        for (const AvailableNode &node : group.nodes) {
            add(node, group.groupName, QStringLiteral("group/") + group.groupId);
        }
    }
    return entries;
}

void HomeViewModel::refresh() {
    if (!m_registry) {
        return;
    }
    runDetached(m_registry->read(nodesProvider)->fetch(), lcVpn(), "loading nodes");
    runDetached(m_registry->read(sessionsHistoryProvider)->fetch(), lcVpn(), "loading sessions");
}

void HomeViewModel::pullRefresh() { runDetached(refreshBoth(), lcVpn(), "refreshing home"); }

QCoro::Task<> HomeViewModel::refreshBoth() {
    QPointer self(this);
    if (!m_registry) {
        co_return;
    }
    // These local owners keep both notifiers alive through the waits, even if the registry
    // replaces them meanwhile.
    const auto nodes = m_registry->read(nodesProvider);
    const auto history = m_registry->read(sessionsHistoryProvider);
    // Overlapping pulls are counted: two of them take m_pulls through 1, 2, 1 and 0, and the
    // signal goes out at the first and last of these steps.
    if (++m_pulls == 1) {
        emit refreshingChanged();
    }
    // A QCoro task starts running when its function is called, so both fetches are under way
    // before the first wait.
    QCoro::Task<> nodesFetch = nodes->fetch();
    QCoro::Task<> historyFetch = history->fetch();
    co_await std::move(nodesFetch);
    co_await std::move(historyFetch);
    // self is tested first: with the view model gone, m_pulls must not be touched.
    if (self && --m_pulls == 0) {
        emit refreshingChanged();
    }
}

bool HomeViewModel::connectPressed() {
    if (!nodesLoaded()) {
        return false;
    }
    const std::optional<Device> local = localDevice();
    if (!local) {
        notice(notRegistered);
        return false;
    }
    if (local->status != QStringLiteral("active")) {
        notice(notActive);
        return false;
    }
    m_connectStarted = false;
    return true;
}

void HomeViewModel::pick(const QString &deviceId) {
    // m_connectStarted covers the gap between a pick and the moment the status turns to
    // connecting, when a second tap would otherwise start another connect.
    if (!m_registry || m_connectStarted) {
        return;
    }
    ConnectionNotifier &connection = *m_registry->read(connectionProvider);
    const VpnConnectionStatus status = connection.state().status;
    // The connected status is let through, so a pick made while a tunnel is up still goes on to
    // connect().
    if (status == VpnConnectionStatus::connecting || status == VpnConnectionStatus::disconnecting) {
        return;
    }
    const std::optional<Device> local = localDevice();
    if (!local || !nodesLoaded()) {
        return;
    }
    if (deviceId == local->id) {
        notice(notItself);
        return;
    }
    const AvailableNodesResponse &nodes = nodesState(m_registry)->value();
    std::optional<AvailableNode> node;
    const auto find = [&](const QList<AvailableNode> &list) {
        for (const AvailableNode &candidate : list) {
            // The first match wins, in the order owned, shared, groups; an id found in none of the
            // lists ends the pick without a notice.
            if (!node && candidate.deviceId == deviceId) {
                node = candidate;
            }
        }
    };
    find(nodes.owned);
    find(nodes.shared);
    for (const GroupNodes &group : nodes.groups) {
        find(group.nodes);
    }
    if (!node) {
        return;
    }
    // Repeats the rule behind the entry's enabled flag, since that flag was computed earlier and
    // pick() receives a bare id.
    if (m_selectedMode == QStringLiteral("exit") && home::isMobilePlatform(node->platform)) {
        notice(mobileExit);
        return;
    }
    const QString route = m_registry->read(nodeRouteModeProvider)->routeModeForNode(deviceId);
    // Set before pickerDone() and connect(), so that a slot calling pick() again in response is
    // turned away.
    m_connectStarted = true;
    emit pickerDone();
    runDetached(connection.connect(m_selectedMode, route, local->id, deviceId, QStringLiteral("device")), lcVpn(), "connect");
}

void HomeViewModel::setRouteMode(const QString &deviceId, const QString &mode) {
    if (!m_registry) {
        return;
    }
    try {
        // An exception from the notifier becomes an error notice here; a change that it signals
        // reaches the view through the tracked route holder.
        m_registry->read(nodeRouteModeProvider)->setRouteMode(deviceId, mode);
    } catch (const std::exception &e) {
        notice(userMessageOf(e), true);
    }
}

void HomeViewModel::disconnect() {
    if (m_registry) {
        runDetached(m_registry->read(connectionProvider)->disconnect(), lcVpn(), "disconnect");
    }
}

} // namespace tarnvale
