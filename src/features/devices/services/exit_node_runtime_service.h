#pragma once

#include "core/storage/local_device_identity.h"
#include "features/devices/models/device_session_config.h"

#include <qcoro/qcorotask.h>

namespace tarnvale {

// The local node runtime: brings this machine's node interface and exit service in step with
// the device's session config.
class ExitNodeRuntimeService {
public:
    virtual ~ExitNodeRuntimeService() = default;
    // Completes when the runtime matches `config`; raises on failure.
    virtual QCoro::Task<> sync(DeviceSessionConfigResponse config, LocalDeviceIdentity identity,
                               bool preferLocalExitBreakout) = 0;
    // Completes when the runtime is down, or when taking it down failed (the next stop tries
    // again). Raises only AuthorizationDeclined: the admin prompt was cancelled or refused.
    virtual QCoro::Task<> stop() = 0;
};

} // namespace tarnvale
