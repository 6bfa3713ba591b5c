#pragma once

#include "features/filesync/services/sync_delta.h"
#include "features/filesync/services/sync_runtime_state.h"

#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

#include <sys/stat.h>

namespace tarnvale::filesync {

struct LocalScan {
    QList<LocalFileEntry> files;
    // Full path → mtime in ms, for the next incremental scan: only directories listed whole.
    QHash<QString, qint64> directoryMtimes;
    // Why the source folder itself could not be listed (then nothing was scanned).
    std::optional<QString> rootError;
    // Below the source folder, "/"-separated, with bytes that are not UTF-8 shown as \xNN: items
    // that could not be listed or read, and names the agent cannot carry (a folder's name covers
    // everything in it).
    QStringList unreadable;
    QStringList unsendable;
};

// Lists the source folder depth first without following links below it (the folder itself may be
// a link: the user picked it). Every directory is visited. On an incremental scan a directory
// (below the root) whose time is what the last scan saw is only read for its entries' names and
// types, to reach its subdirectories: its files are not looked at. In an unchanged root, files
// not modified after `lastSuccessfulScanMs` are skipped; a changed directory lists every file.
// A directory is recorded only when it and each of its entries could be read.
LocalScan enumerateLocalFiles(const QString &root, bool fullScan, std::optional<qint64> lastSuccessfulScanMs,
                              const QHash<QString, qint64> &loadedDirectoryMtimes);

// Whether bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(const char *bytes, size_t length);
// A name for the user: UTF-8 as it is, any other byte as \xNN.
QString displayName(const QByteArray &bytes);
// The file as a scan would list it; none when it is gone or no longer a regular file.
std::optional<LocalFileEntry> scanFile(const QString &path);

// What a scanned file was when it was scanned, as an upload records it.
SentFile sentFileOf(const LocalFileEntry &file);
// The file as it is on disk now; none when it is gone or no longer a regular file.
std::optional<SentFile> currentFileOf(const QString &path);
// The same, from a status already taken.
SentFile sentFileOf(const struct stat &info);

// Deletes scanned files older than the cut-off that this machine sent and that are still
// exactly what it sent (checked on disk just before each deletion), while the fresh tree lists
// the key with that size and time. Anything else stays. `stop`, asked before each deletion, ends
// the clearing early. Returns the keys of the deleted files.
QStringList autoClear(const QList<LocalFileEntry> &files, const QHash<QString, RemoteFileEntry> &freshTree,
                      const QHash<QString, SentFile> &sent, const QString &phonePath, const QString &deviceName,
                      const QDateTime &cutOff, const std::function<bool()> &stop = {});

} // namespace tarnvale::filesync
