/*
 * Builds the short texts and icon names of the home screen from plain values such as sizes, times,
 * connection states, nodes and session records. The functions keep no state of their own, so the
 * caller passes in the current time and the local device id. sessionTitle() formats its counts
 * through byteSize(), and nodeSelectable() relies on isMobilePlatform(), so a change to either
 * helper shows in both places.
 */
#include "features/vpn/screens/home_texts.h"

namespace tarnvale::home {

QString byteSize(qint64 bytes) {
    if (bytes < 1024) {
        return QString::number(bytes) + QStringLiteral(" B");
    }
    static const char *units[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    // The index stops at 3, the last unit, so 2048 TB reads "2048.0 TB". Rounding comes after the
    // unit is chosen: 1048575 bytes is 1023.999 KB and reads "1024.0 KB", while one byte more
    // gives "1.00 MB".
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    return QString::number(value, 'f', value >= 10 ? 1 : 2) + u' ' + QLatin1String(units[unit]);
}

QString age(const QDateTime &startedAt, const QDateTime &now) {
    // Remainders are dropped at each step: 59 seconds give "0m ago", 119 minutes "1h ago" and 47
    // hours "1d ago".
    const qint64 minutes = startedAt.secsTo(now) / 60;
    if (minutes < 60) {
        return QString::number(minutes) + QStringLiteral("m ago");
    }
    const qint64 hours = minutes / 60;
    if (hours > 23) {
        return QString::number(hours / 24) + QStringLiteral("d ago");
    }
    return QString::number(hours) + QStringLiteral("h ago");
}

QString exitAddress(const ConnectResponse &session) {
    if (session.resolvedDevicePublicIp && !session.resolvedDevicePublicIp->isEmpty()) {
        return *session.resolvedDevicePublicIp;
    }
    const QString &endpoint = session.wireguard.peer.endpoint;
    // The last colon marks the port, so colons inside the address itself survive the cut.
    const qsizetype colon = endpoint.lastIndexOf(u':');
    return colon < 0 ? endpoint : endpoint.left(colon);
}

StatusTexts statusTexts(VpnConnectionStatus status) {
    switch (status) {
    case VpnConnectionStatus::connected:
        return {QStringLiteral("Connected"), QStringLiteral("Secure tunnel active"), QStringLiteral("security")};
    case VpnConnectionStatus::connecting:
        return {QStringLiteral("Connecting…"), QStringLiteral("Secure tunnel inactive"), QStringLiteral("sync")};
    case VpnConnectionStatus::disconnecting:
        return {QStringLiteral("Disconnecting…"), QStringLiteral("Secure tunnel inactive"), QStringLiteral("sync")};
    case VpnConnectionStatus::disconnected:
        break;
    }
    return {QStringLiteral("Disconnected"), QStringLiteral("Secure tunnel inactive"), QStringLiteral("shield")};
}

QString platformIcon(const QString &platform) {
    const QString p = platform.toLower();
    if (p == QStringLiteral("android")) {
        return QStringLiteral("android");
    }
    if (p == QStringLiteral("ios")) {
        return QStringLiteral("phone_iphone");
    }
    if (p == QStringLiteral("windows")) {
        return QStringLiteral("desktop_windows");
    }
    if (p == QStringLiteral("macos")) {
        return QStringLiteral("laptop_mac");
    }
    if (p == QStringLiteral("linux")) {
        return QStringLiteral("computer");
    }
    return QStringLiteral("devices_other");
}

// Unlike the platform, the mode is compared as written. The icon called "hub" belongs to the
// direct mode; the hub mode gets "cloud".
QString routeModeIcon(const QString &mode) {
    if (mode == QStringLiteral("direct")) {
        return QStringLiteral("hub");
    }
    if (mode == QStringLiteral("hub")) {
        return QStringLiteral("cloud");
    }
    return QStringLiteral("auto_awesome");
}

bool isMobilePlatform(const QString &platform) {
    const QString p = platform.toLower();
    return p == QStringLiteral("android") || p == QStringLiteral("ios");
}

bool nodeSelectable(const AvailableNode &node, const QString &mode, const QString &localDeviceId) {
    // An empty local id means this machine is unknown, and then no node is ruled out as being
    // itself.
    if (!localDeviceId.isEmpty() && node.deviceId == localDeviceId) {
        return false;
    }
    return !(mode == QStringLiteral("exit") && isMobilePlatform(node.platform));
}

QString sessionTitle(const SessionRecord &record) {
    // A name that is present but empty still wins, since value_or() looks at absence alone.
    QString title = record.targetName.value_or(record.resolvedDeviceName.value_or(record.resolvedDeviceId));
    if (record.downloadBytes >= 1 || record.uploadBytes >= 1) {
        title += QStringLiteral(" - ") + byteSize(record.downloadBytes) + QStringLiteral(" down / ") +
                 byteSize(record.uploadBytes) + QStringLiteral(" up");
    }
    return title;
}

QString sessionSubtitle(const SessionRecord &record) {
    QString duration;
    // Whole minutes, so 59 seconds read "0 min". The status matters just for a record without a
    // duration.
    if (const auto seconds = record.durationSeconds()) {
        duration = QString::number(*seconds / 60) + QStringLiteral(" min");
    } else {
        duration = record.status == QStringLiteral("active") ? QStringLiteral("Active") : QStringLiteral("—");
    }
    return record.mode.toUpper() + QStringLiteral(" · ") + duration;
}

} // namespace tarnvale::home
