#pragma once

#include <QObject>
#include <QString>

#include <functional>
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

    enum class Answer {
        raised,   // the primary shows its window
        closing,  // the primary is quitting: it will not show anything, and goes soon
        noAnswer, // nothing or something else answered
    };

    // Takes the lock or finds it held, waiting up to `waitMs` for it. A stale lock or socket of
    // a process that died is cleared.
    Role claim(int waitMs = 0);
    // For a secondary: asks the primary to show its window and waits for its answer (at most
    // `timeoutMs`).
    Answer handOver(int timeoutMs = 5000);
    // For the primary: while `closing` says so, a later start is told so instead of "raised".
    void setClosingCheck(std::function<bool()> closing) { m_closing = std::move(closing); }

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
    std::function<bool()> m_closing;
};

} // namespace tarnvale
