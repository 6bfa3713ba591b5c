#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace tarnvale::testing {

// Accepts one connection, completes the TLS handshake and then never reads or answers, so a
// large upload stalls.
class StallingTlsServer {
public:
    StallingTlsServer(const std::string &certPath, const std::string &keyPath);
    ~StallingTlsServer();
    [[nodiscard]] int port() const { return m_port; }
    [[nodiscard]] bool handshakeDone() const { return m_handshakeDone; }

private:
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_handshakeDone{false};
    std::thread m_thread;
    std::string m_cert;
    std::string m_key;
};

} // namespace tarnvale::testing
