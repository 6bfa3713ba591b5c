#pragma once

#include "features/devices/services/exit_node_runtime_service.h"

namespace tarnvale::testing {

// A node runtime that only counts: for a device that is no node, every controller pass (and
// every stop) ends in one `stop`.
struct CountingNodeRuntime : ExitNodeRuntimeService {
    int syncs = 0;
    int stops = 0;
    QCoro::Task<> sync(DeviceSessionConfigResponse, LocalDeviceIdentity, bool) override {
        ++syncs;
        co_return;
    }
    QCoro::Task<> stop() override {
        ++stops;
        co_return;
    }
};

} // namespace tarnvale::testing
