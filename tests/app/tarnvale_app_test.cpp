/*
 * Two first-frame callbacks must start a single sign-in check; the signed-in scope gives that
 * check a session to confirm with the backend.
 */
#include "app/tarnvale_app.h"
#include "support/auth_scope.h"

#include <gtest/gtest.h>

using namespace tarnvale;
using tarnvale::testing::AuthScope;
using tarnvale::testing::await;

TEST(TarnvaleApp, TheSignInCheckStartsOnceEvenWhenTwoFirstFrameCallbacksFire) {
    AuthScope scope;
    scope.signIn();
    const QString stored = *await(scope.store.storage->getAccessToken());
    state::Registry &registry = scope.registry;
    TarnvaleApp app(registry);
    EXPECT_FALSE(app.authCheckStarted());
    app.onFirstFrame();
    app.onFirstFrame();
    tarnvale::testing::pumpUntil([&] { return scope.auth().isAuthenticated() && !scope.auth().isLoading(); });
    EXPECT_TRUE(app.authCheckStarted());
    // Counted over the whole test, so a second check would make it 2.
    EXPECT_EQ(scope.server.backend().requestCount("/me"), 1);
    EXPECT_FALSE(stored.isEmpty());
}
