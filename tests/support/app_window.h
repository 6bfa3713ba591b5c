#pragma once

#include "app/app_context.h"
#include "app/router.h"
#include "app/tarnvale_app.h"
#include "support/ui_driver.h"

#include <QSize>

#include <gtest/gtest.h>

namespace tarnvale::testing {

// The real app in its window, started the way the program starts it: the window loaded, sized,
// shown, then the end of the first frame (which starts the sign-in check). A test takes the
// parts it drives with `auto &[app, ui, router] = window;`.
struct AppWindow {
    explicit AppWindow(state::Registry &registry) : app(registry) {}

    // `size` when the screen under test needs the room (an invalid size keeps the default).
    [[nodiscard]] ::testing::AssertionResult open(QSize size = {}) {
        if (!app.start()) {
            return ::testing::AssertionFailure() << "the window's QML did not load";
        }
        ui.window = app.window();
        if (size.isValid()) {
            ui.window->resize(size);
        }
        ui.window->show();
        app.onFirstFrame();
        router = app.context()->router();
        return ::testing::AssertionSuccess();
    }
    // Opens, then waits for the main shell of a signed-in account.
    [[nodiscard]] ::testing::AssertionResult openShell(QSize size = {}) {
        if (::testing::AssertionResult opened = open(size); !opened) {
            return opened;
        }
        if (!ui.waitFor([this] { return router->inShell(); })) {
            return ::testing::AssertionFailure() << "the main shell never showed";
        }
        return ::testing::AssertionSuccess();
    }

    TarnvaleApp app;
    Ui ui{nullptr};
    Router *router = nullptr;
};

} // namespace tarnvale::testing
