/*
 * Supplies the tutorial's fixed pages, and reads and writes the flag stored under seenKey that
 * decides whether they are shown. Once markSeen() has stored true, shouldShow() answers false.
 */
#include "features/auth/screens/onboarding_tutorial.h"

#include "core/storage/secure_storage.h"

namespace tarnvale {

const QList<TutorialPage> &OnboardingTutorial::pages() {
    // Built on the first call and shared from then on, so the returned reference stays valid. The
    // view model's index range relies on at least one page.
    static const QList<TutorialPage> all = {
        {QStringLiteral("vpn_lock"), QStringLiteral("Connect Through Trusted Nodes"),
         QStringLiteral("Choose one of your approved devices or a shared node to create a secure VPN tunnel.")},
        {QStringLiteral("public"), QStringLiteral("Pick Exit Traffic Behavior"),
         QStringLiteral("Use an exit node for internet traffic, or keep traffic local when you only need "
                        "device-to-device access.")},
        {QStringLiteral("router"), QStringLiteral("Use Gateway Mode Carefully"),
         QStringLiteral("LAN Gateway Mode lets other devices route through this VPN. Enable it only on networks you "
                        "control or have permission to manage.")},
        {QStringLiteral("receipt_long"), QStringLiteral("Trial, Billing, And Limits"),
         QStringLiteral("The starter trial includes a monthly data limit. VPN connections stop when the plan is "
                        "inactive or the limit is reached.")},
    };
    return all;
}

QCoro::Task<bool> OnboardingTutorial::shouldShow(std::shared_ptr<SecureStorage> storage) {
    // A missing flag and a stored false both differ from true, so both show the tutorial. The
    // storage pointer must not be null.
    co_return storage->prefs()->getBool(seenKey) != std::optional<bool>(true);
}

QCoro::Task<> OnboardingTutorial::markSeen(std::shared_ptr<SecureStorage> storage) {
    storage->prefs()->setBool(seenKey, true);
    co_return;
}

} // namespace tarnvale
