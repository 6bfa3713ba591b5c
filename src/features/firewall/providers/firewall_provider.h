#pragma once

#include "core/api/api_client.h"
#include "core/state/registry.h"
#include "features/firewall/models/firewall_model.h"

#include <QObject>

#include <optional>

namespace tarnvale {

struct FirewallState {
    bool isLoading = true; // a fetch runs: the screen shows only progress
    bool isSaving = false; // a change runs: nothing that changes the policy is enabled
    QList<FirewallPreset> presets;
    std::optional<DeviceFirewallConfig> config; // as the backend last returned it
    std::optional<QString> errorMessage;        // a failure to report once

    // Fields not given stay, except the error message, which is only what is given.
    [[nodiscard]] FirewallState copyWith(std::optional<bool> loading = std::nullopt, std::optional<bool> saving = std::nullopt,
                                         std::optional<QList<FirewallPreset>> newPresets = std::nullopt,
                                         std::optional<DeviceFirewallConfig> newConfig = std::nullopt,
                                         std::optional<QString> error = std::nullopt) const;
    bool operator==(const FirewallState &) const = default;
};

// One device's firewall policy: its presets and custom rules as the backend keeps them.
class FirewallNotifier : public QObject {
    Q_OBJECT
public:
    // Starts fetching at once.
    FirewallNotifier(std::shared_ptr<ApiClient> api, QString deviceId);
    [[nodiscard]] const FirewallState &state() const { return m_state; }
    [[nodiscard]] const QString &deviceId() const { return m_deviceId; }

    QCoro::Task<> fetch();
    QCoro::Task<> setPreset(QString presetId);
    QCoro::Task<> addRule(AddRuleRequest request);
    QCoro::Task<> deleteRule(qint64 ruleId);
    QCoro::Task<> clearFirewall();
    void clearError();

signals:
    void stateChanged();

private:
    // Sends one change and, unless it answers with the configuration, fetches again.
    QCoro::Task<> change(std::function<QCoro::Task<json::Json>()> request, bool answersWithConfig);
    void setState(FirewallState state);

    std::shared_ptr<ApiClient> m_api;
    QString m_deviceId;
    FirewallState m_state;
};

extern const state::ProviderFamily<FirewallNotifier, QString> firewallProvider;

} // namespace tarnvale
