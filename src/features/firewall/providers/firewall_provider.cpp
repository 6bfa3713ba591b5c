/*
 * Holds one device's firewall state and keeps it in step with the backend. Loading asks for
 * presets and configuration together and publishes them as one new state. Each change goes through
 * one shared path that marks the state as saving, sends the request, and then either takes the
 * configuration from the answer or loads again. Failures end up as a message in the state instead
 * of reaching the caller. The requests are coroutines that may outlive the notifier, so each looks
 * whether it still exists before touching members again.
 */
#include "features/firewall/providers/firewall_provider.h"

#include "core/api/api_client_provider.h"
#include "core/api/api_path.h"
#include "core/async/detached.h"
#include "core/logging/categories.h"
#include "core/state/account_session.h"

#include <QPointer>

namespace tarnvale {

const state::ProviderFamily<FirewallNotifier, QString> firewallProvider(
    "firewallProvider",
    [](state::Ref &ref, const QString &deviceId) {
        // The session's value is not used; watching it ties the holder to the account as well as
        // to the client.
        ref.watch(accountSessionProvider);
        return std::make_shared<FirewallNotifier>(ref.watch(apiClientProvider), deviceId);
    });

// Since nullopt means "keep", no argument can set the configuration back to none. A failed reload
// therefore leaves the last loaded policy in place.
FirewallState FirewallState::copyWith(std::optional<bool> loading, std::optional<bool> saving,
                                      std::optional<QList<FirewallPreset>> newPresets,
                                      std::optional<DeviceFirewallConfig> newConfig, std::optional<QString> error) const {
    FirewallState next = *this;
    next.isLoading = loading.value_or(isLoading);
    next.isSaving = saving.value_or(isSaving);
    if (newPresets) {
        next.presets = std::move(*newPresets);
    }
    if (newConfig) {
        next.config = std::move(newConfig);
    }
    next.errorMessage = std::move(error);
    return next;
}

FirewallNotifier::FirewallNotifier(std::shared_ptr<ApiClient> api, QString deviceId)
    : m_api(std::move(api)), m_deviceId(std::move(deviceId)) {
    // The state starts out as loading, so the first setState inside fetch finds no difference and
    // emits nothing from the constructor.
    runDetached(fetch(), lcFirewall(), "loading a firewall");
}

void FirewallNotifier::setState(FirewallState state) {
    // Equal states emit nothing, so listeners run only for a real difference.
    if (!(state == m_state)) {
        m_state = std::move(state);
        emit stateChanged();
    }
}

namespace {

// A failure as the user reads it: the backend's message, or what went wrong.
QString messageOf(const std::exception &failure) {
    if (const auto *api = dynamic_cast<const ApiException *>(&failure)) {
        return api->message();
    }
    return QString::fromUtf8(failure.what());
}

} // namespace

QCoro::Task<> FirewallNotifier::fetch() {
    // The notifier may be destroyed while a request is under way. The guard tells that afterwards,
    // and the local copy of the client keeps it alive until then.
    QPointer self(this);
    auto api = m_api;
    setState(m_state.copyWith(true));
    std::optional<QString> failure;
    QList<FirewallPreset> presets;
    DeviceFirewallConfig config;
    try {
        // Both requests run together; both must succeed.
        const QString configPath = apiPath(QStringLiteral("/devices/{}/firewall"), {m_deviceId});
        // QCoro tasks start running when called, so the second request is already out before the
        // first answer is awaited.
        QCoro::Task<json::Json> presetsRequest = api->get(QStringLiteral("/firewall/presets"));
        QCoro::Task<json::Json> configRequest = api->get(configPath);
        const json::Json presetsBody = co_await std::move(presetsRequest);
        const json::Json configBody = co_await std::move(configRequest);
        if (!presetsBody.is_array()) {
            throw json::FormatError("firewall presets", "expected a list");
        }
        presets = json::recordArray<FirewallPreset>(presetsBody, "firewall presets");
        config = DeviceFirewallConfig::fromJson(configBody);
    } catch (const std::exception &e) {
        // An unreadable answer is reported like a refusal, so the screen never waits forever.
        failure = messageOf(e);
        qCInfo(lcFirewall) << "firewall not loaded:" << *failure;
    }
    // Up to here only locals are used after the first wait; m_state may be touched only once the
    // guard has passed.
    if (!self) {
        co_return;
    }
    if (failure) {
        setState(m_state.copyWith(false, std::nullopt, std::nullopt, std::nullopt, failure));
    } else {
        // Leaving the error out clears an earlier one, as copyWith takes over only the message it
        // is given.
        setState(m_state.copyWith(false, std::nullopt, presets, config));
    }
}

// The request is taken by value so that it lives in this coroutine's frame: the lambda from
// addRule is itself a coroutine, and its captures must last until its answer is in.
QCoro::Task<> FirewallNotifier::change(std::function<QCoro::Task<json::Json>()> request, bool answersWithConfig) {
    QPointer self(this);
    setState(m_state.copyWith(std::nullopt, true));
    std::optional<QString> failure;
    std::optional<DeviceFirewallConfig> config;
    try {
        const json::Json answer = co_await request();
        if (answersWithConfig) {
            config = DeviceFirewallConfig::fromJson(answer);
        }
    } catch (const std::exception &e) {
        failure = messageOf(e);
        qCInfo(lcFirewall) << "firewall change failed:" << *failure;
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        setState(m_state.copyWith(std::nullopt, false, std::nullopt, std::nullopt, failure));
        co_return;
    }
    // The new configuration and the end of saving arrive in one state, so listeners never see the
    // old policy with its controls enabled again.
    if (config) {
        setState(m_state.copyWith(std::nullopt, false, std::nullopt, config));
        co_return;
    }
    // fetch leaves isSaving as it is, so the controls stay disabled until the reload is over. The
    // last step hands the current error message on, because copyWith would otherwise drop one that
    // the reload left.
    co_await fetch();
    if (self) {
        setState(m_state.copyWith(std::nullopt, false, std::nullopt, std::nullopt, m_state.errorMessage));
    }
}

// Each request builds its path itself, inside the change's try: a device id no path can carry
// fails that change, not the caller.
QCoro::Task<> FirewallNotifier::setPreset(QString presetId) {
    auto api = m_api;
    return change(
        [api, deviceId = m_deviceId, presetId]() {
            return api->put(apiPath(QStringLiteral("/devices/{}/firewall/preset"), {deviceId}),
                            json::OrderedJson{{"preset_id", presetId.toStdString()}});
        },
        true);
}

QCoro::Task<> FirewallNotifier::addRule(AddRuleRequest request) {
    auto api = m_api;
    const json::OrderedJson body = request.toJson();
    // The body is captured by copy, not through the notifier, so the request does not depend on
    // the notifier's lifetime.
    return change(
        [api, deviceId = m_deviceId, body]() -> QCoro::Task<json::Json> {
            const QString path = apiPath(QStringLiteral("/devices/{}/firewall/rules"), {deviceId});
            const json::Json created = co_await api->post(path, body);
            CustomRule::fromJson(created); // an unreadable answer is a failure
            co_return created;
        },
        false);
}

QCoro::Task<> FirewallNotifier::deleteRule(qint64 ruleId) {
    auto api = m_api;
    return change(
        [api, deviceId = m_deviceId, ruleId]() {
            // Rule 7 of device "abc" is addressed as /devices/abc/firewall/rules/7.
            return api->remove(apiPath(QStringLiteral("/devices/{}/firewall/rules/{}"), {deviceId, QString::number(ruleId)}));
        },
        false);
}

QCoro::Task<> FirewallNotifier::clearFirewall() {
    auto api = m_api;
    return change([api, deviceId = m_deviceId]() { return api->remove(apiPath(QStringLiteral("/devices/{}/firewall"), {deviceId})); },
                  false);
}

void FirewallNotifier::clearError() {
    // Without a message nothing is emitted, which ends the round when a listener clears the error
    // while handling stateChanged.
    if (m_state.errorMessage) {
        FirewallState next = m_state;
        next.errorMessage.reset();
        setState(next);
    }
}

} // namespace tarnvale
