#pragma once

#include "features/filesync/services/sync_delta.h"
#include "features/filesync/services/sync_runtime_state.h"

#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace tarnvale::filesync {

struct LocalScan {
    QList<LocalFileEntry> files;
    QHash<QString, qint64> directoryMtimes; // full path → mtime in ms, for the next incremental scan
    // Why the source folder itself could not be listed (then nothing was scanned).
    std::optional<QString> rootError;
};

// Lists the source folder depth first without following links below it (the folder itself may be
// a link: the user picked it). An incremental scan skips a
// directory (below the root) whose time is what the last scan saw; in an unchanged root it skips
// files not modified after `lastSuccessfulScanMs`; a changed directory lists every file. Errors
// skip the file or the rest of the directory; what was gathered is returned.
LocalScan enumerateLocalFiles(const QString &root, bool fullScan, std::optional<qint64> lastSuccessfulScanMs,
                              const QHash<QString, qint64> &loadedDirectoryMtimes);

// What a scanned file was when it was scanned, as an upload records it.
SentFile sentFileOf(const LocalFileEntry &file);
// The file as it is on disk now; none when it is gone or no longer a regular file.
std::optional<SentFile> currentFileOf(const QString &path);

// Deletes scanned files older than the cut-off that this machine sent and that are still
// exactly what it sent (checked on disk just before each deletion), while the fresh tree lists
// the key with that size and time. Anything else stays. `stop`, asked before each deletion, ends
// the clearing early. Returns the keys of the deleted files.
QStringList autoClear(const QList<LocalFileEntry> &files, const QHash<QString, RemoteFileEntry> &freshTree,
                      const QHash<QString, SentFile> &sent, const QString &phonePath, const QString &deviceName,
                      const QDateTime &cutOff, const std::function<bool()> &stop = {});

} // namespace tarnvale::filesync
