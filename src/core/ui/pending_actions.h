#pragma once

#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <exception>
#include <functional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace tarnvale {

// The actions of a screen whose request runs now, each under a key ("accept:<id>"). A control
// whose action runs is disabled (screens bind to keys()), and a second press while it runs
// sends nothing, so a double click never sends a request twice.
class PendingActions {
public:
    explicit PendingActions(std::function<void()> changed) : m_changed(std::move(changed)) {}

    [[nodiscard]] bool running(const QString &key) const { return m_keys.contains(key); }
    [[nodiscard]] const QStringList &keys() const { return m_keys; }

    // Starts the task `start()` makes under `key` unless an action of that key runs already
    // (false then, and nothing starts: tasks run as soon as they are made). The key is freed when
    // the task ends, if `owner` (which holds this) still lives; a failure is logged under
    // `category` as "<what> failed: ...".
    template <typename Start>
    bool run(QObject *owner, const QString &key, Start start, const QLoggingCategory &category, const char *what) {
        if (running(key)) {
            return false;
        }
        m_keys.append(key);
        m_changed();
        watch(QPointer<QObject>(owner), key, start(), category, what);
        return true;
    }

private:
    template <typename T>
    QCoro::Task<> watch(QPointer<QObject> alive, QString key, QCoro::Task<T> task, const QLoggingCategory &log,
                        const char *label) {
        try {
            co_await std::move(task);
        } catch (const std::exception &e) {
            if (log.isWarningEnabled()) {
                QMessageLogger().warning(log) << label << "failed:" << e.what();
            }
        }
        if (alive) {
            m_keys.removeOne(key);
            m_changed();
        }
    }

    std::function<void()> m_changed;
    QStringList m_keys;
};

} // namespace tarnvale
