/*
 * Holds the form of the share sheet and sends it as an invite. Accepted edits end in redraw(),
 * which reads the clock into m_drawnAt and emits the single changed() signal that the bound
 * properties share. Preset expiries are counted from m_drawnAt, both for the line on display and
 * for the request. reset() prepares the form for an opening, canSend() guards sending, and the
 * outcome is told through a notice.
 */
#include "features/shares/widgets/share_device_sheet_model.h"

#include "core/async/clock_provider.h"
#include "core/async/detached.h"
#include "core/logging/categories.h"
#include "core/ui/app_scope.h"
#include "features/shares/models/share_expiry.h"
#include "features/shares/providers/shares_provider.h"

#include <QVariantMap>

namespace tarnvale {

ShareDeviceSheetModel::ShareDeviceSheetModel(QObject *parent) : QObject(parent) {
    if (AppScope *scope = AppScope::current()) {
        attach(&scope->registry(), scope->notices());
    } else {
        // The sheet can still be edited in this case, but with no registry sendInvite() returns
        // false before any request.
        qCWarning(lcShares) << "share sheet created without an app scope";
    }
    redraw();
}

ShareDeviceSheetModel::ShareDeviceSheetModel(state::Registry &registry, Notices *notices, QObject *parent)
    : QObject(parent) {
    attach(&registry, notices);
    redraw();
}

void ShareDeviceSheetModel::attach(state::Registry *registry, Notices *notices) {
    m_registry = registry;
    m_notices = notices;
}

// Falls back to the system clock when there is no registry or reading the clock provider throws,
// so callers get a time either way.
QDateTime ShareDeviceSheetModel::now() const {
    try {
        if (m_registry) {
            return m_registry->read(clockProvider)->now().toLocalTime();
        }
    } catch (const std::exception &e) {
        qCWarning(lcShares) << "no clock:" << e.what();
    }
    return QDateTime::currentDateTime();
}

void ShareDeviceSheetModel::redraw() {
    m_drawnAt = now();
    emit changed();
}

void ShareDeviceSheetModel::reset(const QVariantList &devices, const QVariantMap &fixedDevice) {
    m_recipient.clear();
    m_message.clear();
    m_devices = devices;
    // A map without an id counts as no fixed device. hasFixedDevice() tests only for an empty map,
    // so it relies on this normalisation.
    m_fixedDevice = fixedDevice.value(QStringLiteral("id")).toString().isEmpty() ? QVariantMap() : fixedDevice;
    m_deviceIndex = -1;
    m_preset = ShareExpiryPreset::oneDay;
    m_custom.reset();
    redraw();
}

void ShareDeviceSheetModel::setRecipient(const QString &text) {
    if (text != m_recipient) {
        m_recipient = text;
        redraw();
    }
}

void ShareDeviceSheetModel::setMessage(const QString &text) {
    if (text != m_message) {
        m_message = text;
        redraw();
    }
}

QString ShareDeviceSheetModel::fixedDeviceName() const { return m_fixedDevice.value(QStringLiteral("name")).toString(); }

void ShareDeviceSheetModel::setDeviceIndex(int index) {
    // An index outside the list clears the selection, which lets selectedDeviceId() index
    // m_devices after checking only for a negative value.
    m_deviceIndex = index >= 0 && index < m_devices.size() ? index : -1;
    redraw();
}

QStringList ShareDeviceSheetModel::presetLabels() const {
    QStringList labels;
    for (const ShareExpiryPreset preset : shares::expiryPresets()) {
        labels.append(shares::presetLabel(preset));
    }
    return labels;
}

void ShareDeviceSheetModel::setPresetIndex(int index) {
    const QList<ShareExpiryPreset> presets = shares::expiryPresets();
    // Unlike a device index, one out of range is ignored and the current preset stays.
    if (index >= 0 && index < presets.size()) {
        m_preset = presets[index];
        redraw();
    }
}

QString ShareDeviceSheetModel::customButtonText() const {
    return m_custom ? shares::formatDateTime(*m_custom) : QStringLiteral("Choose Date");
}

// Using m_drawnAt instead of the present keeps the promise on screen: drawn at 10:00 and sent at
// 10:07, a 24-hour share still expires at 10:00 the next day.
std::optional<QDateTime> ShareDeviceSheetModel::expiry() const { return shares::presetExpiry(m_preset, m_drawnAt, m_custom); }

QString ShareDeviceSheetModel::expiryLine() const {
    const std::optional<QDateTime> when = expiry();
    return when ? QStringLiteral("Expires ") + shares::formatDateTime(*when) : QStringLiteral("No expiration");
}

QString ShareDeviceSheetModel::selectedDeviceId() const {
    // A fixed device takes precedence over any index picked from the list.
    if (hasFixedDevice()) {
        return m_fixedDevice.value(QStringLiteral("id")).toString();
    }
    return m_deviceIndex >= 0 ? m_devices[m_deviceIndex].toMap().value(QStringLiteral("id")).toString() : QString();
}

bool ShareDeviceSheetModel::canSend() const {
    return !selectedDeviceId().isEmpty() && !m_recipient.trimmed().isEmpty() &&
           (m_preset != ShareExpiryPreset::custom || m_custom.has_value());
}

QVariantMap ShareDeviceSheetModel::customPicker() const {
    // One fresh reading serves the start, minimum and maximum, so the three agree even around
    // midnight.
    const QDateTime current = now();
    const shares::CustomPickerStart start = shares::customPickerStart(current, m_custom);
    const QString format = QStringLiteral("yyyy-MM-dd");
    return {{QStringLiteral("openOn"), start.openOn.toString(format)},
            {QStringLiteral("minimum"), current.date().toString(format)},
            {QStringLiteral("maximum"), current.addSecs(shares::maxExpirySeconds).date().toString(format)},
            {QStringLiteral("hour"), start.value.time().hour()},
            {QStringLiteral("minute"), start.value.time().minute()}};
}

void ShareDeviceSheetModel::chooseCustom(const QString &day, int hour, int minute) {
    const QDate date = QDate::fromString(day, QStringLiteral("yyyy-MM-dd"));
    const QTime time(hour, minute);
    // QTime is invalid for values such as hour 24; the earlier choice is then kept.
    if (!date.isValid() || !time.isValid()) {
        qCWarning(lcShares) << "custom expiry ignored:" << day << hour << minute;
        return;
    }
    // Sets the date only. It takes effect while the preset is custom, and switching presets does
    // not discard it.
    m_custom = QDateTime(date, time, Qt::LocalTime);
    redraw();
}

void ShareDeviceSheetModel::send() { runDetached(sendInvite(), lcShares(), "sending an invite"); }

QCoro::Task<bool> ShareDeviceSheetModel::sendInvite() {
    QPointer self(this);
    if (!canSend() || !m_registry) {
        co_return false;
    }
    const auto holder = m_registry->read(invitesProvider);
    // Stays false when createInvite() raises, so an unreadable answer and a refusal lead to the
    // same notice.
    bool sent = false;
    try {
        // The arguments are evaluated before the coroutine suspends, so a reset() during the
        // request cannot alter what is sent.
        sent = co_await holder->createInvite(expiry(), m_message.trimmed(), m_recipient.trimmed(), selectedDeviceId());
    } catch (const std::exception &e) {
        // An answer the app cannot read: the invite may exist, the list is fetched again on the
        // next visit; the user still learns that this send did not go as expected.
        qCWarning(lcShares) << "invite answer unreadable:" << e.what();
    }
    // self has to be tested first, as m_notices is a member and cannot be read once the model is
    // gone.
    if (self && m_notices) {
        m_notices->show(sent ? QStringLiteral("Invite sent") : QStringLiteral("Failed to send invite"), !sent);
    }
    co_return sent;
}

} // namespace tarnvale
