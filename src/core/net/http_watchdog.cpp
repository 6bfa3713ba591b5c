/*
 * Times an HTTP exchange with a single timer that the reply's own signals re-arm as it moves from
 * connecting to sending to receiving. When the timer fires, the current phase is recorded and the
 * reply aborted. The owner then learns the phase from finish(), which also ends the watching.
 */
#include "core/net/http_watchdog.h"

namespace tarnvale {

HttpWatchdog::HttpWatchdog(Clock &clock, HttpTimeLimits limits, QNetworkReply *reply, bool hasBody)
    : m_clock(&clock), m_limits(limits), m_reply(reply), m_hasBody(hasBody) {
    arm(HttpPhase::Connect);
    QObject::connect(reply, &QNetworkReply::socketStartedConnecting, reply, [this] {
        m_connecting = true;
        arm(HttpPhase::Connect);
    });
    QObject::connect(reply, &QNetworkReply::encrypted, reply,
                     [this] { arm(m_hasBody ? HttpPhase::Send : HttpPhase::Receive); });
    QObject::connect(reply, &QNetworkReply::requestSent, reply, [this] {
        if (!m_hasBody) {
            arm(HttpPhase::Receive);
        }
    });
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [this](qint64 sent, qint64 total) {
        // Late upload signals must not take the exchange back from Receive to Send.
        if (m_phase == HttpPhase::Receive || sent <= 0) {
            return;
        }
        // An unknown total is not positive, so the phase stays Send until response headers arrive.
        arm(total > 0 && sent >= total ? HttpPhase::Receive : HttpPhase::Send);
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [this] { arm(HttpPhase::Receive); });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [this](qint64 received, qint64) {
        if (received > 0) {
            arm(HttpPhase::Receive);
        }
    });
}

HttpWatchdog::~HttpWatchdog() { finish(); }

std::optional<HttpPhase> HttpWatchdog::finish() {
    m_timer.reset();
    if (m_reply) {
        // The lambdas capture this but live as long as the reply, so they must go before the
        // watchdog does.
        QObject::disconnect(m_reply, nullptr, m_reply, nullptr);
        m_reply = nullptr;
    }
    return m_expired;
}

void HttpWatchdog::arm(HttpPhase next) {
    m_phase = next;
    const Millis limit = next == HttpPhase::Connect ? m_limits.connect
                         : next == HttpPhase::Send  ? m_limits.send
                                                    : m_limits.receive;
    m_timer = m_clock->singleShot(limit, [this] {
        // Recorded before abort(), which finishes the reply. Still in Connect with no connection
        // started means a reused connection, so a request without a body counts as a Receive
        // timeout.
        m_expired = m_phase == HttpPhase::Connect && !m_connecting
                        ? (m_hasBody ? HttpPhase::Send : HttpPhase::Receive)
                        : m_phase;
        if (m_reply) {
            m_reply->abort();
        }
    });
}

} // namespace tarnvale
