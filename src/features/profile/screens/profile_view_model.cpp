/*
 * Presents the signed-in user's account details and the helper traffic log switch, and starts the
 * sign-out. attach links the auth and logging settings providers to the changed signal, after
 * which QML reads the properties again. The account getters keep no copy of the user: each asks
 * signedInUser at the time of the call and falls back to a fixed value when nobody is signed in.
 * The switch is read from and written to the logging settings notifier, so the stored setting
 * stays the one source of its value.
 */
#include "features/profile/screens/profile_view_model.h"

#include "core/async/detached.h"
#include "core/logging/categories.h"
#include "core/settings/logging_settings_provider.h"
#include "core/ui/app_scope.h"
#include "features/auth/providers/auth_notifier.h"

#include <QRegularExpression>

namespace tarnvale {

namespace {
// The user while signed in; the pointer lives as long as the auth state does.
const UserResponse *signedInUser(state::Registry *registry) {
    if (!registry) {
        return nullptr;
    }
    // get_if gives null for every auth state other than authenticated, which the getters take as
    // signed out. They copy what they need from the returned pointer and none of them stores it.
    const auto *authenticated = std::get_if<AuthStateAuthenticated>(&registry->read(authProvider)->state());
    return authenticated ? &authenticated->user : nullptr;
}
} // namespace

ProfileViewModel::ProfileViewModel(QObject *parent) : QObject(parent) {
    if (AppScope *scope = AppScope::current()) {
        attach(&scope->registry(), scope->notices());
    } else {
        qCWarning(lcProfile) << "profile screen created without an app scope";
    }
}

ProfileViewModel::ProfileViewModel(state::Registry &registry, Notices *notices, QObject *parent) : QObject(parent) {
    attach(&registry, notices);
}

ProfileViewModel::~ProfileViewModel() = default;

void ProfileViewModel::attach(state::Registry *registry, Notices *notices) {
    m_registry = registry;
    m_notices = notices;
    try {
        // Both links share one try block: if this one throws, the logging link is not made either,
        // yet the view model is still constructed.
        m_authLink = state::HolderLink::follow(*registry, authProvider, this, [this] { emit changed(); });
        m_loggingLink = state::HolderLink::follow(*registry, loggingSettingsProvider, this, [this] { emit changed(); });
    } catch (const std::exception &e) {
        qCWarning(lcProfile) << "profile state unavailable:" << e.what();
    }
}

bool ProfileViewModel::signedIn() const { return signedInUser(m_registry.data()) != nullptr; }

QString ProfileViewModel::initialsOf(const QString &displayName) {
    static const QRegularExpression spaces(QStringLiteral(" +"));
    // Runs of spaces count as one separator, and only the first two words are used: "night  owl
    // club" gives "NO", "night" gives "N", and a blank name gives "?".
    const QStringList words = displayName.trimmed().split(spaces, Qt::SkipEmptyParts);
    if (words.isEmpty()) {
        return QStringLiteral("?");
    }
    QString initials = words[0].left(1);
    if (words.size() >= 2) {
        initials += words[1].left(1);
    }
    return initials.toUpper();
}

QString ProfileViewModel::roleLabel(const std::optional<QString> &role) {
    // Comparing an empty optional with a text is simply false, so a missing role passes all three
    // tests and ends as "User", as does a role name not listed here.
    if (role == QStringLiteral("super_admin")) {
        return QStringLiteral("Super Admin");
    }
    if (role == QStringLiteral("support_admin")) {
        return QStringLiteral("Support Admin");
    }
    if (role == QStringLiteral("read_only_admin")) {
        return QStringLiteral("Read Only Admin");
    }
    return QStringLiteral("User");
}

QString ProfileViewModel::initials() const {
    const UserResponse *user = signedInUser(m_registry.data());
    // Signed out gives an empty text, which differs from the "?" that initialsOf returns for a
    // signed-in user with a blank name.
    return user ? initialsOf(user->displayName) : QString();
}

QString ProfileViewModel::displayName() const {
    const UserResponse *user = signedInUser(m_registry.data());
    return user ? user->displayName : QString();
}

QString ProfileViewModel::handle() const {
    const UserResponse *user = signedInUser(m_registry.data());
    // The order of the tests matters: the user pointer is checked before username is looked at,
    // and username before it is dereferenced. Without a username there is no lone "@".
    return user && user->username ? QStringLiteral("@") + *user->username : QString();
}

QString ProfileViewModel::email() const {
    const UserResponse *user = signedInUser(m_registry.data());
    // Unlike the handle, a missing address is shown as "-", and so is the signed-out case.
    return user && user->email ? *user->email : QStringLiteral("-");
}

QString ProfileViewModel::role() const {
    const UserResponse *user = signedInUser(m_registry.data());
    // A signed-out screen passes nullopt and so reads "User", the same as an account without a
    // role.
    return roleLabel(user ? user->role : std::nullopt);
}

QString ProfileViewModel::accountStatus() const {
    const UserResponse *user = signedInUser(m_registry.data());
    return user ? user->status : QString();
}

bool ProfileViewModel::helperTrafficLog() const {
    // Without a registry the switch reads as off, and the test comes first because read needs a
    // live registry.
    return m_registry && m_registry->read(loggingSettingsProvider)->state();
}

void ProfileViewModel::setHelperTrafficLog(bool enabled) {
    if (!m_registry) {
        return;
    }
    try {
        // After a successful save nothing is emitted here; the logging link made in attach passes
        // on the change of state.
        m_registry->read(loggingSettingsProvider)->setHelperTrafficLogEnabled(enabled);
    } catch (const std::exception &e) {
        qCWarning(lcProfile) << "helper traffic logging not saved:" << e.what();
        if (m_notices) {
            m_notices->show(QString::fromUtf8(e.what()), true);
        }
        emit changed(); // the switch goes back to the stored value
    }
}

void ProfileViewModel::signOut() {
    if (m_registry) {
        // The logout runs detached, so this returns before it is done, and the screen learns of
        // the new auth state through the auth link.
        runDetached(m_registry->read(authProvider)->logout(), lcAuth(), "sign-out");
    }
}

} // namespace tarnvale
