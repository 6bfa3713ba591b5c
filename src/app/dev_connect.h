#pragma once

#include "core/state/registry.h"

#include <QObject>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace tarnvale {

// A developer option for unattended demos and their tests: signs in with the account named in
// a file, registers this machine when no device of the account is it yet, and connects to one
// device in exit mode, all without clicking. Every step shows in the window as if clicked.
class DevConnect : public QObject {
    Q_OBJECT
public:
    struct Account {
        QString email;
        QString password;
    };
    // The account file: the email on its first line and the password on its second (a file, so
    // that the password stays off the command line). Nothing, with `error` set, when unusable.
    static std::optional<Account> readAccount(const QString &path, QString &error);

    DevConnect(state::Registry &registry, std::optional<Account> account, QString deviceName,
               QObject *parent = nullptr);

    // Runs once the app's own sign-in check has started; failures are logged.
    void start();

private:
    QCoro::Task<> run();

    state::Registry &m_registry;
    std::optional<Account> m_account;
    QString m_deviceName;
};

} // namespace tarnvale
