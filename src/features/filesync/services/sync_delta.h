#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include <qcoro/qcorotask.h>

#include "features/filesync/services/sync_runtime_state.h"

namespace tarnvale {

// One file the agent holds.
struct RemoteFileEntry {
    QString path; // inside the host folder, "/" separators
    qint64 mtimeMs = 0;
    qint64 size = 0;
    bool operator==(const RemoteFileEntry &) const = default;
};

// One scanned local file.
struct LocalFileEntry {
    QString file; // full local path
    qint64 size = 0;
    QDateTime modified;
    qint64 inode = 0;
    qint64 changedNs = 0; // status change time: moves with every write, rename or time change
    bool operator==(const LocalFileEntry &) const = default;
};

namespace filesync {

// The path below the source folder: the first occurrence of `phonePath` removed, backslashes
// made slashes, one leading slash dropped.
QString relativePathOf(const QString &file, const QString &phonePath);
// The host-side key: the relative path under the source device's own top folder, if named.
QString fileKey(const QString &relativePath, const QString &deviceName);

// The files to upload, in scan order: absent on the host, older there (whole milliseconds), or
// there with the same time and another size; or, when the host copy is still what this machine
// sent (`sent`, by key), no longer the file that was sent, whatever its time. Otherwise a newer
// host copy keeps the file out.
QList<LocalFileEntry> computeDelta(const QList<LocalFileEntry> &local, const QHash<QString, RemoteFileEntry> &remote,
                                   const QString &phonePath, const QString &deviceName,
                                   const QHash<QString, SentFile> &sent = {});

} // namespace filesync

// Runs `task` on every item with at most `limit` in flight; the results come back in item order.
template<typename Item, typename Result>
QCoro::Task<QList<Result>> runWithConcurrency(QList<Item> items, std::function<QCoro::Task<Result>(Item)> task,
                                              int limit = 4) {
    QList<Result> results;
    if (items.isEmpty()) {
        co_return results;
    }
    results.resize(items.size());
    auto next = std::make_shared<qsizetype>(0);
    const auto worker = [&items, &results, &task, next]() -> QCoro::Task<> {
        while (*next < items.size()) {
            const qsizetype index = (*next)++;
            results[index] = co_await task(items[index]);
        }
    };
    const qsizetype count = std::min<qsizetype>(items.size(), limit);
    std::vector<QCoro::Task<>> workers;
    for (qsizetype i = 0; i < count; ++i) {
        workers.push_back(worker());
    }
    for (auto &running : workers) {
        co_await std::move(running);
    }
    co_return results;
}

} // namespace tarnvale
