#pragma once

#include "core/state/registry.h"
#include "core/ui/notices.h"

#include <QObject>
#include <QPointer>
#include <QString>

namespace tarnvale {

// What features reach of the running app: its registry scope, its notices and navigation by
// path. The app root provides the one live scope; view models created from QML find it here.
class AppScope : public QObject {
    Q_OBJECT
public:
    explicit AppScope(state::Registry &registry, QObject *parent = nullptr);
    ~AppScope() override;

    [[nodiscard]] state::Registry &registry() const { return *m_registry; }
    [[nodiscard]] Notices *notices() const { return m_notices; }

    // Replaces the navigation with `path`.
    virtual void go(const QString &path) = 0;
    // Puts `path` on top of the current stack.
    virtual void push(const QString &path) = 0;
    // Leaves the screen on top of the current stack.
    virtual void pop() = 0;
    // Leaves the screen at `path` if it is on top of its stack, whichever tab shows now (a page
    // that closes itself after a request must not close another tab's page).
    virtual void leave(const QString &path) = 0;

    // The newest live scope, or null (unit tests without an app).
    static AppScope *current();

private:
    QPointer<state::Registry> m_registry;
    Notices *m_notices;
};

} // namespace tarnvale
