#pragma once

#include <QObject>

class QSocketNotifier;

namespace tarnvale {

// SIGTERM, SIGINT and SIGHUP (a logout, `kill`, Ctrl+C) become a Qt signal on the event loop,
// so that a program quits through its own steps (the app like its Quit does) and the tunnel goes down first. A
// second one while that runs ends the process at once.
class QuitSignals : public QObject {
    Q_OBJECT
public:
    explicit QuitSignals(QObject *parent = nullptr);
    ~QuitSignals() override;

signals:
    void quitRequested();

private:
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace tarnvale
