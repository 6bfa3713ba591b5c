#pragma once

#include "core/ui/notices.h"
#include "core/api/api_client_provider.h"
#include "core/async/clock_provider.h"
#include "core/storage/secure_storage_provider.h"
#include "features/auth/providers/auth_notifier.h"
#include "support/backend_fixture.h"
#include "support/storage_fixture.h"
#include "support/task_probe.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace tarnvale::testing {

struct PostedNotice {
    QString message;
    bool isError = false;
    int durationMs = 0;
    bool operator==(const PostedNotice &) const = default;
};

inline void PrintTo(const PostedNotice &notice, std::ostream *out) {
    *out << "{\"" << notice.message.toStdString() << "\", " << (notice.isError ? "error" : "plain") << ", "
         << notice.durationMs << "ms}";
}

// Runs the event loop (network replies, rendering, animations) until `ready`, at most `ms`.
inline bool waitUntil(const std::function<bool()> &ready, int ms = 10000) { return spinUntil(ready, ms); }

// A registry scope as the app builds it, over the dev backend, a key/value file of the test's
// own and a virtual clock; the notices that view models post are collected.
struct ScreenFixture : ::testing::Test {
    ScreenFixture() {
        registry.overrideValue(secureStorageProvider, store.storage);
        registry.overrideValue(clockProvider, std::static_pointer_cast<Clock>(clock));
        registry.overrideValue(apiClientOptionsProvider, std::make_shared<ApiClientOptions>(server.options()));
        QObject::connect(&notices, &Notices::posted, [this](const QString &message, bool isError, int durationMs) {
            posted.push_back({message, isError, durationMs});
        });
    }

    AuthNotifier &auth() { return *registry.read(authProvider); }
    // Lets a request the form started run to its end.
    void settle() { EXPECT_TRUE(waitUntil([this] { return !auth().isLoading(); })); }
    [[nodiscard]] std::vector<std::string> bodiesTo(const std::string &path) {
        std::vector<std::string> bodies;
        for (const auto &request : server.backend().requests()) {
            if (request.path == path) {
                bodies.push_back(request.body);
            }
        }
        return bodies;
    }

    BackendFixture server;
    StorageFixture store;
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    state::Registry registry;
    Notices notices;
    std::vector<PostedNotice> posted;
};

} // namespace tarnvale::testing
