/*
 * Backs the headless node screen with three models: the list of nodes, one row for a node's bridge
 * and one for its auto-connect target. The list model filters the shared devices state, while a
 * row model finds its own provider once setDeviceId has been called. Row getters read the holder's
 * state afresh, and row setters start detached tasks on the holder. Results return through the
 * HolderLink, which emits changed, so setters report neither success nor failure themselves. Relay
 * hubs are the exception: the bridge row fetches and stores them itself.
 */
#include "features/devices/screens/headless_nodes_view_model.h"

#include "core/api/api_client_provider.h"
#include "core/async/detached.h"
#include "core/logging/categories.h"
#include "core/models/system_relay_node.h"
#include "core/ui/app_scope.h"
#include "features/devices/providers/devices_notifier.h"

#include <QVariantMap>

#include <qcoro/qcorosignal.h>

namespace tarnvale {

namespace {

// Null when there is no app scope; the models then stay empty or report loading.
state::Registry *scopeRegistry() {
    AppScope *scope = AppScope::current();
    return scope ? &scope->registry() : nullptr;
}

// The shape shared by the node rows and the partner candidates, so both can be shown by the same
// kind of picker.
QVariantMap pickerEntry(const Device &device) {
    return {{QStringLiteral("id"), device.id},
            {QStringLiteral("deviceName"), device.deviceName},
            {QStringLiteral("platform"), device.platform},
            {QStringLiteral("isOnline"), device.isOnline}};
}

} // namespace

// Nodes.

HeadlessNodesViewModel::HeadlessNodesViewModel(QObject *parent) : QObject(parent), m_registry(scopeRegistry()) {
    if (m_registry) {
        // The link reports later changes; the direct follow() call below takes in the state that
        // is already there.
        m_link = state::HolderLink::follow(*m_registry, devicesProvider, this, [this] { follow(); });
        follow();
    }
}

HeadlessNodesViewModel::HeadlessNodesViewModel(state::Registry &registry, QObject *parent)
    : QObject(parent), m_registry(&registry) {
    m_link = state::HolderLink::follow(registry, devicesProvider, this, [this] { follow(); });
    follow();
}

HeadlessNodesViewModel::~HeadlessNodesViewModel() = default;

// Both comparisons are exact, so case matters: "linux" with "active" passes, "Linux" does not.
bool HeadlessNodesViewModel::isHeadlessNode(const Device &device) {
    return device.platform == QLatin1String("linux") && device.status == QLatin1String("active");
}

// Only a loaded list replaces the rows: a reload or a failed one leaves them as they are. A new
// holder (another session) starts from nothing.
void HeadlessNodesViewModel::follow() {
    const std::shared_ptr<DevicesNotifier> holder = m_registry ? m_registry->read(devicesProvider) : nullptr;
    const QList<Device> *listed = holder ? holder->loadedDevices() : nullptr;
    // The holder is compared by identity. Clearing m_devices here also makes the test further down
    // able to tell a new holder from a reload.
    if (holder.get() != m_holder.data()) {
        m_holder = holder.get();
        m_devices.clear();
    }
    if (listed) {
        // Without a loaded list there is normally nothing to do. The case that goes on is a new
        // holder while old rows are still displayed: with three rows shown and m_devices just
        // cleared, the loop builds an empty list and the three rows are removed. At a first load
        // both are empty, so it returns.
        m_devices = *listed;
    } else if (!m_devices.isEmpty() || m_rows.rows().isEmpty()) {
        return;
    }
    QVariantList rows;
    for (const Device &device : m_devices) {
        if (isHeadlessNode(device)) {
            rows.append(pickerEntry(device));
        }
    }
    // An unchanged result emits nothing, which spares the view a needless rebuild on each refresh.
    if (m_rows.update(rows)) {
        emit changed();
    }
}

// Draws on all devices rather than the node rows, so a partner may run any platform as long as it
// is active. The node itself is left out because it cannot be its own partner.
QVariantList HeadlessNodesViewModel::candidates(const QString &nodeId) const {
    QVariantList out;
    for (const Device &device : m_devices) {
        if (device.id != nodeId && device.status == QLatin1String("active")) {
            out.append(pickerEntry(device));
        }
    }
    return out;
}

// Bridge rows.

BridgeRowViewModel::BridgeRowViewModel(QObject *parent) : QObject(parent), m_registry(scopeRegistry()) {}
BridgeRowViewModel::BridgeRowViewModel(state::Registry &registry, QObject *parent) : QObject(parent), m_registry(&registry) {}
BridgeRowViewModel::~BridgeRowViewModel() = default;

// Does nothing without a registry, and then the id is not stored either. Setting the same id again
// keeps the existing link.
void BridgeRowViewModel::setDeviceId(const QString &id) {
    if (id == m_deviceId || !m_registry) {
        return;
    }
    // The old link goes first, so changes of the previous device can no longer reach this row
    // while the provider is replaced.
    m_link.reset();
    m_deviceId = id;
    m_provider = bridgeProvider(id);
    m_link = state::HolderLink::follow(*m_registry, *m_provider, this, [this] { emit changed(); });
    emit changed();
}

// Null until a device id has been set, and again once the registry is gone; each getter has to
// cover that case.
std::shared_ptr<BridgeNotifier> BridgeRowViewModel::holder() const {
    return m_registry && m_provider ? m_registry->read(*m_provider) : nullptr;
}

// A missing holder counts as loading, in line with the text statusLine() gives for it.
bool BridgeRowViewModel::loading() const {
    const auto h = holder();
    return !h || h->state().loading;
}

bool BridgeRowViewModel::enabled() const {
    const auto h = holder();
    return h && h->state().enabled;
}

// The order of the tests sets the priority. A state with an error and enabled false shows the
// error rather than "Bridge off", and while loading is set an older error stays hidden.
QString BridgeRowViewModel::statusLineOf(const BridgeState &state) {
    if (state.loading) {
        return QStringLiteral("loading…");
    }
    if (state.error) {
        return *state.error;
    }
    if (!state.enabled) {
        return QStringLiteral("Bridge off");
    }
    if (!state.pair) {
        return QStringLiteral("Bridge active — no pair set");
    }
    return QStringLiteral("Paired → ") + state.pair->deviceName;
}

QString BridgeRowViewModel::connectionTextOf(const BridgeState &state) {
    switch (state.connectionType) {
    case BridgeConnectionType::directIpv6:
        return QStringLiteral("Direct IPv6");
    case BridgeConnectionType::directIpv4:
        return QStringLiteral("Direct IPv4");
    // Leaves the switch so that the hub text can depend on relayHubId: a set id means a chosen
    // hub, none means automatic choice.
    case BridgeConnectionType::hub:
        break;
    }
    return state.relayHubId ? QStringLiteral("Via Hub (selected)") : QStringLiteral("Via Hub (auto)");
}

QString BridgeRowViewModel::statusLine() const {
    const auto h = holder();
    return h ? statusLineOf(h->state()) : QStringLiteral("loading…");
}

// Repeats the priority of statusLineOf, so the line is marked as an error only when it really
// holds the error text.
bool BridgeRowViewModel::statusIsError() const {
    const auto h = holder();
    return h && !h->state().loading && h->state().error.has_value();
}

bool BridgeRowViewModel::hasPair() const {
    const auto h = holder();
    return h && h->state().pair.has_value();
}

QString BridgeRowViewModel::pairId() const {
    const auto h = holder();
    return h && h->state().pair ? h->state().pair->deviceId : QString();
}

QString BridgeRowViewModel::pairButtonText() const {
    const auto h = holder();
    return h && h->state().pair ? QStringLiteral("Change pair (%1)").arg(h->state().pair->deviceName)
                                : QStringLiteral("Set bridge pair");
}

QString BridgeRowViewModel::connectionText() const {
    const auto h = holder();
    return h ? connectionTextOf(h->state()) : QString();
}

// With no holder the hub counts as the connection in use.
bool BridgeRowViewModel::viaHub() const {
    const auto h = holder();
    return !h || h->state().connectionType == BridgeConnectionType::hub;
}

// Describes one direct option for the connection picker. If the pair has reported only an IPv4
// address, ipv6 = true gives enabled false and the line "IPv6 endpoint has not been reported by
// the partner". The current flag is worked out separately, so an option can be current and
// unavailable at once.
QVariantMap BridgeRowViewModel::directChoice(bool ipv6) const {
    const auto h = holder();
    const BridgeState state = h ? h->state() : BridgeState{};
    const std::optional<QString> address = state.pair ? (ipv6 ? state.pair->publicIpv6 : state.pair->publicIpv4) : std::nullopt;
    const bool available = address && !address->isEmpty();
    const QString family = ipv6 ? QStringLiteral("IPv6") : QStringLiteral("IPv4");
    return {{QStringLiteral("enabled"), available},
            {QStringLiteral("line"), available ? QStringLiteral("Connect directly to bridge partner via ") + family
                                               : family + QStringLiteral(" endpoint has not been reported by the partner")},
            {QStringLiteral("current"), state.connectionType == (ipv6 ? BridgeConnectionType::directIpv6 : BridgeConnectionType::directIpv4)}};
}

bool BridgeRowViewModel::hubIsCurrent(const QString &hubId) const {
    const auto h = holder();
    if (!h || h->state().connectionType != BridgeConnectionType::hub) {
        return false;
    }
    // An empty id stands for the automatic choice. With no relayHubId, "" is current and "h1" is
    // not; with relayHubId "h1" it is the other way round.
    return hubId.isEmpty() ? !h->state().relayHubId : h->state().relayHubId == hubId;
}

void BridgeRowViewModel::setEnabled(bool on) {
    if (const auto h = holder()) {
        runDetached(h->setEnabled(on), lcDevices(), "switching a bridge");
    }
    // Emitted without waiting for the task, and even with no holder, so bindings read enabled()
    // again instead of keeping the value just clicked.
    emit changed();
}

void BridgeRowViewModel::disconnectBridge() {
    if (const auto h = holder()) {
        runDetached(h->disconnect(), lcDevices(), "disconnecting a bridge");
    }
}

void BridgeRowViewModel::setPair(const QString &partnerId) {
    if (const auto h = holder()) {
        runDetached(h->setPair(partnerId), lcDevices(), "pairing a bridge");
    }
}

void BridgeRowViewModel::clearPair() {
    if (const auto h = holder()) {
        runDetached(h->clearPair(), lcDevices(), "clearing a bridge pair");
    }
}

void BridgeRowViewModel::setDirect(bool ipv6) {
    if (const auto h = holder()) {
        runDetached(h->setConnectionType(ipv6 ? BridgeConnectionType::directIpv6 : BridgeConnectionType::directIpv4),
                    lcDevices(), "choosing a bridge connection");
    }
}

void BridgeRowViewModel::setRelayHub(const QString &hubId) {
    if (const auto h = holder()) {
        // The empty id of the automatic entry becomes nullopt here, matching how hubIsCurrent
        // reads it.
        runDetached(h->setRelayHub(hubId.isEmpty() ? std::nullopt : std::optional(hubId)), lcDevices(),
                    "choosing a relay hub");
    }
}

QVariantList BridgeRowViewModel::hubs() const { return m_hubs; }

void BridgeRowViewModel::loadHubs() { runDetached(fetchHubs(), lcDevices(), "loading relay hubs"); }

// Once the request has been awaited, members are used only after self is tested, since the row may
// be destroyed meanwhile. Entries are gathered in a local list and published in one step together
// with the status.
QCoro::Task<> BridgeRowViewModel::fetchHubs() {
    QPointer self(this);
    if (!m_registry) {
        co_return;
    }
    m_hubsStatus = QStringLiteral("loading");
    emit hubsChanged();
    const auto api = m_registry->read(apiClientProvider);
    QVariantList hubs;
    bool failed = false;
    try {
        const json::Json answer = co_await api->get(QStringLiteral("/nodes/relays"));
        json::requireObject(answer, "relays");
        const json::Json *nodes = json::find(answer, "nodes");
        for (const SystemRelayNode &relay : json::recordArray<SystemRelayNode>(nodes ? *nodes : json::Json(), "relay hubs")) {
            // An empty id would be taken for the automatic choice by setRelayHub and hubIsCurrent,
            // so such a relay cannot be offered.
            if (relay.id.isEmpty()) {
                continue;
            }
            // The region serves as the title when the relay has no name.
            hubs.append(QVariantMap{{QStringLiteral("id"), relay.id},
                                    {QStringLiteral("title"), relay.name.isEmpty() ? relay.region : relay.name},
                                    {QStringLiteral("line"), relay.region + QStringLiteral("  •  ") + relay.publicIp}});
        }
    } catch (const std::exception &e) {
        qCInfo(lcDevices) << "relay hubs not loaded:" << e.what();
        failed = true;
    }
    if (self) {
        // After a failure the local list is empty, so hubs from an earlier load are removed as the
        // status turns to "error".
        m_hubs = hubs;
        m_hubsStatus = failed ? QStringLiteral("error") : QStringLiteral("loaded");
        emit hubsChanged();
    }
}

// Pairing rows.

PairingRowViewModel::PairingRowViewModel(QObject *parent) : QObject(parent), m_registry(scopeRegistry()) {}
PairingRowViewModel::PairingRowViewModel(state::Registry &registry, QObject *parent) : QObject(parent), m_registry(&registry) {}
PairingRowViewModel::~PairingRowViewModel() = default;

// Works like the bridge row's setDeviceId: the old link is dropped before the provider changes,
// and changed makes the getters read the new device.
void PairingRowViewModel::setDeviceId(const QString &id) {
    if (id == m_deviceId || !m_registry) {
        return;
    }
    m_link.reset();
    m_deviceId = id;
    m_provider = autoConnectProvider(id);
    m_link = state::HolderLink::follow(*m_registry, *m_provider, this, [this] { emit changed(); });
    emit changed();
}

std::shared_ptr<AutoConnectNotifier> PairingRowViewModel::holder() const {
    return m_registry && m_provider ? m_registry->read(*m_provider) : nullptr;
}

bool PairingRowViewModel::loading() const {
    const auto h = holder();
    return !h || h->state().loading;
}

bool PairingRowViewModel::hasTarget() const {
    const auto h = holder();
    return h && h->state().target.has_value();
}

QString PairingRowViewModel::targetName() const {
    const auto h = holder();
    return h && h->state().target ? h->state().target->deviceName : QString();
}

bool PairingRowViewModel::targetOnline() const {
    const auto h = holder();
    return h && h->state().target && h->state().target->isOnline;
}

// Gives an empty string both for no holder and for no error.
QString PairingRowViewModel::error() const {
    const auto h = holder();
    return h ? h->state().error.value_or(QString()) : QString();
}

void PairingRowViewModel::setTarget(const QString &targetId) {
    if (const auto h = holder()) {
        runDetached(h->setTarget(targetId), lcDevices(), "setting an auto-connect target");
    }
}

void PairingRowViewModel::clear() {
    if (const auto h = holder()) {
        runDetached(h->clear(), lcDevices(), "clearing an auto-connect target");
    }
}

void PairingRowViewModel::flip() { runDetached(flipTarget(), lcDevices(), "flipping an auto-connect pair"); }

// Reverses the direction of a pair: if A targets B, A's target is cleared and B is then set to
// target A. Without a target there is nothing to flip.
QCoro::Task<> PairingRowViewModel::flipTarget() {
    const auto h = holder();
    if (!h || !h->state().target || !m_registry) {
        co_return;
    }
    // The values needed later are copied into the coroutine frame before the first await, because
    // the row may by then be destroyed or given another device. Nothing after that await goes
    // through this.
    const QString node = m_deviceId;
    const QString target = h->state().target->id;
    QPointer<state::Registry> registry = m_registry;
    // Keeps the target's holder alive for the flip even where no row shows it.
    const auto targetProvider = autoConnectProvider(target);
    state::Subscription keep = registry->listen(targetProvider, [] {});
    // Clearing comes first, so the two nodes do not target each other in between. Should it throw,
    // the second half is not reached.
    co_await h->clear();
    // The registry may have been destroyed during the await; the QPointer is then null.
    if (!registry) {
        co_return;
    }
    const auto other = registry->read(targetProvider);
    // A holder made just now is still reading the old target: its answer must not land last.
    while (other->state().loading) {
        // Tested again after each signal, because a stateChanged need not mean that loading has
        // ended.
        co_await qCoro(other.get(), &AutoConnectNotifier::stateChanged);
    }
    co_await other->setTarget(node);
}

} // namespace tarnvale
