#pragma once

#include "core/json/reader.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace tarnvale {

// A change of a device's addresses: a field left out keeps its value, a field given as none
// clears it.
struct DeviceAddressChange {
    std::optional<std::optional<QString>> localIpv4;
    std::optional<std::optional<QString>> publicIpv4;
    std::optional<std::optional<QString>> publicIpv6;
};

// One device of the account as the backend reports it.
struct Device {
    QString id;
    QString deviceName;
    QString platform = QStringLiteral("unknown");
    std::optional<QString> platformVersion;
    std::optional<QString> appVersion;
    QString publicKey;
    std::optional<QString> exitHelperPublicKey;
    std::optional<QString> publicIpv4;
    std::optional<QString> publicIpv6;
    std::optional<QString> localIpv4;
    QString status = QStringLiteral("active");
    bool isNodeApproved = false;
    bool isExitNodeCapable = false;
    bool preferLocalExitBreakout = false;
    bool isSharingAllowed = false;
    bool bridgeEnabled = false;
    bool isOnline = false;
    QDateTime createdAt;
    QDateTime updatedAt;
    // The device's address inside the mesh (100.64.x.y), what a user pings or reaches over ssh.
    std::optional<QString> meshIpv4;

    static Device fromJson(const json::Json &json);
    [[nodiscard]] json::OrderedJson toJson() const;
    [[nodiscard]] Device copyWith(const DeviceAddressChange &change) const;
    bool operator==(const Device &) const = default;
};

// One live VPN session that uses a device.
struct DeviceActiveConnection {
    QString userEmail;
    QString userDisplayName;
    QString sourceDeviceName;
    QString mode = QStringLiteral("peer");
    QString activeTransport = QStringLiteral("hub");
    qint64 durationSeconds = 0;
    qint64 totalBytes = 0;

    static DeviceActiveConnection fromJson(const json::Json &json);
    bool operator==(const DeviceActiveConnection &) const = default;
};

// A JSON array of devices (null reads as none).
QList<Device> devicesFromJson(const json::Json &json);

// The id of a register answer: "device_id" in text form (a number as its decimal text), or ""
// when absent or null.
QString registeredDeviceIdFromJson(const json::Json &json);

// A heartbeat's body: the addresses this machine found; none when it found neither.
std::optional<json::OrderedJson> heartbeatBody(const std::optional<QString> &localIpv4, const std::optional<QString> &publicIpv6);

} // namespace tarnvale
