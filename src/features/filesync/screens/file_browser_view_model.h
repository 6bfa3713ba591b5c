#pragma once

#include "features/filesync/screens/filesync_view_base.h"

#include <QHash>
#include <QSet>
#include <QTemporaryDir>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

namespace tarnvale {

// One row of the directory being shown.
struct BrowserItem {
    QString name;
    QString path;
    bool isDir = false;
    std::optional<qint64> size;
    std::optional<qint64> mtimeMs;
    bool operator==(const BrowserItem &) const = default;
};

// The file browser of a schedule's host folder: a directory tree over the agent's flat list,
// selection, image thumbnails and downloads into the user's documents folder.
class FileBrowserViewModel : public FileSyncViewBase {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString scheduleId READ scheduleId WRITE setScheduleId NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool lan READ lan NOTIFY changed)
    Q_PROPERTY(bool empty READ empty NOTIFY changed)
    Q_PROPERTY(QStringList pathSegments READ pathSegments NOTIFY changed)
    Q_PROPERTY(QVariantList items READ items NOTIFY changed)
    Q_PROPERTY(int selectedCount READ selectedCount NOTIFY changed)
    Q_PROPERTY(bool downloading READ downloading NOTIFY changed)
public:
    explicit FileBrowserViewModel(QObject *parent = nullptr);
    FileBrowserViewModel(state::Registry &registry, Notices *notices, QObject *parent = nullptr);

    [[nodiscard]] QString scheduleId() const { return m_scheduleId; }
    void setScheduleId(const QString &id);
    [[nodiscard]] QString title() const;
    [[nodiscard]] bool loading() const { return m_loading; }
    [[nodiscard]] QString error() const { return m_error; }
    [[nodiscard]] bool lan() const { return m_mode == QStringLiteral("lan"); }
    [[nodiscard]] bool empty() const { return m_entries.isEmpty(); }
    [[nodiscard]] QStringList pathSegments() const { return m_segments; }
    // One map per row: name, path, dir, subtitle, kind, selected, thumb ("" or a file URL),
    // thumbState ("idle", "loading", "failed", "ready", "skipped": too large to fetch), as they
    // are when the rows are built; thumbnails then change through thumbnailChanged.
    [[nodiscard]] QVariantList items() const;
    [[nodiscard]] int selectedCount() const { return int(m_selected.size()); }
    [[nodiscard]] bool downloading() const { return m_downloading; }

    // The rows of one directory: directories first, then files, each by name (code order).
    static QList<BrowserItem> currentItems(const QList<RemoteFileEntry> &entries, const QStringList &segments);
    // "image", "video", "audio", "pdf", "archive" or "file", by the text after the last dot.
    static QString fileKind(const QString &name);
    static QString dateLabel(qint64 mtimeMs);
    // The local name of a downloaded path: its last part, refused when it could leave the
    // target folder ("", ".", "..", or a separator).
    static std::optional<QString> downloadName(const QString &path);
    // The notice after a download; names every file saved under another name than the host's.
    static QString downloadResult(int succeeded, int failed, const QStringList &renamed);

    Q_INVOKABLE void reload();
    Q_INVOKABLE void open(const QString &path);   // a directory is entered, a file (un)selected
    Q_INVOKABLE void toggle(const QString &path); // long press: files only
    Q_INVOKABLE void goTo(int depth);             // breadcrumb: 0 is the root
    Q_INVOKABLE void downloadSelected();

    // Thumbnails are fetched for the rows on screen only, a few at a time: a row asks when it
    // appears and withdraws when it goes, and hears of its own thumbnail by path.
    static constexpr int maxThumbnailFetches = 3;
    static constexpr qint64 maxThumbnailBytes = 8LL * 1024 * 1024;
    Q_INVOKABLE void requestThumbnail(const QString &path);
    Q_INVOKABLE void releaseThumbnail(const QString &path);
    // {thumb, thumbState} of one image row.
    Q_INVOKABLE QVariantMap thumbnail(const QString &path) const;
    [[nodiscard]] int thumbnailFetchesInFlight() const { return int(m_thumbLoading.size()); }

    QCoro::Task<> load();
    QCoro::Task<> download();
    // Where downloads go: the documents folder, else the working directory.
    Q_INVOKABLE void setDownloadDirectory(const QString &directory) { m_downloadDirectory = directory; }

signals:
    void changed();
    void thumbnailChanged(const QString &path);

private:
    void syncStateChanged() override;
    void localDeviceChanged() override { emit changed(); }
    [[nodiscard]] std::optional<SyncSchedule> schedule() const;
    [[nodiscard]] bool isFile(const QString &path) const;
    void fetchThumbnail(const QString &path);
    void startQueuedThumbnails();
    [[nodiscard]] QString localCopy(const QString &path) const;

    QString m_scheduleId;
    std::optional<SyncSchedule> m_schedule;
    std::optional<SyncHostInfo> m_host;
    QList<RemoteFileEntry> m_entries;
    QStringList m_segments;
    QStringList m_selected; // in the order of selection
    bool m_loading = true;
    QString m_error;
    QString m_mode = QStringLiteral("online");
    bool m_downloading = false;
    bool m_started = false;
    QString m_downloadDirectory;
    QTemporaryDir m_thumbDir;
    QHash<QString, QString> m_thumbFiles; // path → cached image file
    QSet<QString> m_thumbLoading;
    QSet<QString> m_thumbFailed;
    QSet<QString> m_thumbSkipped;
    QStringList m_thumbQueue; // asked for by rows on screen, not started yet
    QHash<QString, qint64> m_sizes; // path → size, from the tree
    quint64 m_generation = 0;
};

} // namespace tarnvale
