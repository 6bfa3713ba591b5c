#pragma once

#include "core/state/holder_link.h"
#include "core/state/registry.h"
#include "core/ui/notices.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace tarnvale {

// "Profile": who is signed in, the account's role and status, the logging switch and sign-out.
class ProfileViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
    Q_PROPERTY(QString initials READ initials NOTIFY changed)
    Q_PROPERTY(QString displayName READ displayName NOTIFY changed)
    Q_PROPERTY(QString handle READ handle NOTIFY changed)
    Q_PROPERTY(QString email READ email NOTIFY changed)
    Q_PROPERTY(QString role READ role NOTIFY changed)
    Q_PROPERTY(QString accountStatus READ accountStatus NOTIFY changed)
    Q_PROPERTY(bool helperTrafficLog READ helperTrafficLog NOTIFY changed)
public:
    explicit ProfileViewModel(QObject *parent = nullptr);
    ProfileViewModel(state::Registry &registry, Notices *notices, QObject *parent = nullptr);
    ~ProfileViewModel() override;

    [[nodiscard]] bool signedIn() const;
    [[nodiscard]] QString initials() const;
    [[nodiscard]] QString displayName() const;
    // "@name", or "" without a user name.
    [[nodiscard]] QString handle() const;
    // The email, or "-".
    [[nodiscard]] QString email() const;
    [[nodiscard]] QString role() const;
    [[nodiscard]] QString accountStatus() const;
    [[nodiscard]] bool helperTrafficLog() const;

    // First letters of the first two words of the trimmed name, upper-cased; "?" for a blank one.
    static QString initialsOf(const QString &displayName);
    // The label of a backend role; anything unknown (or none) is "User".
    static QString roleLabel(const std::optional<QString> &role);

    // Stores the switch at once; a store that cannot be written is reported and changes nothing.
    Q_INVOKABLE void setHelperTrafficLog(bool enabled);
    Q_INVOKABLE void signOut();

signals:
    void changed();

private:
    void attach(state::Registry *registry, Notices *notices);

    QPointer<state::Registry> m_registry;
    QPointer<Notices> m_notices;
    std::unique_ptr<state::HolderLink> m_authLink;
    std::unique_ptr<state::HolderLink> m_loggingLink;
};

} // namespace tarnvale
