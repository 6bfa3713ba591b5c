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
    // After a request, a page navigates only while it is still the current page of its own tab
    // (the user may have moved on meanwhile), and never switches tabs:
    // leaves the screen at `path` if it is on top of its own tab's stack;
    virtual void leave(const QString &path) = 0;
    // puts `path` above the screen at `page` if that screen is on top of its own tab's stack.
    virtual void pushFrom(const QString &page, const QString &path) = 0;

    // The newest live scope, or null (unit tests without an app).
    static AppScope *current();

private:
    QPointer<state::Registry> m_registry;
    Notices *m_notices;
};

} // namespace tarnvale
