/*
 * Checks the tutorial's paging, the stored flag that says it was closed, and the fixed texts of
 * the policy page. The tutorial's view model writes the flag through the fixture's storage;
 * NextVisit reads it back through a login view model in a second registry over the same file. What
 * a later start does is therefore proved from the file alone, with no object shared between the
 * two.
 */
#include "features/auth/screens/login_view_model.h"
#include "features/auth/screens/onboarding_tutorial.h"
#include "features/auth/screens/onboarding_view_model.h"
#include "features/auth/screens/policy_view_model.h"
#include "screen_fixture.h"


using namespace tarnvale;
using namespace tarnvale::testing;

namespace {

using Onboarding = ScreenFixture;

// Counts a signal's emissions.
struct Count {
    template<typename Sender, typename Signal>
    Count(Sender *sender, Signal signal) {
        // The connection captures this and lasts as long as the sender, so a Count must stay where
        // it was built, and the sender must not emit after the Count is gone.
        QObject::connect(sender, signal, [this] { ++value; });
    }
    int value = 0;
};

// A later start of the app: a new scope over the same key/value file.
struct NextVisit {
    // The secret store is new and empty, so whatever this visit remembers can only come from the
    // preferences file.
    explicit NextVisit(const QString &prefsPath)
        : prefs(std::make_shared<KeyValueStore>(prefsPath)),
          storage(std::make_shared<SecureStorage>(std::make_shared<InMemorySecretStore>(), [p = prefs] { return p; })) {
        registry.overrideValue(secureStorageProvider, storage);
    }
    bool tutorialRequested() {
        Notices notices;
        LoginViewModel login(registry, &notices);
        Count requested(&login, &LoginViewModel::onboardingRequested);
        login.checkOnboarding();
        QCoreApplication::processEvents(); // the flag is read without waiting on anything
        return requested.value == 1;
    }
    // Declared before storage, whose initializer copies this pointer; members are built in the
    // order of their declaration.
    std::shared_ptr<KeyValueStore> prefs;
    std::shared_ptr<SecureStorage> storage;
    state::Registry registry;
};

TEST_F(Onboarding, NextWalksThePagesAndGetStartedClosesForGood) {
    OnboardingViewModel vm(registry);
    Count finished(&vm, &OnboardingViewModel::finished);
    ASSERT_EQ(vm.count(), 4);
    EXPECT_EQ(vm.forwardText(), QStringLiteral("Next"));
    vm.forward();
    vm.forward();
    ASSERT_EQ(vm.currentIndex(), 2);
    EXPECT_EQ(vm.forwardText(), QStringLiteral("Next"));
    EXPECT_EQ(vm.forwardIcon(), QStringLiteral("arrow_forward"));

    vm.forward();
    EXPECT_EQ(vm.currentIndex(), 3);
    EXPECT_EQ(vm.forwardText(), QStringLiteral("Get Started"));
    EXPECT_EQ(vm.forwardIcon(), QStringLiteral("check"));
    EXPECT_EQ(finished.value, 0);
    // Reaching the last page stores nothing. It takes one more forward() to close the tutorial and
    // write the flag.
    EXPECT_TRUE(await(OnboardingTutorial::shouldShow(store.storage)));

    vm.forward();
    EXPECT_EQ(finished.value, 1);
    EXPECT_EQ(vm.currentIndex(), 3);
    EXPECT_FALSE(await(OnboardingTutorial::shouldShow(store.storage)));
    EXPECT_FALSE(NextVisit(store.prefs->path()).tutorialRequested());
}

TEST_F(Onboarding, SwipingSetsThePageWithinRange) {
    OnboardingViewModel vm(registry);
    vm.setCurrentIndex(3);
    EXPECT_EQ(vm.forwardText(), QStringLiteral("Get Started"));
    vm.setCurrentIndex(1);
    EXPECT_EQ(vm.forwardText(), QStringLiteral("Next"));
    // Four pages allow 0 to 3. A value outside is moved to the nearest end, not ignored: from page
    // 1, asking for 7 gives 3, then -1 gives 0.
    vm.setCurrentIndex(7);
    EXPECT_EQ(vm.currentIndex(), 3);
    vm.setCurrentIndex(-1);
    EXPECT_EQ(vm.currentIndex(), 0);
}

TEST_F(Onboarding, ShownUntilClosedBySkipOrGetStarted) {
    EXPECT_TRUE(NextVisit(store.prefs->path()).tutorialRequested());
    {
        // The app quits while the tutorial is open.
        OnboardingViewModel vm(registry);
        vm.forward();
    }
    EXPECT_TRUE(NextVisit(store.prefs->path()).tutorialRequested());

    OnboardingViewModel vm(registry);
    Count finished(&vm, &OnboardingViewModel::finished);
    vm.skip();
    waitUntil([&] { return finished.value > 0; });
    EXPECT_EQ(finished.value, 1);
    // This visit reads the file once finished has been emitted, so the flag has to be written
    // before the signal.
    EXPECT_FALSE(NextVisit(store.prefs->path()).tutorialRequested());
}

TEST_F(Onboarding, AnUnreadableStoreNeitherShowsTheTutorialNorTrapsTheUser) {
    // The opener throws whenever the storage asks for its key/value store, so reading the flag and
    // writing it both fail.
    auto broken = std::make_shared<SecureStorage>(
        std::make_shared<InMemorySecretStore>(),
        []() -> std::shared_ptr<KeyValueStore> { throw KeyValueStoreFormatError(QStringLiteral("prefs.ini")); });
    registry.overrideValue(secureStorageProvider, broken);

    LoginViewModel login(registry, &notices);
    Count requested(&login, &LoginViewModel::onboardingRequested);
    login.checkOnboarding();
    QCoreApplication::processEvents();
    // A flag that cannot be read counts as no request for the tutorial.
    EXPECT_EQ(requested.value, 0);

    OnboardingViewModel vm(registry);
    Count finished(&vm, &OnboardingViewModel::finished);
    vm.skip();
    waitUntil([&] { return finished.value > 0; });
    // finished comes even though the write failed; otherwise the user could not leave the
    // tutorial.
    EXPECT_EQ(finished.value, 1);
}

TEST(Policy, SectionsInOrderUnderTheAcceptedVersion) {
    // Registration sends this same version as policy_version, so the two have to change together.
    EXPECT_EQ(PolicyViewModel::versionLine(), QStringLiteral("Version 2026-04-27"));
    QStringList titles;
    for (const PolicySection &section : PolicyViewModel::sections()) {
        titles << section.title;
        EXPECT_FALSE(section.body.isEmpty()) << section.title.toStdString();
    }
    EXPECT_EQ(titles, (QStringList{"Acceptable Use", "Account Responsibility", "VPN Nodes And Gateway Mode",
                                   "Billing, Trials, And Data Limits", "Security And Abuse Protection",
                                   "Operational Logs", "Privacy And Disclosure", "Changes And Termination",
                                   "No Guarantee"}));
}

} // namespace
