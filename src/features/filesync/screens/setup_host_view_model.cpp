/*
 * Registers this machine as a sync host and manages its folders and sharing switch. Once the local
 * device is known, localDeviceChanged() starts one lookup of an existing registration, which fills
 * in the token just as registerWithPort() does after a new one. Folders and the sharing flag are
 * not kept here but read from the notifier's state on each call. Requests run as coroutines that
 * hold the notifier by shared_ptr and this object by QPointer, and a failed user action shows the
 * notifier's error or a fixed text.
 */
#include "features/filesync/screens/setup_host_view_model.h"

#include "core/async/detached.h"
#include "core/logging/categories.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <QRandomGenerator>
#include <QVariantMap>

namespace tarnvale {

SetupHostViewModel::SetupHostViewModel(QObject *parent) : FileSyncViewBase(parent) {}

SetupHostViewModel::SetupHostViewModel(state::Registry &registry, Notices *notices, QObject *parent)
    : FileSyncViewBase(registry, notices, parent) {}

QString SetupHostViewModel::defaultFolderPath() {
    const QString home = qEnvironmentVariable("HOME");
    return (qEnvironmentVariableIsSet("HOME") ? home : QStringLiteral("/home/user")) + QStringLiteral("/vpn-sync");
}

QString SetupHostViewModel::generateToken() {
    static const QString alphabet = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789");
    QString token;
    token.reserve(tokenLength);
    // QRandomGenerator::system() draws from the operating system's secure source; bounded()
    // keeps every character equally likely.
    for (int i = 0; i < tokenLength; ++i) {
        token += alphabet.at(QRandomGenerator::system()->bounded(int(alphabet.size())));
    }
    return token;
}

// Walks the parts from the end and returns the first that is not blank, so trailing separators do
// not matter: "C:\Data\Photos\" splits into "C:", "Data", "Photos" and "", and gives "Photos". A
// path of separators alone, such as "/", gives the fixed name.
QString SetupHostViewModel::folderNameFromPath(const QString &path) {
    QString normalized = path;
    normalized.replace(u'\\', u'/');
    const QStringList parts = normalized.split(u'/');
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (!it->trimmed().isEmpty()) {
            return *it;
        }
    }
    return QStringLiteral("Sync Folder");
}

QString SetupHostViewModel::agentCommand() const {
    return windows() ? QStringLiteral(".\\\\stowhost.exe --token <your-token> --port 8765")
                     : QStringLiteral("./stowhost --token <your-token> --port 8765");
}

QVariantList SetupHostViewModel::folders() const {
    QVariantList rows;
    if (const auto holder = notifier()) {
        for (const SyncFolder &folder : holder->state().hostFolders) {
            rows.append(QVariantMap{{QStringLiteral("id"), folder.id},
                                    {QStringLiteral("name"), folder.displayName},
                                    {QStringLiteral("path"), folder.path}});
        }
    }
    return rows;
}

bool SetupHostViewModel::shared() const {
    const auto holder = notifier();
    return holder && holder->state().hostIsShared;
}

void SetupHostViewModel::localDeviceChanged() {
    emit changed();
    // The existing registration is looked up once, when this machine's device is first known.
    if (!m_existingLoaded && localDevice()) {
        // The flag is set before the lookup starts, so a device change that arrives while the
        // lookup waits cannot start a second one.
        m_existingLoaded = true;
        runDetached(loadExistingState(), lcFileSync(), "sync host lookup");
    }
}

QCoro::Task<> SetupHostViewModel::loadExistingState() {
    QPointer self(this);
    const auto holder = notifier();
    if (!holder || !localDevice()) {
        co_return;
    }
    const QString deviceId = localDevice()->id;
    // QCoro tasks start when called, so both requests are under way together and the awaits
    // collect their results. Both are awaited before the host result is judged, so the folder load
    // completes even when no registration is found.
    auto hostTask = holder->getHostInfo(deviceId);
    auto foldersTask = holder->loadHostFolders(deviceId);
    const std::optional<SyncHostInfo> host = co_await hostTask;
    co_await foldersTask;
    if (!self || !host) {
        co_return;
    }
    // The flag goes into the notifier's state, which is where shared() reads it.
    holder->applyHostShared(host->isShared);
    m_registered = true;
    m_shownToken = host->agentToken;
    emit changed();
    emit portLoaded(QString::number(host->agentPort));
}

void SetupHostViewModel::registerHost(const QString &portText) {
    runDetached(registerWithPort(portText), lcFileSync(), "sync host registration");
}

QCoro::Task<bool> SetupHostViewModel::registerWithPort(QString portText) {
    QPointer self(this);
    const auto holder = notifier();
    if (!holder || !localDevice() || m_registering) {
        co_return false;
    }
    bool ok = false;
    // Text that is not a whole number, such as "" or "abc", falls back to defaultPort instead of
    // stopping the registration.
    int port = portText.trimmed().toInt(&ok);
    if (!ok) {
        port = defaultPort;
    }
    const QString deviceId = localDevice()->id;
    // The token is made here and sent with the registration. It is shown only after success, so a
    // failed attempt leaves the earlier token on screen.
    const QString token = generateToken();
    m_registering = true;
    emit changed();
    const bool registered = co_await holder->registerHost(deviceId, token, port);
    if (!self) {
        co_return registered;
    }
    m_registering = false;
    if (registered) {
        m_registered = true;
        m_shownToken = token;
        emit changed();
        // The registering flag is already cleared, so this reload does not hold up the controls.
        // No member is used after the await, so it needs no further test of self.
        co_await holder->loadHostFolders(deviceId);
        co_return true;
    }
    emit changed();
    notify(holder->state().error.value_or(QStringLiteral("Registration failed")), true);
    co_return false;
}

void SetupHostViewModel::copyToken() {
    if (m_shownToken.isEmpty()) {
        return;
    }
    if (QClipboard *clipboard = QGuiApplication::clipboard()) {
        clipboard->setText(m_shownToken);
    }
    notify(QStringLiteral("Token copied"));
}

void SetupHostViewModel::copyCommand() {
    if (QClipboard *clipboard = QGuiApplication::clipboard()) {
        clipboard->setText(agentCommand());
    }
    notify(QStringLiteral("Command copied"));
}

void SetupHostViewModel::addFolder(const QString &displayName, const QString &path) {
    // One fixed key allows a single add at a time, whereas deleteFolder() puts the id into its key
    // so that different folders can be removed side by side.
    m_pending.run(this, QStringLiteral("addFolder"), [&] { return addFolderNamed(displayName, path); }, lcFileSync(),
                "sync folder add");
}

QCoro::Task<bool> SetupHostViewModel::addFolderNamed(QString displayName, QString path) {
    QPointer self(this);
    const auto holder = notifier();
    if (!holder || !localDevice()) {
        co_return false;
    }
    const QString trimmedPath = path.trimmed();
    if (trimmedPath.isEmpty()) {
        notify(QStringLiteral("Choose a folder path first."), true);
        co_return false;
    }
    // A blank name falls back to the last part of the path: "/data/photos" is added as "photos".
    const QString name = displayName.trimmed().isEmpty() ? folderNameFromPath(trimmedPath) : displayName.trimmed();
    const std::optional<SyncFolder> folder = co_await holder->addFolder(localDevice()->id, name, trimmedPath);
    if (!self) {
        co_return folder.has_value();
    }
    if (folder) {
        emit folderAdded(trimmedPath);
        notify(QStringLiteral("Folder added"));
        co_return true;
    }
    notify(holder->state().error.value_or(QStringLiteral("Failed to add folder")), true);
    co_return false;
}

void SetupHostViewModel::deleteFolder(const QString &folderId) {
    const auto holder = notifier();
    if (!holder) {
        return;
    }
    QPointer self(this);
    m_pending.run(
        this, QStringLiteral("folder:") + folderId,
        [&] {
            // The lambda captures nothing and takes its state as parameters, because parameters
            // are copied into the coroutine frame. Captures would live in the temporary lambda
            // object and be gone when the coroutine resumes.
            return [](std::shared_ptr<FileSyncNotifier> h, QString id, QPointer<SetupHostViewModel> vm) -> QCoro::Task<> {
                if (!co_await h->deleteFolder(id) && vm) {
                    vm->notify(h->state().error.value_or(QStringLiteral("Failed to remove folder")), true);
                }
            }(holder, folderId, self);
        },
        lcFileSync(), "sync folder delete");
}

void SetupHostViewModel::setShared(bool shared) {
    const auto holder = notifier();
    if (!holder || !localDevice() || m_sharing) {
        return;
    }
    m_sharing = true;
    emit changed();
    QPointer self(this);
    runDetached(
        [](std::shared_ptr<FileSyncNotifier> h, QString deviceId, bool on, QPointer<SetupHostViewModel> vm) -> QCoro::Task<> {
            const std::optional<bool> result = co_await h->setHostShared(deviceId, on);
            if (!vm) {
                co_return;
            }
            vm->m_sharing = false;
            emit vm->changed();
            // No value means the request failed; the returned flag itself is not used here. The
            // changed signal above goes out in both cases, so the screen reads shared() again and
            // shows what the notifier holds.
            if (!result) {
                vm->notify(h->state().error.value_or(QStringLiteral("Failed to update sharing")), true);
            }
        }(holder, localDevice()->id, shared, self),
        lcFileSync(), "sync host sharing");
}

void SetupHostViewModel::pickerFailed(const QString &why) {
    notify(QStringLiteral("Could not open the folder picker: ") + why, true);
}

} // namespace tarnvale
