/*
 * Runs a one-connection TLS server on a loopback port, on a thread of its own. The constructor
 * binds and listens before it starts the thread, so a client can connect as soon as it returns.
 * The atomic `m_stop` ends the thread's wait loops.
 */
#include "support/stalling_tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace tarnvale::testing {

StallingTlsServer::StallingTlsServer(const std::string &certPath, const std::string &keyPath)
    : m_cert(certPath), m_key(keyPath) {
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(m_listener, 4) != 0) {
        throw std::runtime_error("stalling server: cannot listen");
    }
    // Port 0 was bound, so the kernel chose a free one; ask which.
    socklen_t len = sizeof addr;
    ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&addr), &len);
    m_port = ntohs(addr.sin_port);

    m_thread = std::thread([this] {
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx, m_cert.c_str());
        SSL_CTX_use_PrivateKey_file(ctx, m_key.c_str(), SSL_FILETYPE_PEM);
        // Polling in 50 ms slices lets the thread notice `m_stop` when no client ever comes.
        pollfd waiting{m_listener, POLLIN, 0};
        while (!m_stop && ::poll(&waiting, 1, 50) == 0) {
        }
        if (m_stop) {
            SSL_CTX_free(ctx);
            return;
        }
        const int client = ::accept(m_listener, nullptr, nullptr);
        const int small = 4096; // fill up quickly once we stop reading
        ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, client);
        if (SSL_accept(ssl) == 1) {
            m_handshakeDone = true;
        }
        // Nothing reads from here on, so the client's data fills the buffers and its sends stall.
        while (!m_stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        SSL_free(ssl);
        ::close(client);
        SSL_CTX_free(ctx);
    });
}

StallingTlsServer::~StallingTlsServer() {
    // The thread uses the listener, so it is stopped and joined before the socket is closed.
    m_stop = true;
    m_thread.join();
    ::close(m_listener);
}

} // namespace tarnvale::testing
