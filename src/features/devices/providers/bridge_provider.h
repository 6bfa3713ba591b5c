#pragma once

#include "core/api/api_client.h"
#include "core/json/reader.h"
#include "core/state/registry.h"

#include <QObject>

#include <optional>

namespace tarnvale {

// How a bridged device reaches its partner.
enum class BridgeConnectionType { hub, directIpv4, directIpv6 };

namespace bridge {
QString wireValue(BridgeConnectionType type);
// Anything unknown or missing is the hub.
BridgeConnectionType connectionTypeFrom(const std::optional<QString> &wire);
} // namespace bridge

// The partner of a bridge, as the backend describes it.
struct BridgePairTarget {
    QString deviceId;
    QString deviceName;
    QString platform;
    bool isOnline = false;
    std::optional<QString> publicIpv4;
    std::optional<QString> publicIpv6;

    static BridgePairTarget fromJson(const json::Json &json);
    bool operator==(const BridgePairTarget &) const = default;
};

struct BridgeState {
    bool enabled = false;
    std::optional<BridgePairTarget> pair;
    std::optional<QString> channelId;
    std::optional<QString> relayHubId; // none: the backend's default hub
    BridgeConnectionType connectionType = BridgeConnectionType::hub;
    bool loading = true;
    std::optional<QString> error;

    // Replaces the switch and the loading flag; the error is the given text or none.
    [[nodiscard]] BridgeState copyWith(std::optional<bool> newEnabled = std::nullopt,
                                       std::optional<bool> newLoading = std::nullopt,
                                       std::optional<QString> newError = std::nullopt, bool clearError = false) const;
    // A bridge object of the backend, loaded and without error.
    static BridgeState fromJson(const json::Json &json);
    bool operator==(const BridgeState &) const = default;
};

// One device's remote bridge. One request at a time: a write while one runs is dropped.
class BridgeNotifier : public QObject {
    Q_OBJECT
public:
    // Fetches at once.
    BridgeNotifier(std::shared_ptr<ApiClient> api, QString deviceId);
    [[nodiscard]] const BridgeState &state() const { return m_state; }

    QCoro::Task<> fetch();
    QCoro::Task<> setEnabled(bool enabled);
    QCoro::Task<> disconnect();
    QCoro::Task<> setConnectionType(BridgeConnectionType type);
    QCoro::Task<> setRelayHub(std::optional<QString> hubId);
    QCoro::Task<> setPair(std::optional<QString> partnerId);
    QCoro::Task<> clearPair();

signals:
    void stateChanged();

private:
    QCoro::Task<> write(json::OrderedJson body, BridgeState pending);
    [[nodiscard]] json::OrderedJson pairKey() const;
    void setState(BridgeState state);

    std::shared_ptr<ApiClient> m_api;
    QString m_deviceId;
    BridgeState m_state;
};

// The device a headless node dials into by itself.
struct AutoConnectTarget {
    QString id;
    QString deviceName;
    QString platform;
    bool isOnline = false;

    static AutoConnectTarget fromJson(const json::Json &json);
    bool operator==(const AutoConnectTarget &) const = default;
};

struct AutoConnectState {
    std::optional<AutoConnectTarget> target;
    bool loading = true;
    std::optional<QString> error;

    [[nodiscard]] AutoConnectState copyWith(bool newLoading, std::optional<QString> newError = std::nullopt,
                                            bool clearError = false) const;
    bool operator==(const AutoConnectState &) const = default;
};

class AutoConnectNotifier : public QObject {
    Q_OBJECT
public:
    // Fetches at once.
    AutoConnectNotifier(std::shared_ptr<ApiClient> api, QString deviceId);
    [[nodiscard]] const AutoConnectState &state() const { return m_state; }

    QCoro::Task<> fetch();
    QCoro::Task<> setTarget(std::optional<QString> targetId);
    QCoro::Task<> clear();

signals:
    void stateChanged();

private:
    void setState(AutoConnectState state);
    std::shared_ptr<ApiClient> m_api;
    QString m_deviceId;
    AutoConnectState m_state;
};

// Both live while a control watches them and fetch again when it comes back.
extern const state::ProviderFamily<BridgeNotifier, QString> bridgeProvider;
extern const state::ProviderFamily<AutoConnectNotifier, QString> autoConnectProvider;

} // namespace tarnvale
