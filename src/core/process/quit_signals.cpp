/*
 * Turns termination signals into a Qt signal: the handler writes one byte to a socket pair, and a
 * notifier on the other end wakes the event loop, which emits quitRequested. The descriptors and
 * the flag are file-wide because a signal handler gets no object to work with.
 */
#include "core/process/quit_signals.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnvale {

namespace {

int pipeEnds[2] = {-1, -1};
volatile std::sig_atomic_t received = 0;

// Only async-signal-safe calls here.
void onSignal(int) {
    if (received) {
        ::_exit(1); // asked twice: the user means it
    }
    received = 1;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(pipeEnds[1], &byte, 1);
}

} // namespace

QuitSignals::QuitSignals(QObject *parent) : QObject(parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pipeEnds) != 0) {
        qWarning("tarnvale: cannot watch for termination signals");
        return;
    }
    m_notifier = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        // The socket is non-blocking, so the loop ends once it is empty.
        while (::read(pipeEnds[0], &byte, 1) > 0) {
        }
        emit quitRequested();
    });
    // Installed last, so the handler finds the socket pair open.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
}

QuitSignals::~QuitSignals() {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ::signal(signal, SIG_DFL);
    }
}

} // namespace tarnvale
