/*
 * Checks that proxy answers are remembered per scheme, host and port, with a virtual clock to let
 * the period pass without waiting and a policy lambda that logs each question.
 */
#include "core/async/clock.h"
#include "core/net/remembered_proxies.h"

#include <QUrl>

#include <gtest/gtest.h>

using namespace tarnvale;

// The proxy policy is asked once per destination and period; the answer is what it said.
TEST(RememberedProxies, AsksOncePerDestinationAndPeriod) {
    auto clock = std::make_shared<VirtualClock>();
    QStringList asked;
    QNetworkProxy answer(QNetworkProxy::HttpProxy, QStringLiteral("proxy.example.net"), 3128);
    RememberedProxies proxies(clock, [&](const QNetworkProxyQuery &query) {
        asked << query.url().toString();
        return QList<QNetworkProxy>{answer};
    });
    const auto query = [&](const char *url) { return proxies.queryProxy(QNetworkProxyQuery(QUrl(QString::fromLatin1(url)))); };

    EXPECT_EQ(query("https://api.example.net/devices/1"), QList<QNetworkProxy>{answer});
    EXPECT_EQ(query("https://api.example.net/devices/1/heartbeat"), QList<QNetworkProxy>{answer});
    EXPECT_EQ(asked.size(), 1) << "one backend, one question";

    query("https://other.example.net/devices/1");
    query("https://api.example.net:8443/devices/1");
    query("http://api.example.net/devices/1");
    EXPECT_EQ(asked.size(), 4) << "host, port and scheme each get their own answer";

    // The policy captures answer by reference, so its next call returns the new setting. One
    // millisecond before the period ends the remembered HTTP proxy is still served; at exactly the
    // period the entry has expired and the fifth question is asked.
    answer = QNetworkProxy(QNetworkProxy::NoProxy);
    clock->advance(RememberedProxies::period - Millis(1));
    EXPECT_EQ(query("https://api.example.net/devices/1").first().type(), QNetworkProxy::HttpProxy);
    clock->advance(Millis(1));
    EXPECT_EQ(query("https://api.example.net/devices/1"), QList<QNetworkProxy>{answer}) << "a changed setting counts after the period";
    EXPECT_EQ(asked.size(), 5);
}
