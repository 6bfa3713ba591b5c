/*
 * Plays the life of a tunnel with nothing but a status variable and log lines: connect moves
 * m_status to connecting, sleeps on the injected clock and then sets connected, disconnect sets it
 * back, and getStatus reports it. The other calls answer at once and leave the status alone, so
 * waitForHandshake says true even before connect has run.
 */
#include "services/vpn/stub_vpn_service.h"

#include "core/logging/categories.h"

namespace tarnvale {

QString vpnStatusText(VpnStatus status) {
    switch (status) {
    case VpnStatus::disconnected:
        return QStringLiteral("VpnStatus.disconnected");
    case VpnStatus::connecting:
        return QStringLiteral("VpnStatus.connecting");
    case VpnStatus::connected:
        return QStringLiteral("VpnStatus.connected");
    }
    // A value outside the three enumerators ends here and gives a null QString.
    return {};
}

StubVpnService::StubVpnService(std::shared_ptr<Clock> clock) : m_clock(std::move(clock)) {}

QCoro::Task<> StubVpnService::initialize() {
    qCInfo(lcVpn).noquote() << "[StubVpnService] initialize()";
    co_return;
}

QCoro::Task<bool> StubVpnService::requestPermissionsIfNeeded() {
    qCInfo(lcVpn).noquote() << "[StubVpnService] requestPermissionsIfNeeded() → true";
    co_return true;
}

QCoro::Task<> StubVpnService::applyConfig(json::OrderedJson config) {
    qCInfo(lcVpn).noquote() << "[StubVpnService] applyConfig(" + QString::fromStdString(config.dump()) + ")";
    co_return;
}

QCoro::Task<> StubVpnService::connect() {
    // Held by the coroutine across the sleep, so the write to m_status afterwards stays valid if
    // the caller drops the service meanwhile. It requires that a shared_ptr already owns the
    // object.
    auto self = shared_from_this();
    auto clock = m_clock;
    qCInfo(lcVpn).noquote() << "[StubVpnService] connect() – simulating 1.5 s handshake";
    m_status = VpnStatus::connecting;
    co_await clock->sleep(simulatedConnect);
    m_status = VpnStatus::connected;
    qCInfo(lcVpn).noquote() << "[StubVpnService] connected";
}

QCoro::Task<bool> StubVpnService::waitForHandshake(std::chrono::milliseconds) {
    qCInfo(lcVpn).noquote() << "[StubVpnService] waitForHandshake() → true";
    co_return true;
}

QCoro::Task<VpnStatus> StubVpnService::getStatus() {
    qCInfo(lcVpn).noquote() << "[StubVpnService] getStatus() → " + vpnStatusText(m_status);
    co_return m_status;
}

QCoro::Task<std::optional<VpnTransferStats>> StubVpnService::getTransferStats() { co_return std::nullopt; }

QCoro::Task<> StubVpnService::disconnect() {
    qCInfo(lcVpn).noquote() << "[StubVpnService] disconnect()";
    m_status = VpnStatus::disconnected;
    co_return;
}

} // namespace tarnvale
