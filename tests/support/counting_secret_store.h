#pragma once

#include "core/async/shared_result.h"
#include "core/storage/platform_secret_store.h"

#include <memory>
#include <optional>

namespace tarnvale::testing {

// An in-memory secret store that counts what reaches it; reads can be held at a gate so that
// callers overlap, and the next read can be made to fail.
class CountingSecretStore final : public PlatformSecretStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override {
        ++reads;
        if (gate) {
            SharedResult<void> held = *gate;
            co_await held;
        }
        if (failNextRead) {
            failNextRead = false;
            throw SecretStoreError("the store is locked");
        }
        co_return co_await inner.read(key);
    }
    QCoro::Task<> write(QString key, QString value) override {
        ++writes;
        return inner.write(key, value);
    }
    QCoro::Task<> remove(QString key) override {
        ++removals;
        return inner.remove(key);
    }

    InMemorySecretStore inner;
    std::optional<SharedResult<void>> gate;
    bool failNextRead = false;
    int reads = 0;
    int writes = 0;
    int removals = 0;
};

} // namespace tarnvale::testing
