#include "app/single_instance.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvale {

namespace {

const QByteArray raiseRequest = QByteArrayLiteral("raise\n");
const QByteArray raisedAnswer = QByteArrayLiteral("ok\n");
const QByteArray closingAnswer = QByteArrayLiteral("closing\n");
constexpr qint64 maxRequest = 64;

// A directory that only this user can enter.
bool privateDirectory(const QString &path) {
    struct stat info {};
    const QByteArray native = QFile::encodeName(path);
    return ::lstat(native.constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
           (info.st_mode & 0077) == 0;
}

} // namespace

SingleInstance::SingleInstance(QString directory, QObject *parent) : QObject(parent), m_directory(std::move(directory)) {}

SingleInstance::~SingleInstance() {
    if (m_server) {
        m_server->close();
    }
}

QString SingleInstance::defaultDirectory() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && privateDirectory(runtime)) {
        return runtime;
    }
    // Without a runtime directory, a folder of our own; one made by someone else is not used,
    // or they could answer in our place.
    const QString fallback = QDir::tempPath() + QStringLiteral("/tarnvale-") + QString::number(::getuid());
    const QByteArray native = QFile::encodeName(fallback);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        return {};
    }
    return privateDirectory(fallback) ? fallback : QString();
}

QString SingleInstance::socketPath() const {
    return m_directory + QStringLiteral("/tarnvale-") + QString::number(::getuid()) + QStringLiteral(".socket");
}

QString SingleInstance::lockPath() const {
    return m_directory + QStringLiteral("/tarnvale-") + QString::number(::getuid()) + QStringLiteral(".lock");
}

bool SingleInstance::listening() const { return m_server && m_server->isListening(); }

SingleInstance::Role SingleInstance::claim(int waitMs) {
    m_lock = std::make_unique<QLockFile>(lockPath());
    // The lock is held for the whole run: never call it stale for its age, only when its
    // process is gone.
    m_lock->setStaleLockTime(0);
    if (!m_lock->tryLock(waitMs)) {
        if (m_lock->error() == QLockFile::LockFailedError) {
            return Role::secondary;
        }
        // The directory cannot take a lock: run without the single-instance guard.
        qWarning("tarnvale: cannot take %s; a second start will not find this one", qPrintable(lockPath()));
        return Role::primary;
    }
    // We hold the lock, so a socket file left here belongs to a process that died.
    QLocalServer::removeServer(socketPath());
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(socketPath())) {
        qWarning("tarnvale: cannot listen on %s: %s", qPrintable(socketPath()), qPrintable(m_server->errorString()));
        return Role::primary;
    }
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    return Role::primary;
}

void SingleInstance::onNewConnection() {
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > maxRequest) {
                    socket->abort(); // not one of ours
                }
                return;
            }
            const QByteArray line = socket->readLine(maxRequest);
            if (line == raiseRequest) {
                // A quitting app shows no window: the later start must not leave on its word.
                const bool closing = m_closing && m_closing();
                socket->write(closing ? closingAnswer : raisedAnswer);
                socket->flush();
                if (!closing) {
                    emit activationRequested();
                }
            }
            socket->disconnectFromServer();
        });
    }
}

SingleInstance::Answer SingleInstance::handOver(int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(timeoutMs)) {
        return Answer::noAnswer;
    }
    socket.write(raiseRequest);
    if (!socket.waitForBytesWritten(timeoutMs)) {
        return Answer::noAnswer;
    }
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(timeoutMs)) {
            return Answer::noAnswer;
        }
    }
    const QByteArray answer = socket.readLine(maxRequest);
    if (answer == raisedAnswer) {
        return Answer::raised;
    }
    return answer == closingAnswer ? Answer::closing : Answer::noAnswer;
}

} // namespace tarnvale
