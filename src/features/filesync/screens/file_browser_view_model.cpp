/*
 * Presents the files behind one sync schedule as a browsable tree with selection, image thumbnails
 * and downloads. A schedule id is matched against the notifier's state; the first match starts a
 * load that finds the host, picks a mode and fetches one flat list of entries. Moving between
 * directories just changes m_segments, and the rows are derived again from that list without
 * asking the host. Thumbnails pass through a queue with a limited number of fetches and report by
 * path, while other changes go out through changed(). Network work runs in detached coroutines
 * that check the view model still exists before touching it again.
 */
#include "features/filesync/screens/file_browser_view_model.h"

#include "core/async/detached.h"
#include "core/logging/categories.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QStandardPaths>
#include <QUrl>
#include <QVariantMap>

#include <algorithm>

namespace tarnvale {

FileBrowserViewModel::FileBrowserViewModel(QObject *parent) : FileSyncViewBase(parent) {}

FileBrowserViewModel::FileBrowserViewModel(state::Registry &registry, Notices *notices, QObject *parent)
    : FileSyncViewBase(registry, notices, parent) {}

// The id arrives percent-encoded, as FileSyncViewModel::openBrowser() puts it in the route, so
// "a%2Fb" becomes "a/b" before it is compared or stored. Clearing m_started lets
// syncStateChanged() look up the new id and load again; setting the same id twice does nothing.
void FileBrowserViewModel::setScheduleId(const QString &id) {
    const QString decoded = QUrl::fromPercentEncoding(id.toUtf8());
    if (decoded == m_scheduleId) {
        return;
    }
    m_scheduleId = decoded;
    m_started = false;
    syncStateChanged();
}

// Returns a copy, so the result stays usable after the notifier's list changes. Gives nullopt
// without a notifier or while the id is not listed.
std::optional<SyncSchedule> FileBrowserViewModel::schedule() const {
    if (const auto holder = notifier()) {
        for (const SyncSchedule &listed : holder->state().schedules) {
            if (listed.id == m_scheduleId) {
                return listed;
            }
        }
    }
    return std::nullopt;
}

// Runs on state changes and directly from setScheduleId(), because the id and the schedule list
// may arrive in either order. The load starts once per id, when both are there; later calls merely
// announce the change.
void FileBrowserViewModel::syncStateChanged() {
    if (!m_started && !m_scheduleId.isEmpty() && notifier()) {
        if (auto found = schedule()) {
            m_schedule = std::move(found);
            // Set before reload(), so that a state change raised while the load is running does
            // not start another one.
            m_started = true;
            reload();
        }
    }
    emit changed();
}

QString FileBrowserViewModel::title() const {
    return m_schedule && !m_schedule->folderName.isEmpty() ? m_schedule->folderName : QStringLiteral("Browse files");
}

QList<BrowserItem> FileBrowserViewModel::currentItems(const QList<RemoteFileEntry> &entries, const QStringList &segments) {
    // The trailing slash limits matches to whole directory names: for segments "Phone", "DCIM" the
    // prefix is "Phone/DCIM/", which leaves out "Phone/DCIM2/x.jpg". At the root the prefix is
    // empty and matches every entry.
    const QString prefix = segments.isEmpty() ? QString() : segments.join(u'/') + u'/';
    QList<BrowserItem> dirs;
    QList<BrowserItem> files;
    QSet<QString> seenDirs;
    for (const RemoteFileEntry &entry : entries) {
        if (!entry.path.startsWith(prefix)) {
            continue;
        }
        // With prefix "Phone/DCIM/", the entry "Phone/DCIM/a.jpg" leaves "a.jpg", a file of this
        // directory. "Phone/DCIM/Camera/b.jpg" leaves "Camera/b.jpg", which yields a directory row
        // "Camera" with path "Phone/DCIM/Camera".
        const QString rest = entry.path.mid(prefix.size());
        const qsizetype slash = rest.indexOf(u'/');
        if (slash < 0) {
            files.append(BrowserItem{rest, entry.path, false, entry.size, entry.mtimeMs});
        } else {
            const QString name = rest.left(slash);
            // A directory is known just from the files below it, so a hundred files under "Camera"
            // would give a hundred rows without this set. Directory rows carry no size or time.
            if (!seenDirs.contains(name)) {
                seenDirs.insert(name);
                dirs.append(BrowserItem{name, prefix + name, true, std::nullopt, std::nullopt});
            }
        }
    }
    // By character code, so "B.jpg" comes before "a.jpg".
    const auto byName = [](const BrowserItem &a, const BrowserItem &b) { return a.name < b.name; };
    std::stable_sort(dirs.begin(), dirs.end(), byName);
    std::stable_sort(files.begin(), files.end(), byName);
    return dirs + files;
}

QString FileBrowserViewModel::fileKind(const QString &name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    // Lower case makes "A.JPG" match "jpg". Only the last dot counts, so "a.tar.gz" is looked up
    // as "gz"; a name without a dot is looked up whole.
    const QString ext = (dot < 0 ? name : name.mid(dot + 1)).toLower();
    static const QHash<QString, QString> kinds = {
        {QStringLiteral("jpg"), QStringLiteral("image")},  {QStringLiteral("jpeg"), QStringLiteral("image")},
        {QStringLiteral("png"), QStringLiteral("image")},  {QStringLiteral("gif"), QStringLiteral("image")},
        {QStringLiteral("webp"), QStringLiteral("image")}, {QStringLiteral("heic"), QStringLiteral("image")},
        {QStringLiteral("bmp"), QStringLiteral("image")},  {QStringLiteral("mp4"), QStringLiteral("video")},
        {QStringLiteral("mov"), QStringLiteral("video")},  {QStringLiteral("avi"), QStringLiteral("video")},
        {QStringLiteral("mkv"), QStringLiteral("video")},  {QStringLiteral("mp3"), QStringLiteral("audio")},
        {QStringLiteral("aac"), QStringLiteral("audio")},  {QStringLiteral("flac"), QStringLiteral("audio")},
        {QStringLiteral("m4a"), QStringLiteral("audio")},  {QStringLiteral("pdf"), QStringLiteral("pdf")},
        {QStringLiteral("zip"), QStringLiteral("archive")}, {QStringLiteral("tar"), QStringLiteral("archive")},
        {QStringLiteral("gz"), QStringLiteral("archive")}, {QStringLiteral("7z"), QStringLiteral("archive")},
    };
    return kinds.value(ext, QStringLiteral("file"));
}

QString FileBrowserViewModel::dateLabel(qint64 mtimeMs) {
    return QDateTime::fromMSecsSinceEpoch(mtimeMs).toLocalTime().toString(QStringLiteral("yyyy-MM-dd"));
}

std::optional<QString> FileBrowserViewModel::downloadName(const QString &path) {
    // Takes the text after the last slash, so "Phone/DCIM/a.jpg" gives "a.jpg". A path that ends
    // in a slash gives an empty name and is refused.
    const QString name = path.section(u'/', -1);
    if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral("..") || name.contains(u'\\') ||
        name.contains(u'/') || name.contains(QChar(0))) {
        return std::nullopt;
    }
    return name;
}

// Maps a host path back to this device's own file, which spares a fetch. With device name "Pixel"
// and phone path "/sdcard", "Pixel/DCIM/a.jpg" becomes "/sdcard/DCIM/a.jpg". The result is empty
// if the path belongs to another device or the file is gone; the disk is asked on each call.
QString FileBrowserViewModel::localCopy(const QString &path) const {
    if (!m_schedule || !localDevice() || localDevice()->deviceName.isEmpty()) {
        return {};
    }
    const QString prefix = localDevice()->deviceName + u'/';
    if (!path.startsWith(prefix)) {
        return {};
    }
    const QString local = m_schedule->phonePath + u'/' + path.mid(prefix.size());
    return QFileInfo::exists(local) ? local : QString();
}

// Directories have no entry of their own in the list, so an exact match means a file. open() and
// toggle() rely on this to tell the two apart.
bool FileBrowserViewModel::isFile(const QString &path) const {
    return std::any_of(m_entries.begin(), m_entries.end(), [&](const RemoteFileEntry &e) { return e.path == path; });
}

QVariantList FileBrowserViewModel::items() const {
    QVariantList rows;
    for (const BrowserItem &item : currentItems(m_entries, m_segments)) {
        QStringList subtitle;
        if (item.size) {
            subtitle.append(filesync::sizeText(*item.size));
        }
        if (item.mtimeMs) {
            subtitle.append(dateLabel(*item.mtimeMs));
        }
        const QString kind = item.isDir ? QStringLiteral("dir") : fileKind(item.name);
        // Asking thumbnail() just for images keeps the disk check in localCopy() away from all
        // other rows.
        const QVariantMap thumb = kind == QStringLiteral("image")
                                      ? thumbnail(item.path)
                                      : QVariantMap{{QStringLiteral("thumb"), QString()},
                                                    {QStringLiteral("thumbState"), QStringLiteral("idle")}};
        rows.append(QVariantMap{{QStringLiteral("name"), item.name},
                                {QStringLiteral("path"), item.path},
                                {QStringLiteral("dir"), item.isDir},
                                {QStringLiteral("subtitle"), subtitle.join(QStringLiteral(" · "))},
                                {QStringLiteral("kind"), kind},
                                {QStringLiteral("selected"), m_selected.contains(item.path)},
                                {QStringLiteral("thumb"), thumb.value(QStringLiteral("thumb"))},
                                {QStringLiteral("thumbState"), thumb.value(QStringLiteral("thumbState"))}});
    }
    return rows;
}

// The order of the checks ranks the sources: the device's own file first, then the cached
// download, then the state of the fetch. A path still waiting in m_thumbQueue reports "idle",
// since "loading" begins when its fetch starts.
QVariantMap FileBrowserViewModel::thumbnail(const QString &path) const {
    QString thumb;
    QString state = QStringLiteral("idle");
    if (const QString local = localCopy(path); !local.isEmpty()) {
        thumb = QUrl::fromLocalFile(local).toString();
    } else if (m_thumbFiles.contains(path)) {
        thumb = QUrl::fromLocalFile(m_thumbFiles.value(path)).toString();
    } else if (m_thumbLoading.contains(path)) {
        state = QStringLiteral("loading");
    } else if (m_thumbFailed.contains(path)) {
        state = QStringLiteral("failed");
    } else if (m_thumbSkipped.contains(path)) {
        state = QStringLiteral("skipped");
    }
    if (!thumb.isEmpty()) {
        state = QStringLiteral("ready");
    }
    return QVariantMap{{QStringLiteral("thumb"), thumb}, {QStringLiteral("thumbState"), state}};
}

void FileBrowserViewModel::requestThumbnail(const QString &path) {
    // Each path is in at most one stage, so a row may ask repeatedly at no cost. Failed and
    // skipped paths are turned away too, which keeps scrolling back and forth from repeating a
    // fetch that did not work.
    if (!m_host || !m_schedule || fileKind(path) != QStringLiteral("image") || m_thumbFiles.contains(path) ||
        m_thumbLoading.contains(path) || m_thumbFailed.contains(path) || m_thumbSkipped.contains(path) ||
        m_thumbQueue.contains(path) || !localCopy(path).isEmpty()) {
        return;
    }
    // A picture larger than this is not pulled through the tunnel into memory for a 44-pixel icon.
    if (m_sizes.value(path, 0) > maxThumbnailBytes) {
        m_thumbSkipped.insert(path);
        emit thumbnailChanged(path);
        return;
    }
    m_thumbQueue.append(path);
    startQueuedThumbnails();
}

// Withdraws just a request that is still waiting. A fetch already started runs on, and its picture
// is cached for when the row returns.
void FileBrowserViewModel::releaseThumbnail(const QString &path) { m_thumbQueue.removeAll(path); }

// Starts requests in the order they were asked for. With five requests and a limit of three, three
// start and two wait; each finished fetch calls this again to fill its slot. The loop ends even if
// fetchThumbnail() declines a path, because takeFirst() has already removed it.
void FileBrowserViewModel::startQueuedThumbnails() {
    while (m_thumbLoading.size() < maxThumbnailFetches && !m_thumbQueue.isEmpty()) {
        fetchThumbnail(m_thumbQueue.takeFirst());
    }
}

void FileBrowserViewModel::reload() { runDetached(load(), lcFileSync(), "file browser load"); }

QCoro::Task<> FileBrowserViewModel::load() {
    QPointer self(this);
    const auto holder = notifier();
    if (!holder || !m_schedule) {
        co_return;
    }
    // Copied, since m_schedule may be replaced while the coroutine is suspended.
    const SyncSchedule target = *m_schedule;
    // Numbers the loads so that the latest wins. If load 1 is still waiting when load 2 starts,
    // load 1 finds m_generation at 2 when it resumes and leaves the loading flag, error and
    // entries to load 2.
    const quint64 generation = ++m_generation;
    m_loading = true;
    m_error.clear();
    m_selected.clear();
    emit changed();
    std::optional<QString> failure;
    QList<RemoteFileEntry> entries;
    // Starts from the current mode, so a load that fails before detectMode() answers leaves the
    // mode as it was.
    QString mode = m_mode;
    // The schedule's source is this machine: it stands in until the device record has loaded.
    const QString localId = localDevice() ? localDevice()->id : target.sourceDeviceId;
    try {
        // The steps depend on each other: the mode is detected for this host, and the tree is
        // fetched with both. An unreachable host is thrown as an error so that it ends in the same
        // handler as a failed call.
        std::optional<SyncHostInfo> host = co_await holder->getHostInfo(target.hostDeviceId);
        if (!host) {
            throw std::runtime_error("Could not reach host device");
        }
        mode = co_await holder->detectMode(*host, localId);
        entries = co_await holder->fetchFileTree(target.folderId, *host, mode);
        if (self) {
            m_host = host;
        }
    } catch (...) {
        failure = filesync::errorMessage(std::current_exception());
    }
    // self must be tested first, because reading m_generation needs a living object.
    if (!self || generation != m_generation) {
        co_return;
    }
    m_loading = false;
    m_mode = mode;
    // On failure the entries of the previous load stay, with the error set beside them.
    if (failure) {
        m_error = *failure;
    } else {
        m_entries = entries;
        // Rebuilt with each tree so that requestThumbnail() can look up a size without searching
        // the whole list.
        m_sizes.clear();
        m_sizes.reserve(entries.size());
        for (const RemoteFileEntry &entry : std::as_const(m_entries)) {
            m_sizes.insert(entry.path, entry.size);
        }
    }
    emit changed();
}

void FileBrowserViewModel::fetchThumbnail(const QString &path) {
    // Checked again although requestThumbnail() did so, because the path may have waited in the
    // queue and a local copy may have appeared since.
    if (!m_host || !m_schedule || m_thumbFiles.contains(path) || m_thumbLoading.contains(path) ||
        !localCopy(path).isEmpty()) {
        return;
    }
    const auto holder = notifier();
    if (!holder) {
        return;
    }
    // The path takes its slot before the coroutine starts; startQueuedThumbnails() counts this
    // set, and its loop would otherwise start too many.
    m_thumbLoading.insert(path);
    m_thumbFailed.remove(path);
    emit thumbnailChanged(path);
    QPointer self(this);
    // The lambda captures nothing and takes all it needs as parameters by value. Those are kept in
    // the coroutine frame, whereas captures would die with the temporary lambda at the end of this
    // statement.
    runDetached(
        [](std::shared_ptr<FileSyncNotifier> h, SyncSchedule s, SyncHostInfo host, QString mode, QString p,
           QPointer<FileBrowserViewModel> vm) -> QCoro::Task<> {
            const std::optional<QByteArray> bytes =
                co_await h->fetchFileBytes(s.folderId, host, mode, p, maxThumbnailBytes);
            if (!vm) {
                co_return;
            }
            // Frees the slot before startQueuedThumbnails() is called below, whether or not bytes
            // came back.
            vm->m_thumbLoading.remove(p);
            bool stored = false;
            if (bytes && vm->m_thumbDir.isValid()) {
                // Cached under a name of our own: the agent's path never names a local file.
                const QString file = vm->m_thumbDir.filePath(QStringLiteral("thumb-%1").arg(vm->m_thumbFiles.size()));
                // The number in the name is the count of cached files, which grows on success
                // alone. Nothing suspends between naming and inserting, so parallel fetches cannot
                // pick the same name; after a failed write the next picture reuses it. The file is
                // closed at the end of this block, before listeners hear of it.
                QFile out(file);
                if (out.open(QIODevice::WriteOnly) && out.write(*bytes) == bytes->size()) {
                    vm->m_thumbFiles.insert(p, file);
                    stored = true;
                }
            }
            if (!stored) {
                vm->m_thumbFailed.insert(p);
            }
            // Only this row changes: the list is not rebuilt for a thumbnail.
            emit vm->thumbnailChanged(p);
            vm->startQueuedThumbnails();
        }(holder, *m_schedule, *m_host, m_mode, path, self),
        lcFileSync(), "thumbnail");
}

void FileBrowserViewModel::open(const QString &path) {
    if (isFile(path)) {
        toggle(path);
        return;
    }
    // Splitting drops empty parts, so "Phone/DCIM/" gives "Phone", "DCIM". The selection is
    // cleared because it belongs to the directory being left.
    m_segments = path.split(u'/', Qt::SkipEmptyParts);
    m_selected.clear();
    emit changed();
}

void FileBrowserViewModel::toggle(const QString &path) {
    if (!isFile(path)) {
        return;
    }
    // removeOne() reports whether the path was there, so one call both tests and deselects; a new
    // path goes to the end, which keeps the order of selection.
    if (!m_selected.removeOne(path)) {
        m_selected.append(path);
    }
    emit changed();
}

void FileBrowserViewModel::goTo(int depth) {
    // The depth is the number of segments to keep: in Phone/DCIM/Camera, 1 leads to Phone and 0 to
    // the root. Depth 3 is the current directory and is ignored, which also keeps its selection.
    if (depth < 0 || depth >= m_segments.size()) {
        return;
    }
    m_segments = m_segments.mid(0, depth);
    m_selected.clear();
    emit changed();
}

void FileBrowserViewModel::downloadSelected() { runDetached(download(), lcFileSync(), "file download"); }

QCoro::Task<> FileBrowserViewModel::download() {
    QPointer self(this);
    const auto holder = notifier();
    // m_downloading keeps a second tap from starting the same downloads in parallel.
    if (!holder || !m_host || !m_schedule || m_selected.isEmpty() || m_downloading) {
        co_return;
    }
    m_downloading = true;
    emit changed();
    QString directory = m_downloadDirectory;
    if (directory.isEmpty()) {
        directory = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    }
    if (directory.isEmpty()) {
        directory = QStringLiteral(".");
    }
    // From here the loop works on local copies, so changing the selection does not affect a
    // running download. It does not touch the object either: if the screen is closed, the
    // remaining files are still fetched and just the notice is dropped.
    const QStringList paths = m_selected;
    const SyncSchedule target = *m_schedule;
    const SyncHostInfo host = *m_host;
    const QString mode = m_mode;
    int succeeded = 0;
    int failed = 0;
    QStringList renamed;
    for (const QString &path : paths) {
        const std::optional<QString> name = downloadName(path);
        // A refused name or a failed download counts as failed and the loop goes on with the next
        // file.
        if (!name) {
            qCWarning(lcFileSync) << "refused to download a file without a usable name:" << path;
            ++failed;
            continue;
        }
        try {
            const QString saved = co_await holder->downloadFileTo(target.folderId, host, mode, path, directory + u'/' + *name);
            ++succeeded;
            // The saved name can differ from the requested one, so it is read from the returned
            // path and reported to the user.
            if (const QString savedName = QFileInfo(saved).fileName(); savedName != *name) {
                renamed.append(savedName);
            }
        } catch (const std::exception &e) {
            qCInfo(lcFileSync) << "download failed:" << e.what();
            ++failed;
        }
    }
    if (!self) {
        co_return;
    }
    m_downloading = false;
    m_selected.clear();
    emit changed();
    notifyTinted(downloadResult(succeeded, failed, renamed), failed == 0 ? successTint : warningTint);
}

// For 2 succeeded, 1 failed and one file saved as "a-1.jpg" the text is "Downloaded 2, failed 1
// (saved as a-1.jpg)".
QString FileBrowserViewModel::downloadResult(int succeeded, int failed, const QStringList &renamed) {
    QString text = failed == 0 ? QStringLiteral("Downloaded %1 file(s) to Documents").arg(succeeded)
                               : QStringLiteral("Downloaded %1, failed %2").arg(succeeded).arg(failed);
    if (!renamed.isEmpty()) {
        // A file of that name was already there and is kept: say where the copy went.
        text += QStringLiteral(" (saved as ") + renamed.join(QStringLiteral(", ")) + u')';
    }
    return text;
}

} // namespace tarnvale
