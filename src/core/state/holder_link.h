#pragma once

#include "core/state/registry.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

namespace tarnvale::state {

// Follows the holder behind a provider, also when the entry is rebuilt (a new API client after
// sign-in), and calls `onChange` when the holder changes state or is replaced. The holder must
// have a `stateChanged` signal. Ends with the link or with `context`.
class HolderLink {
public:
    template<typename Holder>
    static std::unique_ptr<HolderLink> follow(Registry &registry, const Provider<Holder> &provider, QObject *context,
                                              std::function<void()> onChange) {
        std::unique_ptr<HolderLink> link(new HolderLink);
        HolderLink *raw = link.get();
        QPointer<Registry> scope(&registry);
        auto update = [raw, scope, &provider, context, onChange] {
            const std::shared_ptr<Holder> current = scope ? scope->read(provider) : nullptr;
            if (current.get() != raw->m_followed.data()) {
                QObject::disconnect(raw->m_connection);
                raw->m_followed = current.get();
                if (current) {
                    raw->m_connection =
                        QObject::connect(current.get(), &Holder::stateChanged, context, [onChange] { onChange(); });
                }
            }
            onChange();
        };
        raw->m_subscription = registry.listen(provider, update);
        const std::shared_ptr<Holder> first = registry.read(provider);
        raw->m_followed = first.get();
        raw->m_connection = QObject::connect(first.get(), &Holder::stateChanged, context, [onChange] { onChange(); });
        return link;
    }

    ~HolderLink() { QObject::disconnect(m_connection); }
    HolderLink(const HolderLink &) = delete;
    HolderLink &operator=(const HolderLink &) = delete;

private:
    HolderLink() = default;
    QPointer<QObject> m_followed;
    QMetaObject::Connection m_connection;
    Subscription m_subscription;
};

} // namespace tarnvale::state
