#pragma once

#include "core/state/registry.h"
#include "core/ui/notices.h"
#include "features/shares/models/share_model.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <optional>

namespace tarnvale {

// The "Share Device" sheet: whom to invite, which device, for how long, and the note.
class ShareDeviceSheetModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString recipient READ recipient WRITE setRecipient NOTIFY changed)
    Q_PROPERTY(QString message READ message WRITE setMessage NOTIFY changed)
    Q_PROPERTY(QVariantList devices READ devices NOTIFY changed)
    Q_PROPERTY(bool hasFixedDevice READ hasFixedDevice NOTIFY changed)
    Q_PROPERTY(QString fixedDeviceName READ fixedDeviceName NOTIFY changed)
    Q_PROPERTY(int deviceIndex READ deviceIndex WRITE setDeviceIndex NOTIFY changed)
    Q_PROPERTY(QStringList presetLabels READ presetLabels CONSTANT)
    Q_PROPERTY(int presetIndex READ presetIndex WRITE setPresetIndex NOTIFY changed)
    Q_PROPERTY(bool isCustom READ isCustom NOTIFY changed)
    Q_PROPERTY(QString customButtonText READ customButtonText NOTIFY changed)
    Q_PROPERTY(QString expiryLine READ expiryLine NOTIFY changed)
    Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
public:
    explicit ShareDeviceSheetModel(QObject *parent = nullptr);
    ShareDeviceSheetModel(state::Registry &registry, Notices *notices, QObject *parent = nullptr);

    // Starts afresh for one opening: candidate devices (maps with id and name), or one fixed
    // device (a map with id and name; empty for none).
    Q_INVOKABLE void reset(const QVariantList &devices, const QVariantMap &fixedDevice);

    [[nodiscard]] QString recipient() const { return m_recipient; }
    void setRecipient(const QString &text);
    [[nodiscard]] QString message() const { return m_message; }
    void setMessage(const QString &text);
    [[nodiscard]] QVariantList devices() const { return m_devices; }
    [[nodiscard]] bool hasFixedDevice() const { return !m_fixedDevice.isEmpty(); }
    [[nodiscard]] QString fixedDeviceName() const;
    [[nodiscard]] int deviceIndex() const { return m_deviceIndex; }
    void setDeviceIndex(int index);
    [[nodiscard]] QStringList presetLabels() const;
    [[nodiscard]] int presetIndex() const { return int(m_preset); }
    void setPresetIndex(int index);
    [[nodiscard]] bool isCustom() const { return m_preset == ShareExpiryPreset::custom; }
    [[nodiscard]] QString customButtonText() const;
    [[nodiscard]] QString expiryLine() const;
    [[nodiscard]] bool canSend() const;
    [[nodiscard]] std::optional<QDateTime> expiry() const;
    [[nodiscard]] QString selectedDeviceId() const;

    // Where the custom pickers start: openOn, minimum and maximum ("yyyy-MM-dd"), hour, minute.
    Q_INVOKABLE QVariantMap customPicker() const;
    // The pickers' answer: that local day at that hour and minute.
    Q_INVOKABLE void chooseCustom(const QString &day, int hour, int minute);
    // Sends the invite (the sheet closes first) and tells how it went.
    Q_INVOKABLE void send();
    QCoro::Task<bool> sendInvite();

signals:
    void changed();

private:
    void attach(state::Registry *registry, Notices *notices);
    // Takes the time again and tells the sheet to redraw: preset expiries count from here.
    void redraw();
    [[nodiscard]] QDateTime now() const;

    QPointer<state::Registry> m_registry;
    QPointer<Notices> m_notices;
    QString m_recipient;
    QString m_message;
    QVariantList m_devices;
    QVariantMap m_fixedDevice;
    int m_deviceIndex = -1;
    ShareExpiryPreset m_preset = ShareExpiryPreset::oneDay;
    std::optional<QDateTime> m_custom;
    QDateTime m_drawnAt;
};

} // namespace tarnvale
