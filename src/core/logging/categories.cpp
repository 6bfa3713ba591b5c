/*
 * Defines logging categories with the names that filter rules match on, so a rule such as
 * "FileSync.debug=false" silences that one and leaves FileSyncPerformance alone.
 */
#include "core/logging/categories.h"

Q_LOGGING_CATEGORY(lcVpn, "VPN")
Q_LOGGING_CATEGORY(lcVpnPoller, "VPNPoller")
Q_LOGGING_CATEGORY(lcRelayLatency, "RelayLatency")
Q_LOGGING_CATEGORY(lcNetworkPath, "NetworkPath")
Q_LOGGING_CATEGORY(lcApiClient, "ApiClient")
Q_LOGGING_CATEGORY(lcVpnNode, "VPNNode")
Q_LOGGING_CATEGORY(lcFileSyncPerformance, "FileSyncPerformance")
Q_LOGGING_CATEGORY(lcFileSync, "FileSync")
Q_LOGGING_CATEGORY(lcStorage, "Storage")
Q_LOGGING_CATEGORY(lcAuth, "Auth")
Q_LOGGING_CATEGORY(lcDevices, "Devices")
Q_LOGGING_CATEGORY(lcGroups, "Groups")
