#pragma once

#include "features/auth/providers/auth_state.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>

#include <array>
#include <optional>

namespace tarnvale {

class AuthNotifier;

// What a path leads to.
struct RouteMatch {
    QString screen;
    int branch = -1;      // the shell branch, or -1 for the sign-in pages outside the shell
    QString id;           // the :id path parameter, when the route has one
    QStringList chain;    // the locations a plain `go` stacks up, root first
};

// Navigation by paths: sign-in pages outside the shell, five shell branches with one stack
// each, and the redirect that keeps signed-out users on the sign-in pages.
class Router : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString location READ location NOTIFY changed)
    Q_PROPERTY(bool inShell READ inShell NOTIFY changed)
    Q_PROPERTY(int currentBranch READ currentBranch NOTIFY changed)
public:
    static constexpr int branchCount = 5;
    static constexpr int maxRedirects = 5;

    explicit Router(AuthNotifier *auth, QObject *parent = nullptr);

    // Follows a new auth holder (after its registry entry was rebuilt).
    void setAuth(AuthNotifier *auth);

    static std::optional<RouteMatch> match(const QString &path);
    // Where the rule sends a navigation to `location`, or none to let it through.
    static std::optional<QString> redirectFor(const AuthState &state, const QString &location);
    // The tab titles, in branch order.
    static QStringList tabTitles();

    [[nodiscard]] QString location() const;
    [[nodiscard]] bool inShell() const { return m_inShell; }
    [[nodiscard]] int currentBranch() const { return m_branch; }

    // Replaces the navigation with `path` (and the chain of its parents).
    Q_INVOKABLE void go(const QString &path);
    // Puts `path` on top of the current stack when it belongs there; otherwise like go.
    Q_INVOKABLE void push(const QString &path);
    Q_INVOKABLE void pop();
    // Whether `path` is the current page of its own tab (the top of that tab's stack), shown
    // or not.
    [[nodiscard]] bool isCurrent(const QString &path) const;
    // Pops the page at `path` when it is the current page of its own tab; never another page,
    // never another tab's.
    void leave(const QString &path);
    // Puts `path` on top of the page at `page` when that page is the current one of its own
    // tab and `path` belongs to the same tab; the selected tab stays as it is.
    void pushFrom(const QString &page, const QString &path);
    // Switches branches keeping their stacks; the selected tab again pops to its root.
    Q_INVOKABLE void selectTab(int index);
    // The pages of one stack (branch 0-4, or -1 for the sign-in pages): maps with "path",
    // "screen", "source" (the QML file) and "properties".
    Q_INVOKABLE QVariantList stack(int branch) const;

signals:
    void changed();

private:
    void refresh();
    QString redirected(QString target) const;
    void apply(const QString &target, bool pushing);
    void resetBranches();

    QPointer<AuthNotifier> m_auth;
    QStringList m_authStack;
    std::array<QStringList, branchCount> m_branches;
    int m_branch = 0;
    bool m_inShell = true;
};

} // namespace tarnvale
