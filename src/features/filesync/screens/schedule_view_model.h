#pragma once

#include "features/filesync/screens/filesync_view_base.h"

#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

namespace tarnvale {

// The "New sync schedule" form: target PC and folder, the cron presets, auto-clear, and
// creating the schedule for this machine.
class ScheduleViewModel : public FileSyncViewBase {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList hosts READ hosts NOTIFY changed)
    Q_PROPERTY(QVariantList folders READ folders NOTIFY changed)
    Q_PROPERTY(QString selectedHostId READ selectedHostId NOTIFY changed)
    Q_PROPERTY(QString selectedFolderId READ selectedFolderId WRITE setSelectedFolderId NOTIFY changed)
    Q_PROPERTY(bool loadingFolders READ loadingFolders NOTIFY changed)
    Q_PROPERTY(QString folderError READ folderError NOTIFY changed)
    Q_PROPERTY(QString folderHint READ folderHint NOTIFY changed)
    Q_PROPERTY(QString folderHelp READ folderHelp NOTIFY changed)
    Q_PROPERTY(bool folderHelpWarns READ folderHelpWarns NOTIFY changed)
    Q_PROPERTY(bool folderPickable READ folderPickable NOTIFY changed)
    Q_PROPERTY(QString selectedCron READ selectedCron NOTIFY changed)
    Q_PROPERTY(bool customCron READ customCron NOTIFY changed)
    Q_PROPERTY(bool autoClear READ autoClear WRITE setAutoClear NOTIFY changed)
    Q_PROPERTY(int autoClearDays READ autoClearDays WRITE setAutoClearDays NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(QVariantList presets READ presets CONSTANT)
    Q_PROPERTY(QVariantList clearPeriods READ clearPeriods CONSTANT)
    // Messages under the fields after a submit ("" when the rule holds).
    Q_PROPERTY(QString nameError READ nameError NOTIFY changed)
    Q_PROPERTY(QString pathError READ pathError NOTIFY changed)
    Q_PROPERTY(QString cronError READ cronError NOTIFY changed)
    Q_PROPERTY(QString folderRuleError READ folderRuleError NOTIFY changed)
public:
    explicit ScheduleViewModel(QObject *parent = nullptr);
    ScheduleViewModel(state::Registry &registry, Notices *notices, QObject *parent = nullptr);

    // The target candidates: the account's other desktop devices, then the shared hosts, each
    // group under a disabled header. Maps: value, text, kind ("header", "own", "shared"), icon,
    // online.
    [[nodiscard]] QVariantList hosts() const;
    [[nodiscard]] QVariantList folders() const;
    [[nodiscard]] QString selectedHostId() const { return m_hostId; }
    [[nodiscard]] QString selectedFolderId() const { return m_folderId; }
    void setSelectedFolderId(const QString &id);
    [[nodiscard]] bool loadingFolders() const { return m_loadingFolders; }
    [[nodiscard]] QString folderError() const { return m_folderError; }
    [[nodiscard]] QString folderHint() const;
    [[nodiscard]] QString folderHelp() const;
    [[nodiscard]] bool folderHelpWarns() const;
    [[nodiscard]] bool folderPickable() const;
    [[nodiscard]] QString selectedCron() const { return m_cron; }
    [[nodiscard]] bool customCron() const { return m_customCron; }
    [[nodiscard]] bool autoClear() const { return m_autoClear; }
    void setAutoClear(bool on);
    [[nodiscard]] int autoClearDays() const { return m_autoClearDays; }
    void setAutoClearDays(int days);
    [[nodiscard]] bool saving() const { return m_saving; }
    [[nodiscard]] static QVariantList presets();
    [[nodiscard]] static QVariantList clearPeriods();
    [[nodiscard]] QString nameError() const { return m_nameError; }
    [[nodiscard]] QString pathError() const { return m_pathError; }
    [[nodiscard]] QString cronError() const { return m_cronError; }
    [[nodiscard]] QString folderRuleError() const { return m_folderRuleError; }

    // The rule of the custom cron field: "" when it holds.
    static QString cronRule(const QString &text);

    // Choosing a header (or nothing) does nothing; a host loads its folders.
    Q_INVOKABLE void chooseHost(const QString &value);
    Q_INVOKABLE void retryFolders();
    Q_INVOKABLE void choosePreset(const QString &cron);
    Q_INVOKABLE void chooseCustom();
    // Validates and creates; the screen closes itself when the schedule exists.
    Q_INVOKABLE void save(const QString &name, const QString &sourcePath, const QString &customCronText);

    QCoro::Task<> loadFolders(QString hostId);
    // True when the schedule was created (and the screen left).
    QCoro::Task<bool> submit(QString name, QString sourcePath, QString customCronText);

signals:
    void changed();

private:
    void syncStateChanged() override { emit changed(); }
    void localDeviceChanged() override { emit changed(); }
    [[nodiscard]] QString sourceDeviceId() const;

    void followDevices();

    state::Subscription m_devicesRebuilt;
    QMetaObject::Connection m_devicesConnection;
    QString m_hostId;
    QString m_folderId;
    QList<SyncFolder> m_folders;
    bool m_loadingFolders = false;
    QString m_folderError;
    QString m_cron = QStringLiteral("0 2 * * *");
    bool m_customCron = false;
    bool m_autoClear = false;
    int m_autoClearDays = 14;
    bool m_saving = false;
    QString m_nameError;
    QString m_pathError;
    QString m_cronError;
    QString m_folderRuleError;
    quint64 m_folderLoad = 0;
};

} // namespace tarnvale
