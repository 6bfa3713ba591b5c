#pragma once

#include "core/state/registry.h"

#include <QObject>
#include <QPointer>

#include <exception>
#include <functional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tarnvale {

// Work that must happen while the old credentials still hold, before leaving the signed-in
// state drops them: the VPN session ends on the backend and its tunnel goes down. A participant
// registers for as long as it lives; a failing one never stops the sign-out.
class SignOutHooks {
public:
    using Hook = std::function<QCoro::Task<>()>;

    void add(QObject *owner, Hook hook) { m_hooks.push_back({owner, std::move(hook)}); }

    QCoro::Task<> run() {
        std::erase_if(m_hooks, [](const Entry &entry) { return entry.owner.isNull(); });
        const std::vector<Entry> hooks = m_hooks;
        for (const Entry &entry : hooks) {
            if (entry.owner.isNull()) {
                continue;
            }
            try {
                co_await entry.hook();
            } catch (const std::exception &) {
                // The participant logs its own failure; signing out goes on.
            }
        }
    }

private:
    struct Entry {
        QPointer<QObject> owner;
        Hook hook;
    };
    std::vector<Entry> m_hooks;
};

inline const state::Provider<SignOutHooks> signOutHooksProvider(
    "signOutHooksProvider", [](state::Ref &) { return std::make_shared<SignOutHooks>(); });

} // namespace tarnvale
