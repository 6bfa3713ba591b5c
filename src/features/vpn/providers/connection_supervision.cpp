/*
 * Keeps a wanted VPN connection alive and ends it when billing no longer allows it. A poll timer
 * asks the tunnel for its status; a healthy tick samples transfer and may re-check billing, while
 * a drop ends the session and schedules a reconnect. Network changes lead into the same drop and
 * reconnect paths. The connection is reached only through the callbacks in m_connection, and its
 * state is read again after waits because it may have changed meanwhile. Coroutines hold a
 * QPointer to this object and stop using it once it is gone.
 */
#include "features/vpn/providers/connection_supervision.h"

#include "core/api/api_exception.h"
#include "core/async/detached.h"
#include "core/logging/categories.h"
#include "features/billing/models/billing_status.h"
#include "features/billing/providers/billing_status_provider.h"

#include <algorithm>
#include <array>

namespace tarnvale {

namespace {

const QString droppedMessage = QStringLiteral("VPN tunnel dropped. Reconnecting…");
const QString reconnectGaveUp = QStringLiteral("VPN reconnect failed after 5 attempts. Check your network and try again.");

} // namespace

// Attempts 0 to 4 give 1, 2, 4, 8 and 15 seconds; the clamp keeps any other count inside the
// table.
std::chrono::milliseconds ConnectionSupervision::reconnectDelay(int attempts) {
    static constexpr std::array<int, 5> seconds{1, 2, 4, 8, 15};
    return std::chrono::seconds(seconds[static_cast<size_t>(std::clamp(attempts, 0, 4))]);
}

ConnectionSupervision::ConnectionSupervision(SupervisedConnection connection, std::shared_ptr<ApiClient> api,
                                             std::shared_ptr<VpnPlatformService> tunnel, std::shared_ptr<Clock> clock,
                                             QPointer<state::Registry> registry)
    : m_connection(std::move(connection)), m_api(std::move(api)), m_tunnel(std::move(tunnel)), m_clock(std::move(clock)),
      m_registry(std::move(registry)) {}

ConnectionSupervision::~ConnectionSupervision() {
    // Both timers' callbacks capture a plain this, so neither may outlive the object.
    stopPoller();
    m_reconnectTimer.reset();
}

void ConnectionSupervision::userConnects() {
    m_reconnectAttempts = 0;
    m_reconnectTimer.reset();
    m_awaitingUser = false;
}

void ConnectionSupervision::userDeclined() {
    // Set before the timer goes, and checked in scheduleReconnect and again after a reconnect
    // returns, so a prompt declined in the middle of an attempt also ends the series.
    m_awaitingUser = true;
    m_reconnectTimer.reset();
}

void ConnectionSupervision::stop() {
    m_reconnectAttempts = 0;
    m_reconnectTimer.reset();
    stopPoller();
    m_lastBillingCheckAt.reset();
}

QCoro::Task<> ConnectionSupervision::ensureBillingAllowsConnect() {
    QPointer self(this);
    // The local copy keeps the client alive across the wait even if this object is destroyed.
    auto api = m_api;
    const BillingStatus billing = BillingStatus::fromJson(co_await api->get(QStringLiteral("/billing")));
    if (!billing.allowsVpn()) {
        throw ApiException(402, billing.blockMessage());
    }
    // The registry is told only when the connect may go ahead; a refusal has already left through
    // the exception.
    if (self && m_registry) {
        m_registry->invalidate(billingStatusProvider);
    }
}

QCoro::Task<> ConnectionSupervision::enforceBillingWhileConnected(ConnectResponse session) {
    QPointer self(this);
    // Ticks come every 3 seconds but the check runs at most every 30: after one at 0 s, the tick
    // at 27 s returns here and one at 30 s passes. The monotonic clock keeps changes of the system
    // time out of this.
    if (m_lastBillingCheckAt && m_clock->monotonic() - *m_lastBillingCheckAt < billingRecheck) {
        co_return;
    }
    // Stamped before the request, so a tick that arrives during the wait does not send a second
    // one, and a failed check also waits out the full interval.
    m_lastBillingCheckAt = m_clock->monotonic();
    auto api = m_api;
    try {
        const BillingStatus billing = BillingStatus::fromJson(co_await api->get(QStringLiteral("/billing")));
        if (!self) {
            co_return;
        }
        if (m_registry) {
            m_registry->invalidate(billingStatusProvider);
        }
        // The status is read after the wait, since the user may have disconnected while the
        // request was under way.
        if (billing.allowsVpn() || m_connection.state().status != VpnConnectionStatus::connected) {
            co_return;
        }
        // Billing ends the session for good: no reconnect follows.
        m_reconnectTimer.reset();
        const bool current = co_await m_connection.endSessionForGood(session);
        // False means something else has taken over the connection, so its poller and its
        // displayed state must be left alone.
        if (!self || !current) {
            co_return;
        }
        stopPoller();
        m_connection.showDisconnected(billing.blockMessage());
    } catch (const std::exception &e) {
        // A billing request that fails is no proof that VPN use is blocked, so the session keeps
        // running.
        qCInfo(lcVpn) << "billing re-check failed, session left alone:" << e.what();
    }
}

bool ConnectionSupervision::tunnelAppearsStale() const {
    // Without transfer counters there is nothing to judge staleness by.
    return false;
}

void ConnectionSupervision::startPoller(ConnectResponse session) {
    stopPoller();
    // The session is captured by value, so each tick works on the one this poller was started for.
    m_pollTimer = m_clock->periodic(pollPeriod, [this, session] {
        runDetached(pollTick(session), lcVpnPoller(), "poll tick");
    });
}

void ConnectionSupervision::stopPoller() { m_pollTimer.reset(); }

QCoro::Task<> ConnectionSupervision::pollTick(ConnectResponse session) {
    QPointer self(this);
    auto tunnel = m_tunnel;
    try {
        const VpnStatus status = co_await tunnel->getStatus();
        if (!self) {
            co_return;
        }
        const bool connected = m_connection.state().status == VpnConnectionStatus::connected;
        qCInfo(lcVpnPoller).noquote() << "[Tarnvale] poller: status=" + vpnStatusText(status) +
                                             " isConnected=" + (connected ? QStringLiteral("true") : QStringLiteral("false")) +
                                             " sessionId=" + session.sessionId + " transport=" + session.activeTransport;
        // Ticks act only while the state says connected; during a connect or a disconnect the
        // tunnel's status is logged and nothing more.
        if (status == VpnStatus::connected && connected) {
            co_await m_connection.sampleTransfer();
            if (!self) {
                co_return;
            }
            if (tunnelAppearsStale()) {
                co_await handleUnexpectedDisconnect(session);
                co_return;
            }
            co_await enforceBillingWhileConnected(session);
        } else if (status == VpnStatus::disconnected && connected) {
            co_await handleUnexpectedDisconnect(session);
        }
    } catch (const std::exception &e) {
        qCInfo(lcVpnPoller) << "poll tick failed:" << e.what();
    }
}

QCoro::Task<> ConnectionSupervision::handleUnexpectedDisconnect(ConnectResponse session) {
    QPointer self(this);
    // The poller and a network change can both notice the same drop; the flag lets only the first
    // one handle it.
    if (m_handlingUnexpectedDisconnect || !m_connection.wanted()) {
        co_return;
    }
    m_handlingUnexpectedDisconnect = true;
    // Stopped before the wait, so no new tick starts while the session is being torn down.
    stopPoller();
    const bool current = co_await m_connection.endDroppedSession(session);
    if (!self) {
        co_return;
    }
    // Cleared before the check on current, so that a superseded drop does not block the handling
    // of later ones.
    m_handlingUnexpectedDisconnect = false;
    if (!current) {
        co_return;
    }
    // Has to come before scheduling: scheduleReconnect refuses while the state is connected, and
    // attemptReconnect runs only from disconnected.
    m_connection.showDisconnected(droppedMessage);
    scheduleReconnect(true);
}

void ConnectionSupervision::scheduleReconnect(bool immediate) {
    // A reconnect that is already pending is kept as it is, so at most one timer runs at a time.
    if (!m_connection.wanted() || m_awaitingUser || m_connection.state().status == VpnConnectionStatus::connected ||
        m_reconnectAttempts >= maxReconnectAttempts || (m_reconnectTimer && m_reconnectTimer->isActive())) {
        return;
    }
    const Millis delay = immediate ? Millis(0) : reconnectDelay(m_reconnectAttempts);
    m_reconnectTimer = m_clock->singleShot(delay, [this] { runDetached(attemptReconnect(), lcVpn(), "reconnect"); });
}

QCoro::Task<> ConnectionSupervision::attemptReconnect() {
    QPointer self(this);
    // The timer has done its work; dropping it lets scheduleReconnect below set the next one.
    m_reconnectTimer.reset();
    if (!m_connection.wanted() || m_connection.state().status != VpnConnectionStatus::disconnected) {
        co_return;
    }
    // Counted before the attempt, so the next delay is taken from the new count. After a drop with
    // the count at 0, the first attempt is immediate and the following four wait 2, 4, 8 and 15
    // seconds; when the fifth fails, the error is shown.
    ++m_reconnectAttempts;
    co_await m_connection.reconnect();
    if (!self || !m_connection.wanted() || m_awaitingUser || m_connection.state().status == VpnConnectionStatus::connected) {
        co_return;
    }
    if (m_reconnectAttempts < maxReconnectAttempts) {
        scheduleReconnect();
    } else {
        m_connection.showError(reconnectGaveUp);
    }
}

void ConnectionSupervision::onConnectivityChanged(const QStringList &kinds) {
    // The stored value starts out unset, so the first event always gets through, even with an
    // empty list.
    if (m_lastConnectivity == kinds) {
        return;
    }
    m_lastConnectivity = kinds;
    runDetached(handleNetworkChange(), lcVpn(), "network change");
}

QCoro::Task<> ConnectionSupervision::handleNetworkChange() {
    QPointer self(this);
    const auto status = [this] { return m_connection.state().status; };
    // A connect or disconnect under way is left to finish by itself.
    if (!m_connection.wanted() || status() == VpnConnectionStatus::connecting || status() == VpnConnectionStatus::disconnecting) {
        co_return;
    }
    if (status() == VpnConnectionStatus::connected) {
        auto clock = m_clock;
        auto tunnel = m_tunnel;
        // The tunnel gets one second to settle before it is judged; the status is then checked
        // again because it may have changed in that time.
        co_await clock->sleep(networkSettle);
        if (!self || status() != VpnConnectionStatus::connected) {
            co_return;
        }
        try {
            // The order matters: self is tested after the wait and before m_connection is touched.
            if (co_await tunnel->getStatus() == VpnStatus::disconnected && self && m_connection.state().session) {
                co_await handleUnexpectedDisconnect(*m_connection.state().session);
            }
        } catch (const std::exception &e) {
            qCInfo(lcVpn) << "network change check failed:" << e.what();
        }
        co_return;
    }
    // Disconnected: a fresh series of attempts.
    m_reconnectAttempts = 0;
    scheduleReconnect(true);
}

} // namespace tarnvale
