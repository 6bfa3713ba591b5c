/*
 * Supplies the policy screen with its text: a fixed list of titled sections and a line naming the
 * policy version. sections() owns the list, and sectionMaps() turns it into maps that QML can read
 * by key. The version comes from RegisterRequest, so changing the text here does not change the
 * version, nor the other way round.
 */
#include "features/auth/screens/policy_view_model.h"

#include "features/auth/models/user_response.h"

#include <QVariantMap>

namespace tarnvale {

// Hands out a reference to one shared list, which callers can read but not change.
const QList<PolicySection> &PolicyViewModel::sections() {
    // Built once, on the first call, even if several threads make it together. sectionMaps() keeps
    // the order given here. The compiler joins neighbouring literals with nothing between them, so
    // a piece that continues on the next line needs its closing space: without it, "securing your
    // " and "connections" would run together as "yourconnections".
    static const QList<PolicySection> all = {
        {QStringLiteral("Acceptable Use"),
         QStringLiteral(
             "You may use the service for lawful purposes such as protecting your privacy, securing your "
             "connections, reaching your own machines remotely and everyday browsing. You may not use it to attack "
             "or disrupt other systems, scan networks without authorisation, spread malware, send spam, commit "
             "fraud, host or share illegal content, harass anyone, evade law enforcement or violate the rights of "
             "others.")},
        {QStringLiteral("Account Responsibility"),
         QStringLiteral(
             "You are responsible for all activity that comes from your account, your devices, the nodes you share, "
             "the relay access you use and the gateways you configure. Keep your credentials private, approve only "
             "devices you trust, and tell us promptly if you notice any access you did not authorise.")},
        {QStringLiteral("VPN Nodes And Gateway Mode"),
         QStringLiteral(
             "Exit nodes, relays, sharing and LAN Gateway Mode carry the traffic of other authorised devices through "
             "your device or your network. Turn these features on only with the permission of the network's owner "
             "and only where local law allows it.")},
        {QStringLiteral("Billing, Trials, And Data Limits"),
         QStringLiteral(
             "Starter access may include a free trial and a monthly data limit. Connections may be blocked or "
             "dropped when your subscription is inactive, a payment lapses, your plan's limit is reached or the "
             "monthly allowance is used up.")},
        {QStringLiteral("Security And Abuse Protection"),
         QStringLiteral(
             "To protect the service and its users we apply rate limits, device approval checks, session limits, "
             "firewall rules, IP bans and automated abuse controls. These may block suspicious traffic temporarily "
             "or permanently.")},
        {QStringLiteral("Operational Logs"),
         QStringLiteral(
             "We keep the operational records needed to run the service: account and device identifiers, session "
             "status, connection times, transfer totals, API security events, source addresses used for abuse "
             "prevention, billing state and diagnostics. We do not inspect the content of your encrypted "
             "traffic.")},
        {QStringLiteral("Privacy And Disclosure"),
         QStringLiteral(
             "This information is used to operate, secure and bill the service and to support you. It may be "
             "disclosed when the law requires it, to protect the service or its users, to process payments, or to "
             "handle abuse and security incidents.")},
        {QStringLiteral("Changes And Termination"),
         QStringLiteral(
             "This policy may change over time, and continuing to use the service means you accept the current "
             "version. Accounts or sessions may be limited, suspended or terminated for violations of this policy, "
             "abuse, non-payment or security risks.")},
        {QStringLiteral("No Guarantee"),
         QStringLiteral(
             "The service is provided as available. Speed, routing, availability, apparent location and access to "
             "outside services may vary. You decide whether the service is suitable for your use.")},
    };
    return all;
}

// Joins the label to the constant kept in RegisterRequest, so a new version is set there and shows
// here without an edit. The space closing the label separates the two.
QString PolicyViewModel::versionLine() { return QStringLiteral("Version ") + RegisterRequest::policyVersion; }

// Builds a new list on each call, so a caller may alter the result without touching the shared
// sections.
QVariantList PolicyViewModel::sectionMaps() const {
    QVariantList list;
    for (const PolicySection &section : sections()) {
        // Readers find the values by these keys. In QML a lookup under another name gives
        // undefined rather than an error, so a renamed key is easy to miss.
        list.append(QVariantMap{{QStringLiteral("title"), section.title}, {QStringLiteral("body"), section.body}});
    }
    return list;
}

} // namespace tarnvale
