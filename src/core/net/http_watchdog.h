#pragma once

#include "core/async/clock.h"

#include <QNetworkReply>

#include <memory>
#include <optional>

namespace tarnvale {

// The phases an HTTP exchange can time out in.
enum class HttpPhase { Connect, Send, Receive };

struct HttpTimeLimits {
    Millis connect{15000};
    Millis send{15000};
    Millis receive{15000};
};

// Watches one exchange and aborts it when a phase takes too long, remembering which phase it
// was: connect until TLS is up (or the first bytes go out on plain HTTP), send until the body is
// out, then receive, re-armed whenever data arrives.
class HttpWatchdog {
public:
    HttpWatchdog(Clock &clock, HttpTimeLimits limits, QNetworkReply *reply, bool hasBody);
    ~HttpWatchdog();
    HttpWatchdog(const HttpWatchdog &) = delete;
    HttpWatchdog &operator=(const HttpWatchdog &) = delete;

    // The phase that ran out of time, if one did; stops watching.
    std::optional<HttpPhase> finish();

private:
    void arm(HttpPhase next);

    Clock *m_clock;
    HttpTimeLimits m_limits;
    QNetworkReply *m_reply;
    std::unique_ptr<Timer> m_timer;
    HttpPhase m_phase = HttpPhase::Connect;
    std::optional<HttpPhase> m_expired;
    // A new connection was started for this request. Without one the request went out on a
    // kept-alive connection, where no TLS handshake (and, for a GET, no requestSent) is seen.
    bool m_connecting = false;
    bool m_hasBody = false;
};

} // namespace tarnvale
