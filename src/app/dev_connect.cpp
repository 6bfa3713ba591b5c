/*
 * Signs in, registers this machine if needed and connects to a named device, using the same
 * notifiers that the rest of the app reads from the registry. run() is one coroutine that goes
 * through these steps in order and gives up with a log line at the first that fails. It is started
 * detached, so this object may be destroyed while it waits; after a wait it checks for that before
 * going on.
 */
#include "app/dev_connect.h"

#include "core/async/detached.h"
#include "core/logging/categories.h"
#include "features/auth/providers/auth_notifier.h"
#include "features/devices/providers/devices_notifier.h"
#include "features/vpn/providers/connection_notifier.h"
#include "features/vpn/providers/nodes_notifier.h"

#include <QFile>
#include <QPointer>
#include <QSysInfo>

#include <algorithm>

#include <qcoro/qcorosignal.h>

namespace tarnvale {

std::optional<DevConnect::Account> DevConnect::readAccount(const QString &path, QString &error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    // Two short lines; anything much longer is not such a file.
    const QByteArray text = file.read(4096);
    const QList<QByteArray> lines = text.split('\n');
    Account account;
    if (lines.size() >= 2) {
        account.email = QString::fromUtf8(lines[0]).trimmed();
        // Unlike the email, the password is not trimmed, since spaces may belong to it. Only the
        // carriage return of a CRLF file is dropped: "pw \r" becomes "pw ".
        account.password = QString::fromUtf8(lines[1]);
        if (account.password.endsWith(QLatin1Char('\r'))) {
            account.password.chop(1);
        }
    }
    const auto hasControl = [](const QString &text) {
        return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
    };
    if (account.email.isEmpty() || account.password.isEmpty() || hasControl(account.email) ||
        hasControl(account.password)) {
        error = QStringLiteral("%1 does not hold an email on its first line and a password on its second").arg(path);
        return std::nullopt;
    }
    return account;
}

DevConnect::DevConnect(state::Registry &registry, std::optional<Account> account, QString deviceName, QObject *parent)
    : QObject(parent), m_registry(registry), m_account(std::move(account)), m_deviceName(std::move(deviceName)) {}

void DevConnect::start() {
    runDetached(run(), lcVpn(), "developer connect");
}

QCoro::Task<> DevConnect::run() {
    // Turns null when this object is destroyed. It must be tested after a co_await and before the
    // next use of a member.
    QPointer self(this);
    const std::shared_ptr<AuthNotifier> auth = m_registry.read(authProvider);
    if (m_account) {
        // Supersedes the start-up check (a stored session of another backend is no use here).
        const Account account = *m_account;
        co_await auth->login(account.email, account.password);
        if (!self) {
            co_return;
        }
        if (!auth->isAuthenticated()) {
            const auto *failed = std::get_if<AuthStateError>(&auth->state());
            qCWarning(lcVpn) << "developer connect: sign-in failed:" << (failed ? failed->message : QString());
            co_return;
        }
    }
    // A loop, because stateChanged also reports states other than signed in. Without an account
    // file this waits for as long as it takes the user to sign in.
    while (!auth->isAuthenticated()) {
        co_await qCoro(auth.get(), &AuthNotifier::stateChanged);
        if (!self) {
            co_return;
        }
    }
    // Without a device name the job ends at the sign-in.
    if (m_deviceName.isEmpty()) {
        co_return;
    }

    const std::shared_ptr<DevicesNotifier> devices = m_registry.read(devicesProvider);
    co_await devices->fetchDevices();
    if (!self) {
        co_return;
    }
    const QList<Device> *listed = devices->loadedDevices();
    if (!listed) {
        qCWarning(lcVpn) << "developer connect: the devices could not be listed";
        co_return;
    }
    // A copy, because listed points to the notifier's own list and the fetches and waits below may
    // change that list.
    const QList<Device> known = *listed;
    std::optional<QString> localId = co_await devices->resolveAndPersistLocalDevice(known);
    if (!self) {
        co_return;
    }
    if (!localId) {
        const std::optional<Device> registered =
            co_await devices->registerDevice(QSysInfo::machineHostName(), QSysInfo::prettyProductName());
        if (!self) {
            co_return;
        }
        if (!registered) {
            qCWarning(lcVpn) << "developer connect: this machine could not be registered";
            co_return;
        }
        localId = registered->id;
        co_await devices->fetchDevices(); // the window lists this machine at once
        if (!self) {
            co_return;
        }
    }
    // The search uses the list from before any registration, which is enough because this machine
    // is never the target. Its own id is skipped even when the name matches, and when several
    // other devices share the name, the last one listed is taken.
    std::optional<QString> targetId;
    for (const Device &device : known) {
        if (device.deviceName == m_deviceName && device.id != *localId) {
            targetId = device.id;
        }
    }
    if (!targetId) {
        qCWarning(lcVpn) << "developer connect: the account has no device named" << m_deviceName;
        co_return;
    }
    qCInfo(lcVpn) << "developer connect: connecting to" << m_deviceName << "in exit mode";
    const QString routeMode = m_registry.read(nodeRouteModeProvider)->routeModeForNode(*targetId);
    const std::shared_ptr<ConnectionNotifier> connection = m_registry.read(connectionProvider);
    co_await connection->connect(QStringLiteral("exit"), routeMode, *localId, *targetId, QStringLiteral("device"));
}

} // namespace tarnvale
