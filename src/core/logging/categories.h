#pragma once

#include <QLoggingCategory>

// One category per area, named as the rest of the system names them.
Q_DECLARE_LOGGING_CATEGORY(lcVpn)
Q_DECLARE_LOGGING_CATEGORY(lcVpnPoller)
Q_DECLARE_LOGGING_CATEGORY(lcRelayLatency)
Q_DECLARE_LOGGING_CATEGORY(lcNetworkPath)
Q_DECLARE_LOGGING_CATEGORY(lcApiClient)
Q_DECLARE_LOGGING_CATEGORY(lcVpnNode)
Q_DECLARE_LOGGING_CATEGORY(lcFileSyncPerformance)
Q_DECLARE_LOGGING_CATEGORY(lcStorage)
Q_DECLARE_LOGGING_CATEGORY(lcAuth)
Q_DECLARE_LOGGING_CATEGORY(lcDevices)
