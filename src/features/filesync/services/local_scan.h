#pragma once

#include "features/filesync/services/sync_delta.h"

#include <QHash>
#include <QList>
#include <QString>

#include <optional>

namespace tarnvale::filesync {

struct LocalScan {
    QList<LocalFileEntry> files;
    QHash<QString, qint64> directoryMtimes; // full path → mtime in ms, for the next incremental scan
};

// Lists the source folder depth first without following links. An incremental scan skips a
// directory (below the root) whose time is what the last scan saw, and files not modified since
// the last successful run. Errors skip the file or the rest of the directory; what was gathered
// is returned.
LocalScan enumerateLocalFiles(const QString &root, bool fullScan, std::optional<qint64> lastSuccessfulScanMs,
                              const QHash<QString, qint64> &loadedDirectoryMtimes);

// Deletes scanned files older than the cut-off that the host really holds: the fresh tree lists
// the key with the same size and a time not older than the local one. Returns how many went.
int autoClear(const QList<LocalFileEntry> &files, const QHash<QString, RemoteFileEntry> &freshTree,
              const QString &phonePath, const QString &deviceName, const QDateTime &cutOff);

} // namespace tarnvale::filesync
