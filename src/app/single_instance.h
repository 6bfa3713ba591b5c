#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;
class QLockFile;

namespace tarnvale {

// One app per user session. The first start holds a lock file and listens on a local socket in
// the user's runtime directory; a later start finds the lock taken, asks the first one to show
// its window and exits.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role {
        primary,   // this process runs the app (and answers later starts when it could listen)
        secondary, // another process runs it
    };

    // `directory` holds the lock and the socket; both names carry the user id.
    explicit SingleInstance(QString directory, QObject *parent = nullptr);
    ~SingleInstance() override;

    // $XDG_RUNTIME_DIR when it is a directory of this user's, else a private folder in the
    // temporary directory (created 0700, refused when someone else owns it). Empty when
    // neither can be had.
    static QString defaultDirectory();

    // Takes the lock or finds it held. A stale lock or socket of a process that died is cleared.
    Role claim();
    // For a secondary: asks the primary to show its window and waits for its answer (at most
    // `timeoutMs`). False when it did not answer.
    bool handOver(int timeoutMs = 5000);

    [[nodiscard]] QString socketPath() const;
    [[nodiscard]] QString lockPath() const;
    [[nodiscard]] bool listening() const;

signals:
    // A later start asked for the window.
    void activationRequested();

private:
    void onNewConnection();

    QString m_directory;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer *m_server = nullptr;
};

} // namespace tarnvale
