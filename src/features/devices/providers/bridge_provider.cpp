/*
 * Keeps the bridge settings and the auto-connect target of a device in step with the backend. Each
 * notifier loads its state on construction, and a setter then sends a PUT, shows a loading state
 * meanwhile and takes over the state parsed from the answer. Failures do not leave the coroutines:
 * they become the error text of the state. State changes pass through setState(), which emits only
 * on a real difference. The bridge setters build different request bodies but share write(), which
 * restores the earlier state when a request fails.
 */
#include "features/devices/providers/bridge_provider.h"

#include "core/api/api_client_provider.h"
#include "core/api/api_path.h"
#include "core/async/detached.h"
#include "core/logging/categories.h"
#include "core/state/account_session.h"

#include <QPointer>

namespace tarnvale {

const state::ProviderFamily<BridgeNotifier, QString> bridgeProvider(
    "bridgeProvider",
    [](state::Ref &ref, const QString &deviceId) {
        // The session's value is not used; the watch only makes this entry depend on the account
        // session. The auto-connect family does the same.
        ref.watch(accountSessionProvider);
        return std::make_shared<BridgeNotifier>(ref.watch(apiClientProvider), deviceId);
    },
    true);
const state::ProviderFamily<AutoConnectNotifier, QString> autoConnectProvider(
    "autoConnectProvider",
    [](state::Ref &ref, const QString &deviceId) {
        ref.watch(accountSessionProvider);
        return std::make_shared<AutoConnectNotifier>(ref.watch(apiClientProvider), deviceId);
    },
    true);

namespace bridge {

QString wireValue(BridgeConnectionType type) {
    switch (type) {
    case BridgeConnectionType::directIpv4:
        return QStringLiteral("direct_ipv4");
    case BridgeConnectionType::directIpv6:
        return QStringLiteral("direct_ipv6");
    case BridgeConnectionType::hub:
        break;
    }
    // The hub case leaves the switch to end here, so a value outside the listed cases is also
    // written as "hub".
    return QStringLiteral("hub");
}

// A missing or unknown text reads as hub, so a type this code does not know is not an error.
BridgeConnectionType connectionTypeFrom(const std::optional<QString> &wire) {
    if (wire == QLatin1String("direct_ipv4")) {
        return BridgeConnectionType::directIpv4;
    }
    if (wire == QLatin1String("direct_ipv6")) {
        return BridgeConnectionType::directIpv6;
    }
    return BridgeConnectionType::hub;
}

} // namespace bridge

namespace {

// The text form of a failure: an API failure with its status, anything else as it describes itself.
QString failureText(const std::exception &failure) { return QString::fromUtf8(failure.what()); }

} // namespace

BridgePairTarget BridgePairTarget::fromJson(const json::Json &json) {
    json::requireObject(json, "bridge pair");
    BridgePairTarget t;
    t.deviceId = json::requiredText(json, "device_id");
    t.deviceName = json::requiredText(json, "device_name");
    t.platform = json::requiredText(json, "platform");
    t.isOnline = json::boolOr(json, "is_online", false);
    t.publicIpv4 = json::optionalText(json, "public_ipv4");
    t.publicIpv6 = json::optionalText(json, "public_ipv6");
    return t;
}

// An omitted switch or loading flag keeps its value, but the error does not: without newError the
// copy has none, even when clearError is false. AutoConnectState::copyWith() differs in this.
BridgeState BridgeState::copyWith(std::optional<bool> newEnabled, std::optional<bool> newLoading,
                                  std::optional<QString> newError, bool clearError) const {
    BridgeState next = *this;
    next.enabled = newEnabled.value_or(enabled);
    next.loading = newLoading.value_or(loading);
    next.error = clearError ? std::nullopt : std::move(newError);
    return next;
}

BridgeState BridgeState::fromJson(const json::Json &json) {
    json::requireObject(json, "bridge");
    BridgeState s;
    s.enabled = json::boolOr(json, "bridge_enabled", false);
    const json::Json *pair = json::find(json, "pair");
    // A missing pair and a null pair both mean unpaired. An object has to be complete, or the
    // whole bridge answer is refused.
    if (pair && !pair->is_null()) {
        s.pair = BridgePairTarget::fromJson(*pair);
    }
    s.channelId = json::optionalText(json, "channel_id");
    s.relayHubId = json::optionalText(json, "relay_hub_id");
    s.connectionType = bridge::connectionTypeFrom(json::optionalText(json, "connection_type"));
    s.loading = false;
    return s;
}

BridgeNotifier::BridgeNotifier(std::shared_ptr<ApiClient> api, QString deviceId)
    : m_api(std::move(api)), m_deviceId(std::move(deviceId)) {
    // A QCoro task starts running as soon as it is called, so the client and the device id have to
    // be set before this line, as the initialiser list does.
    runDetached(fetch(), lcDevices(), "loading a bridge");
}

void BridgeNotifier::setState(BridgeState state) {
    // Equal states are dropped, so listeners are not woken for nothing. The new state is stored
    // before the signal, so a listener that reads it sees the new one.
    if (!(state == m_state)) {
        m_state = std::move(state);
        emit stateChanged();
    }
}

QCoro::Task<> BridgeNotifier::fetch() {
    // The notifier may be destroyed while the request runs. The guarded pointer and the copy of
    // the client live in the coroutine frame, and after the wait no member is touched until the
    // pointer has been tested.
    QPointer self(this);
    auto api = m_api;
    BridgeState next;
    try {
        const QString path = apiPath(QStringLiteral("/devices/{}/bridge"), {m_deviceId});
        const json::Json body = co_await api->get(path);
        next = BridgeState::fromJson(body);
    } catch (const std::exception &e) {
        // A failed load shows a default bridge with the error text, with loading switched off so
        // that the setters are not blocked.
        next = BridgeState{};
        next.loading = false;
        next.error = failureText(e);
    }
    if (self) {
        setState(std::move(next));
    }
}

// Without a pair this gives a JSON null, but the callers here ask only when a pair exists and
// otherwise omit the key.
json::OrderedJson BridgeNotifier::pairKey() const {
    return m_state.pair ? json::OrderedJson(m_state.pair->deviceId.toStdString()) : json::OrderedJson();
}

namespace {
// No chosen hub is written as an explicit null, so the key stays in the body.
json::OrderedJson hubKey(const std::optional<QString> &hub) {
    return hub ? json::OrderedJson(hub->toStdString()) : json::OrderedJson(nullptr);
}
} // namespace

QCoro::Task<> BridgeNotifier::setEnabled(bool enabled) {
    // While a request is under way the call ends without sending anything and without an error.
    // The other bridge setters begin with the same test.
    if (m_state.loading) {
        co_return;
    }
    json::OrderedJson body = {{"enabled", enabled}};
    if (m_state.pair) {
        body["pair_id"] = pairKey();
    }
    body["connection_type"] = bridge::wireValue(m_state.connectionType).toStdString();
    // The hub key is sent only for a hub connection. Switching on an unpaired bridge without a
    // chosen hub gives {"enabled": true, "connection_type": "hub", "relay_hub_id": null}.
    if (m_state.connectionType == BridgeConnectionType::hub) {
        body["relay_hub_id"] = hubKey(m_state.relayHubId);
    }
    // The pending state already shows the requested switch position, with loading on and the old
    // error cleared.
    co_await write(std::move(body), m_state.copyWith(enabled, true, std::nullopt, true));
}

QCoro::Task<> BridgeNotifier::disconnect() { return setEnabled(false); }

QCoro::Task<> BridgeNotifier::setConnectionType(BridgeConnectionType type) {
    if (m_state.loading) {
        co_return;
    }
    json::OrderedJson body = {{"enabled", m_state.enabled}};
    if (m_state.pair) {
        body["pair_id"] = pairKey();
    }
    if (type == BridgeConnectionType::hub) {
        body["relay_hub_id"] = hubKey(m_state.relayHubId);
    }
    body["connection_type"] = bridge::wireValue(type).toStdString();
    // Unlike the switch, the new type is not shown early: the pending state keeps the old one
    // until the answer brings the new.
    co_await write(std::move(body), m_state.copyWith(std::nullopt, true, std::nullopt, true));
}

QCoro::Task<> BridgeNotifier::setRelayHub(std::optional<QString> hubId) {
    if (m_state.loading) {
        co_return;
    }
    json::OrderedJson body = {{"enabled", m_state.enabled}};
    if (m_state.pair) {
        body["pair_id"] = pairKey();
    }
    body["relay_hub_id"] = hubKey(hubId);
    // Choosing a hub also moves a direct connection over to "hub", whatever type was set before.
    body["connection_type"] = "hub";
    co_await write(std::move(body), m_state.copyWith(std::nullopt, true, std::nullopt, true));
}

QCoro::Task<> BridgeNotifier::setPair(std::optional<QString> partnerId) {
    if (m_state.loading) {
        co_return;
    }
    json::OrderedJson body = {{"enabled", m_state.enabled}};
    // Here the key is written even without a partner, because null is how clearPair() asks for
    // removal. The other setters leave the key out when unpaired.
    body["pair_id"] = partnerId ? json::OrderedJson(partnerId->toStdString()) : json::OrderedJson(nullptr);
    body["connection_type"] = bridge::wireValue(m_state.connectionType).toStdString();
    if (m_state.connectionType == BridgeConnectionType::hub) {
        body["relay_hub_id"] = hubKey(m_state.relayHubId);
    }
    co_await write(std::move(body), m_state.copyWith(std::nullopt, true, std::nullopt, true));
}

QCoro::Task<> BridgeNotifier::clearPair() { return setPair(std::nullopt); }

QCoro::Task<> BridgeNotifier::write(json::OrderedJson body, BridgeState pending) {
    QPointer self(this);
    auto api = m_api;
    // This copy has to be taken before the pending state is shown, or a failure would restore the
    // requested switch position with loading on.
    const BridgeState fallback = m_state;
    setState(std::move(pending));
    BridgeState next;
    try {
        const QString path = apiPath(QStringLiteral("/devices/{}/bridge"), {m_deviceId});
        const json::Json answer = co_await api->put(path, std::move(body));
        // The answer replaces the whole state and is not merged with the request, so what the
        // backend returned wins over what was asked for.
        next = BridgeState::fromJson(answer);
    } catch (const std::exception &e) {
        // The switch, partner and type go back to what they were.
        next = fallback;
        next.loading = false;
        next.error = failureText(e);
    }
    if (self) {
        setState(std::move(next));
    }
}

AutoConnectTarget AutoConnectTarget::fromJson(const json::Json &json) {
    json::requireObject(json, "auto-connect target");
    AutoConnectTarget t;
    t.id = json::requiredText(json, "id");
    t.deviceName = json::requiredText(json, "device_name");
    t.platform = json::requiredText(json, "platform");
    t.isOnline = json::boolOr(json, "is_online", false);
    return t;
}

// There are three outcomes for the error: clearError removes it and wins over a new text, a given
// text replaces it, and with neither the old error stays.
AutoConnectState AutoConnectState::copyWith(bool newLoading, std::optional<QString> newError, bool clearError) const {
    AutoConnectState next = *this;
    next.loading = newLoading;
    if (clearError) {
        next.error.reset();
    } else if (newError) {
        next.error = std::move(newError);
    }
    return next;
}

namespace {
// A missing target and a null target both mean that none is set. A body that is not an object, or
// an incomplete target, throws to the caller, which turns it into error text.
std::optional<AutoConnectTarget> targetOf(const json::Json &body) {
    json::requireObject(body, "auto-connect");
    const json::Json *target = json::find(body, "target");
    return target && !target->is_null() ? std::optional(AutoConnectTarget::fromJson(*target)) : std::nullopt;
}
} // namespace

AutoConnectNotifier::AutoConnectNotifier(std::shared_ptr<ApiClient> api, QString deviceId)
    : m_api(std::move(api)), m_deviceId(std::move(deviceId)) {
    runDetached(fetch(), lcDevices(), "loading an auto-connect target");
}

void AutoConnectNotifier::setState(AutoConnectState state) {
    if (!(state == m_state)) {
        m_state = std::move(state);
        emit stateChanged();
    }
}

QCoro::Task<> AutoConnectNotifier::fetch() {
    QPointer self(this);
    auto api = m_api;
    AutoConnectState next;
    // Loading is switched off before the request because this state is only published at the end,
    // on success and on failure alike.
    next.loading = false;
    try {
        const QString path = apiPath(QStringLiteral("/devices/{}/auto-connect"), {m_deviceId});
        const json::Json body = co_await api->get(path);
        next.target = targetOf(body);
    } catch (const std::exception &e) {
        next.target.reset();
        next.error = failureText(e);
    }
    if (self) {
        setState(std::move(next));
    }
}

QCoro::Task<> AutoConnectNotifier::setTarget(std::optional<QString> targetId) {
    QPointer self(this);
    auto api = m_api;
    // Only the loading flag and the error change here; the old target stays visible while the
    // request runs.
    setState(m_state.copyWith(true, std::nullopt, true));
    std::optional<AutoConnectState> next;
    std::optional<QString> failure;
    try {
        const QString path = apiPath(QStringLiteral("/devices/{}/auto-connect"), {m_deviceId});
        // Clearing sends {"target_id": null}; the key is present in both cases.
        json::OrderedJson body = {{"target_id", targetId ? json::OrderedJson(targetId->toStdString()) : json::OrderedJson(nullptr)}};
        const json::Json answer = co_await api->put(path, std::move(body));
        AutoConnectState done;
        done.loading = false;
        done.target = targetOf(answer);
        next = done;
    } catch (const std::exception &e) {
        failure = failureText(e);
    }
    // From here on the members are used again, so a notifier destroyed during the wait has to end
    // the coroutine first.
    if (!self) {
        co_return;
    }
    // Exactly one of the two results is set. On failure next is empty, so the current state stays
    // with its target, loading goes off and the error text is added.
    setState(next ? *next : m_state.copyWith(false, failure));
}

QCoro::Task<> AutoConnectNotifier::clear() { return setTarget(std::nullopt); }

} // namespace tarnvale
