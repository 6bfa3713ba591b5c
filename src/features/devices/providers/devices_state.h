#pragma once

#include "features/devices/models/device.h"

#include <QList>
#include <QString>

#include <variant>

namespace tarnvale {

// No list yet, or a reload is running.
struct DevicesStateLoading {
    bool operator==(const DevicesStateLoading &) const = default;
};
// The account's devices in the backend's order (new registrations first).
struct DevicesStateLoaded {
    QList<Device> devices;
    bool operator==(const DevicesStateLoaded &) const = default;
};
struct DevicesStateError {
    QString message;
    bool operator==(const DevicesStateError &) const = default;
};

using DevicesState = std::variant<DevicesStateLoading, DevicesStateLoaded, DevicesStateError>;

} // namespace tarnvale
