#pragma once

#include "core/api/api_client.h"
#include "dev_backend.h"

#include <QString>

#include <chrono>
#include <memory>

namespace tarnvale::testing {

// A certificate authority and server certificate made once per test process, for loopback and
// for this machine's address on the demo network (scripts/demo-network).
struct DevCertificates {
    static inline const char *const demoNetworkAddress = "10.77.0.3";
    QString dir;
    QString caPath;
    QString certPath;
    QString keyPath;
    static const DevCertificates &shared();
};

// The dev backend on a free port of `host` (loopback unless told), over TLS with the shared
// test CA. Idle connections are dropped after `keepAlive`: stopping the backend waits for each
// one, so tests keep it short; a benchmark wants a real backend's longer hold.
class BackendFixture {
public:
    explicit BackendFixture(const std::string &host = "127.0.0.1", std::chrono::seconds keepAlive = std::chrono::seconds(1));
    ~BackendFixture();

    devbackend::DevBackend &backend() { return *m_backend; }
    // Options that reach this backend and trust its CA.
    [[nodiscard]] ApiClientOptions options() const;
    // The body of the last request to `path` ("" when none came): the app talks to the backend
    // in the background too, so the last request overall may be another one.
    [[nodiscard]] std::string lastBody(const std::string &path) const;
    // Registers an account directly in the backend's store.
    devbackend::User seedAccount(const std::string &email = "demo@tarnvale.test",
                                 const std::string &password = "correct horse battery",
                                 const std::string &displayName = "Demo User", const std::string &username = "");

private:
    std::unique_ptr<devbackend::DevBackend> m_backend;
};

} // namespace tarnvale::testing
