#pragma once

#include "features/filesync/screens/filesync_view_base.h"

#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

namespace tarnvale {

// "Set up sync host": registers this PC with a fresh agent token and port, shows the token and
// the agent command, manages the exposed folders and sharing.
class SetupHostViewModel : public FileSyncViewBase {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool deviceKnown READ deviceKnown NOTIFY changed)
    Q_PROPERTY(bool windows READ windows NOTIFY changed)
    Q_PROPERTY(bool registering READ registering NOTIFY changed)
    Q_PROPERTY(bool registered READ registered NOTIFY changed)
    Q_PROPERTY(QString shownToken READ shownToken NOTIFY changed)
    Q_PROPERTY(QString agentCommand READ agentCommand NOTIFY changed)
    Q_PROPERTY(QVariantList folders READ folders NOTIFY changed)
    Q_PROPERTY(bool shared READ shared NOTIFY changed)
    Q_PROPERTY(bool sharing READ sharing NOTIFY changed)
    Q_PROPERTY(QString defaultFolderPath READ defaultFolderPath CONSTANT)
    // "addFolder" while a folder is added, "folder:<id>" while one is removed.
    Q_PROPERTY(QStringList busyKeys READ busyKeys NOTIFY busyChanged)
public:
    static constexpr int defaultPort = 8765;
    static constexpr int tokenLength = 48;

    explicit SetupHostViewModel(QObject *parent = nullptr);
    SetupHostViewModel(state::Registry &registry, Notices *notices, QObject *parent = nullptr);

    [[nodiscard]] bool deviceKnown() const { return localDevice().has_value(); }
    [[nodiscard]] bool windows() const { return localDevice() && localDevice()->platform == QStringLiteral("windows"); }
    [[nodiscard]] bool registering() const { return m_registering; }
    [[nodiscard]] bool registered() const { return m_registered; }
    [[nodiscard]] QString shownToken() const { return m_shownToken; }
    [[nodiscard]] QString agentCommand() const;
    // One map per folder: id, name, path.
    [[nodiscard]] QVariantList folders() const;
    [[nodiscard]] bool shared() const;
    [[nodiscard]] bool sharing() const { return m_sharing; }
    [[nodiscard]] static QString defaultFolderPath();

    // 48 characters of [a-z0-9] from the system's secure random source.
    static QString generateToken();
    // The last non-blank part of a path (either separator), or "Sync Folder".
    Q_INVOKABLE static QString folderNameFromPath(const QString &path);

    Q_INVOKABLE void registerHost(const QString &portText);
    Q_INVOKABLE void copyToken();
    Q_INVOKABLE void copyCommand();
    // Adds the folder; gives the display name to leave in the name field ("" after success).
    Q_INVOKABLE void addFolder(const QString &displayName, const QString &path);
    Q_INVOKABLE void deleteFolder(const QString &folderId);
    Q_INVOKABLE void setShared(bool shared);
    Q_INVOKABLE void pickerFailed(const QString &why);

    QCoro::Task<> loadExistingState();
    QCoro::Task<bool> registerWithPort(QString portText);
    QCoro::Task<bool> addFolderNamed(QString displayName, QString path);

signals:
    void changed();
    // After a folder was added: the form empties its name and keeps the path.
    void folderAdded(const QString &path);
    // The port of a registration found on the backend, for the port field.
    void portLoaded(const QString &port);

private:
    void syncStateChanged() override { emit changed(); }
    void localDeviceChanged() override;

    bool m_registering = false;
    bool m_registered = false;
    QString m_shownToken;
    bool m_sharing = false;
    bool m_existingLoaded = false;
};

} // namespace tarnvale
