#pragma once

#include "features/vpn/models/available_node.h"
#include "features/vpn/models/session_api.h"
#include "features/vpn/models/session_record.h"
#include "features/vpn/providers/connection_state.h"

#include <QDateTime>
#include <QString>

namespace tarnvale::home {

// "1023 B", "1.50 KB", "10.0 KB", ... up to TB.
QString byteSize(qint64 bytes);
// "5m ago", "1h ago", "1d ago" (whole numbers, truncated).
QString age(const QDateTime &startedAt, const QDateTime &now);
// The session's public exit address, else its peer endpoint without the port.
QString exitAddress(const ConnectResponse &session);

struct StatusTexts {
    QString title;
    QString subtitle;
    QString icon;
};
StatusTexts statusTexts(VpnConnectionStatus status);

// The Material icon of a platform, compared in lower case.
QString platformIcon(const QString &platform);
// The icon of a route mode word.
QString routeModeIcon(const QString &mode);
bool isMobilePlatform(const QString &platform);
// A node can be picked unless it is this machine, or an Android/iOS device asked to be an exit.
bool nodeSelectable(const AvailableNode &node, const QString &mode, const QString &localDeviceId);

QString sessionTitle(const SessionRecord &record);
QString sessionSubtitle(const SessionRecord &record);

} // namespace tarnvale::home
