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
Q_DECLARE_LOGGING_CATEGORY(lcFileSync)
Q_DECLARE_LOGGING_CATEGORY(lcStorage)
Q_DECLARE_LOGGING_CATEGORY(lcAuth)
Q_DECLARE_LOGGING_CATEGORY(lcDevices)
Q_DECLARE_LOGGING_CATEGORY(lcGroups)
Q_DECLARE_LOGGING_CATEGORY(lcShares)
Q_DECLARE_LOGGING_CATEGORY(lcDns)
Q_DECLARE_LOGGING_CATEGORY(lcFirewall)
Q_DECLARE_LOGGING_CATEGORY(lcBilling)
Q_DECLARE_LOGGING_CATEGORY(lcProfile)
// Every helper run in detail (command line, exit status, output). Off unless the user turns on
// helper traffic logging in the profile (or a logging rule enables it).
Q_DECLARE_LOGGING_CATEGORY(lcHelperTraffic)
