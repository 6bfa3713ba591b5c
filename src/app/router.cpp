/*
 * Keeps the app's navigation as stacks of paths: one for the signed-out pages and one for each
 * tab's branch. Requested paths are stripped of query and trailing slash, passed through the auth
 * redirect and matched against the route table, which tells the screen, the branch and the
 * ancestors. The auth notifier's state changes run the redirect again on the current location.
 * Changes to the stacks are announced by changed(), and stack() turns one of them into the page
 * list with the QML sources and properties.
 */
#include "app/router.h"

#include "features/auth/providers/auth_notifier.h"

#include <QRegularExpression>
#include <QVariantMap>

namespace tarnvale {

namespace {

// One row of the route table. A branch of -1 marks a page outside the tabs; other values index
// m_branches and tabTitles(). A pattern may hold one ":id", as RouteMatch keeps a single id. The
// parent must itself be a pattern in the table, or the ancestors are missing from the chain.
struct RouteSpec {
    const char *pattern;
    const char *screen;
    int branch;
    const char *parent; // for nested routes: the parent's location
};

const RouteSpec routes[] = {
    {"/auth/login", "LoginScreen", -1, nullptr},
    {"/auth/register", "RegisterScreen", -1, nullptr},
    {"/auth/policy", "PolicyScreen", -1, nullptr},
    {"/", "HomeScreen", 0, nullptr},
    {"/devices", "DevicesScreen", 1, nullptr},
    {"/devices/:id", "DeviceDetailScreen", 1, "/devices"},
    {"/devices/:id/firewall", "FirewallScreen", 1, "/devices/:id"},
    {"/groups", "GroupsScreen", 2, nullptr},
    {"/groups/:id", "GroupDetailScreen", 2, "/groups"},
    {"/shared", "SharedScreen", 3, nullptr},
    {"/profile", "ProfileScreen", 4, nullptr},
    {"/profile/billing", "BillingScreen", 4, "/profile"},
    {"/profile/filesync", "FileSyncScreen", 4, "/profile"},
    {"/profile/filesync/schedule", "ScheduleScreen", 4, "/profile/filesync"},
    {"/profile/filesync/host", "SetupHostScreen", 4, "/profile/filesync"},
    {"/profile/filesync/browse/:id", "FileBrowserScreen", 4, "/profile/filesync"},
    {"/profile/dns", "DnsEntriesScreen", 4, "/profile"},
};

// Screens that exist so far; the others show an empty page titled like their tab.
QString sourceOf(const QString &screen) {
    static const QHash<QString, QString> sources = {
        {QStringLiteral("LoginScreen"), QStringLiteral("features/auth/screens/LoginScreen.qml")},
        {QStringLiteral("RegisterScreen"), QStringLiteral("features/auth/screens/RegisterScreen.qml")},
        {QStringLiteral("PolicyScreen"), QStringLiteral("features/auth/screens/PolicyScreen.qml")},
        {QStringLiteral("HomeScreen"), QStringLiteral("features/vpn/screens/HomeScreen.qml")},
        {QStringLiteral("DevicesScreen"), QStringLiteral("features/devices/screens/DevicesScreen.qml")},
        {QStringLiteral("DeviceDetailScreen"), QStringLiteral("features/devices/screens/DeviceDetailScreen.qml")},
        {QStringLiteral("GroupsScreen"), QStringLiteral("features/groups/screens/GroupsScreen.qml")},
        {QStringLiteral("GroupDetailScreen"), QStringLiteral("features/groups/screens/GroupDetailScreen.qml")},
        {QStringLiteral("ProfileScreen"), QStringLiteral("features/profile/screens/ProfileScreen.qml")},
        {QStringLiteral("BillingScreen"), QStringLiteral("features/billing/screens/BillingScreen.qml")},
        {QStringLiteral("DnsEntriesScreen"), QStringLiteral("features/dns/screens/DnsEntriesScreen.qml")},
        {QStringLiteral("FirewallScreen"), QStringLiteral("features/firewall/screens/FirewallScreen.qml")},
        {QStringLiteral("SharedScreen"), QStringLiteral("features/shared_nodes/screens/SharedScreen.qml")},
        {QStringLiteral("FileSyncScreen"), QStringLiteral("features/filesync/screens/FileSyncScreen.qml")},
        {QStringLiteral("ScheduleScreen"), QStringLiteral("features/filesync/screens/ScheduleScreen.qml")},
        {QStringLiteral("SetupHostScreen"), QStringLiteral("features/filesync/screens/SetupHostScreen.qml")},
        {QStringLiteral("FileBrowserScreen"), QStringLiteral("features/filesync/screens/FileBrowserScreen.qml")},
    };
    // stack() recognises the fallback by this file name and then gives the page a title, so the
    // two must change together.
    const QString file = sources.value(screen, QStringLiteral("widgets/common/PlaceholderScreen.qml"));
    return QStringLiteral("qrc:/qt/qml/Tarnvale/") + file;
}

// The query or fragment goes first, because the slash to remove may stand before it:
// "/devices/7/?a=1" becomes "/devices/7/" and then "/devices/7". An empty path becomes "/", and
// "/" itself is kept.
QString stripQueryAndSlash(QString path) {
    const qsizetype cut = path.indexOf(QRegularExpression(QStringLiteral("[?#]")));
    if (cut >= 0) {
        path.truncate(cut);
    }
    while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    return path.isEmpty() ? QStringLiteral("/") : path;
}

} // namespace

// The branches are filled first, because setAuth() may call refresh(), which reads the current
// location. The final apply() sets the first page: home while the auth state is loading or signed
// in, the login page otherwise, also with a null auth.
Router::Router(AuthNotifier *auth, QObject *parent) : QObject(parent) {
    resetBranches();
    setAuth(auth);
    apply(QStringLiteral("/"), false);
}

void Router::setAuth(AuthNotifier *auth) {
    if (m_auth == auth) {
        return;
    }
    if (m_auth) {
        // The old notifier must no longer trigger refresh(), as redirects are decided by the new
        // one's state alone.
        disconnect(m_auth, nullptr, this, nullptr);
    }
    m_auth = auth;
    // The auth state is the router's refresh signal: the redirect runs again on every change.
    if (m_auth) {
        connect(m_auth, &AuthNotifier::stateChanged, this, &Router::refresh);
        refresh();
    }
}

QStringList Router::tabTitles() {
    return {QStringLiteral("Home"), QStringLiteral("Devices"), QStringLiteral("Groups"), QStringLiteral("Shared"),
            QStringLiteral("Profile")};
}

// Compares segment by segment, so only patterns with the same number of segments can match; "/"
// has none. For "/devices/7/firewall" the id is "7", the parent pattern becomes "/devices/7", and
// that one's parent is "/devices". The chain is then "/devices", "/devices/7",
// "/devices/7/firewall", root first. Unknown paths give nullopt.
std::optional<RouteMatch> Router::match(const QString &rawPath) {
    const QString path = stripQueryAndSlash(rawPath);
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const RouteSpec &spec : routes) {
        const QStringList pattern = QString::fromLatin1(spec.pattern).split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (pattern.size() != parts.size()) {
            continue;
        }
        RouteMatch match{QString::fromLatin1(spec.screen), spec.branch, QString(), {}};
        bool ok = true;
        for (qsizetype i = 0; i < parts.size() && ok; ++i) {
            if (pattern[i] == QStringLiteral(":id")) {
                match.id = parts[i];
            } else {
                ok = pattern[i] == parts[i];
            }
        }
        if (!ok) {
            continue;
        }
        // Every ancestor, so Back and the tab's first location lead up to the branch's root.
        if (spec.parent) {
            if (const auto parent = Router::match(QString::fromLatin1(spec.parent).replace(QStringLiteral(":id"), match.id))) {
                match.chain = parent->chain;
            }
        }
        match.chain << path;
        return match;
    }
    return std::nullopt;
}

// Gives the place to go instead, or nullopt to stay. While the state is loading, no location is
// changed, so a stored session does not flash the login page. Every other state except
// authenticated counts as signed out, the error state included.
std::optional<QString> Router::redirectFor(const AuthState &state, const QString &location) {
    if (std::holds_alternative<AuthStateLoading>(state)) {
        return std::nullopt;
    }
    const bool signedIn = std::holds_alternative<AuthStateAuthenticated>(state);
    const bool onAuthPage = location.startsWith(QStringLiteral("/auth"));
    if (!signedIn && !onAuthPage) {
        return QStringLiteral("/auth/login");
    }
    if (signedIn && onAuthPage) {
        return QStringLiteral("/");
    }
    return std::nullopt;
}

QString Router::location() const {
    const QStringList &stack = m_inShell ? m_branches[std::size_t(m_branch)] : m_authStack;
    return stack.isEmpty() ? QStringLiteral("/") : stack.last();
}

QString Router::redirected(QString target) const {
    const AuthState state = m_auth ? m_auth->state() : AuthState(AuthStateUnauthenticated{});
    // The rule is applied to its own result until it has no objection. Signed out, "/devices"
    // leads to "/auth/login", which is allowed, so one step is enough; the bound keeps a rule that
    // goes in circles from hanging the app.
    for (int i = 0; i < maxRedirects; ++i) {
        const auto next = redirectFor(state, target);
        if (!next || *next == target) {
            break;
        }
        target = *next;
    }
    return target;
}

// Gives each branch a stack with just its root. The removals elsewhere stop at one entry, so a
// branch is never empty and last() and first() may be called on it.
void Router::resetBranches() {
    static const char *roots[branchCount] = {"/", "/devices", "/groups", "/shared", "/profile"};
    for (int i = 0; i < branchCount; ++i) {
        m_branches[std::size_t(i)] = QStringList{QString::fromLatin1(roots[i])};
    }
}

void Router::apply(const QString &requested, bool pushing) {
    QString target = redirected(stripQueryAndSlash(requested));
    auto route = match(target);
    if (!route) {
        target = redirected(QStringLiteral("/")); // unknown paths lead home
        route = match(target);
    }
    // The route is set here: the fallback ends at "/" or "/auth/login", and both are in the table.
    // Removing either from it would break this.
    if (route->branch < 0) {
        if (pushing && !m_inShell) {
            m_authStack.append(target);
        } else {
            m_authStack = {target};
        }
        if (m_inShell) {
            resetBranches(); // leaving the shell drops its stacks
        }
        m_inShell = false;
    } else {
        QStringList &stack = m_branches[std::size_t(route->branch)];
        // Only a push within the visible tab adds to the stack and keeps the way the user came. A
        // go(), or a push into another tab, rebuilds that tab's stack from the ancestors: from
        // "/devices", pushing "/groups/3" gives "/groups", "/groups/3", so Back leads to the group
        // list.
        if (pushing && m_inShell && route->branch == m_branch) {
            stack.append(target);
        } else {
            stack = route->chain;
        }
        m_branch = route->branch;
        m_inShell = true;
        m_authStack.clear();
    }
    emit changed();
}

void Router::go(const QString &path) { apply(path, false); }

void Router::push(const QString &path) { apply(path, true); }

void Router::pop() {
    QStringList &stack = m_inShell ? m_branches[std::size_t(m_branch)] : m_authStack;
    if (stack.size() > 1) {
        stack.removeLast();
        emit changed();
    }
}

// Tells whether the path is on top of its own tab's stack, even if another tab is visible.
// Signed-out pages and unknown paths are never current.
bool Router::isCurrent(const QString &path) const {
    const QString page = stripQueryAndSlash(path);
    const auto route = match(page);
    if (!m_inShell || !route || route->branch < 0) {
        return false;
    }
    return m_branches[std::size_t(route->branch)].last() == page;
}

// Removes a page only while it is on top of its tab, so a late call from a page that is already
// gone or covered does not take away another one. The visible tab stays as it is.
void Router::leave(const QString &path) {
    if (!isCurrent(path)) {
        return;
    }
    QStringList &stack = m_branches[std::size_t(match(stripQueryAndSlash(path))->branch)];
    if (stack.size() > 1) {
        stack.removeLast();
        emit changed();
    }
}

// Like leave(), this acts on the page's own tab, visible or not, and ignores a page no longer on
// top. The target must belong to the same branch and is added without its ancestors, since the
// stack below it is already there.
void Router::pushFrom(const QString &page, const QString &path) {
    if (!isCurrent(page)) {
        return;
    }
    const int branch = match(stripQueryAndSlash(page))->branch;
    const QString target = stripQueryAndSlash(path);
    const auto route = match(target);
    if (!route || route->branch != branch) {
        return;
    }
    m_branches[std::size_t(branch)].append(target);
    emit changed();
}

void Router::selectTab(int index) {
    if (index < 0 || index >= branchCount) {
        return;
    }
    // Selecting the visible tab again returns it to its root; selecting another shows its stack as
    // it was left.
    if (index == m_branch && m_inShell) {
        QStringList &stack = m_branches[std::size_t(index)];
        if (stack.size() > 1) {
            stack = QStringList{stack.first()};
        }
    } else {
        m_branch = index;
    }
    // Set before location() is read, which would otherwise look at the signed-out stack instead of
    // the chosen tab. If the redirect then objects, apply() finds the shell active and resets the
    // branches on its way to the login page.
    m_inShell = true;
    // Switching tabs is a navigation like any other: the rule applies.
    const QString target = redirected(location());
    if (target != location()) {
        apply(target, false);
        return;
    }
    emit changed();
}

// Navigates only when the redirect disagrees with the current location, so an auth change that
// keeps the user signed in leaves the stacks alone and emits nothing.
void Router::refresh() {
    const QString current = location();
    const QString target = redirected(current);
    if (target != current) {
        apply(target, false);
    }
}

QVariantList Router::stack(int branch) const {
    // A negative branch means the signed-out pages, and an index past the last tab is taken as the
    // last.
    const QStringList &paths = branch < 0 ? m_authStack : m_branches[std::size_t(std::min(branch, branchCount - 1))];
    QVariantList pages;
    for (const QString &path : paths) {
        const auto route = match(path);
        if (!route) {
            continue;
        }
        QVariantMap properties;
        if (!route->id.isEmpty()) {
            properties.insert(QStringLiteral("routeId"), route->id);
        }
        const QString source = sourceOf(route->screen);
        if (source.endsWith(QStringLiteral("PlaceholderScreen.qml"))) {
            properties.insert(QStringLiteral("title"), tabTitles().value(route->branch));
        }
        pages.append(QVariantMap{{QStringLiteral("path"), path},
                                 {QStringLiteral("screen"), route->screen},
                                 {QStringLiteral("source"), source},
                                 {QStringLiteral("properties"), properties}});
    }
    return pages;
}

} // namespace tarnvale
