#pragma once

#include "core/errors.h"
#include "core/state/loadable.h"

#include <QObject>
#include <QPointer>

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tarnvale::state {

class Registry;
class Ref;

// A named entry whose value is a long-lived object (a holder, a client, a store).
template<typename T>
class Provider {
public:
    using Create = std::function<std::shared_ptr<T>(Ref &)>;
    Provider(std::string key, Create create, bool autoDispose = false)
        : m_key(std::move(key)), m_create(std::move(create)), m_autoDispose(autoDispose) {}
    [[nodiscard]] const std::string &key() const { return m_key; }
    [[nodiscard]] const Create &create() const { return m_create; }
    [[nodiscard]] bool autoDispose() const { return m_autoDispose; }

private:
    std::string m_key;
    Create m_create;
    bool m_autoDispose;
};

// A named entry whose value is fetched asynchronously and exposed as a Loadable.
// A fetch may use its Ref only before its first co_await.
template<typename T>
class AsyncProvider {
public:
    using Fetch = std::function<QCoro::Task<T>(Ref &)>;
    AsyncProvider(std::string key, Fetch fetch, bool autoDispose = false)
        : m_key(std::move(key)), m_fetch(std::move(fetch)), m_autoDispose(autoDispose) {}
    [[nodiscard]] const std::string &key() const { return m_key; }
    [[nodiscard]] const Fetch &fetch() const { return m_fetch; }
    [[nodiscard]] bool autoDispose() const { return m_autoDispose; }

private:
    std::string m_key;
    Fetch m_fetch;
    bool m_autoDispose;
};

namespace detail {
inline std::string argumentKey(const std::string &arg) { return arg; }
inline std::string argumentKey(const QString &arg) { return arg.toStdString(); }
template<typename A>
    requires std::is_arithmetic_v<A>
std::string argumentKey(A arg) { return std::to_string(arg); }
} // namespace detail

// Entries keyed by an argument: family(arg) names the entry for that argument.
template<typename T, typename Arg>
class ProviderFamily {
public:
    using Create = std::function<std::shared_ptr<T>(Ref &, const Arg &)>;
    ProviderFamily(std::string name, Create create, bool autoDispose = false)
        : m_name(std::move(name)), m_create(std::move(create)), m_autoDispose(autoDispose) {}
    Provider<T> operator()(const Arg &arg) const {
        auto create = m_create;
        return Provider<T>(m_name + "(" + detail::argumentKey(arg) + ")",
                           [create, arg](Ref &ref) { return create(ref, arg); }, m_autoDispose);
    }

private:
    std::string m_name;
    Create m_create;
    bool m_autoDispose;
};

template<typename T, typename Arg>
class AsyncProviderFamily {
public:
    using Fetch = std::function<QCoro::Task<T>(Ref &, Arg)>;
    AsyncProviderFamily(std::string name, Fetch fetch, bool autoDispose = false)
        : m_name(std::move(name)), m_fetch(std::move(fetch)), m_autoDispose(autoDispose) {}
    AsyncProvider<T> operator()(const Arg &arg) const {
        auto fetch = m_fetch;
        return AsyncProvider<T>(m_name + "(" + detail::argumentKey(arg) + ")",
                                [fetch, arg](Ref &ref) { return fetch(ref, arg); }, m_autoDispose);
    }

private:
    std::string m_name;
    Fetch m_fetch;
    bool m_autoDispose;
};

namespace detail {

class Entry {
public:
    Entry(std::string key, std::type_index type, bool autoDispose)
        : key(std::move(key)), type(type), autoDispose(autoDispose) {}
    virtual ~Entry() = default;

    virtual void build(Ref &ref) = 0;
    virtual void drop() = 0;
    // Marks the value stale; returns true when the entry handled it without a rebuild.
    virtual bool refetch(Registry &) { return false; }

    std::string key;
    std::type_index type;
    bool autoDispose;
    bool building = false;
    quint64 order = 0;
    std::vector<Entry *> watched;
    std::vector<Entry *> watchers;
    std::map<quint64, std::function<void()>> listeners;
    std::vector<std::function<void()>> disposers;
    std::unique_ptr<Ref> ref;
};

} // namespace detail

// Handed to an entry's create function: reads other entries, records what it watches and
// collects clean-up for when the value is disposed.
class Ref {
public:
    Ref(Registry &registry, detail::Entry &entry) : m_registry(&registry), m_entry(&entry) {}

    template<typename T>
    std::shared_ptr<T> watch(const Provider<T> &provider);
    template<typename T>
    Loadable<T> watch(const AsyncProvider<T> &provider);
    template<typename T>
    std::shared_ptr<T> read(const Provider<T> &provider);
    template<typename T>
    Loadable<T> read(const AsyncProvider<T> &provider);

    void onDispose(std::function<void()> callback) { m_entry->disposers.push_back(std::move(callback)); }
    [[nodiscard]] Registry &registry() const { return *m_registry; }

private:
    Registry *m_registry;
    detail::Entry *m_entry;
};

// Keeps a listener registered (and an auto-dispose entry alive) until destroyed.
class Subscription {
public:
    Subscription() = default;
    Subscription(Registry *registry, std::string key, quint64 id);
    Subscription(Subscription &&other) noexcept;
    Subscription &operator=(Subscription &&other) noexcept;
    Subscription(const Subscription &) = delete;
    Subscription &operator=(const Subscription &) = delete;
    ~Subscription();
    void cancel();

private:
    QPointer<Registry> m_registry;
    std::string m_key;
    quint64 m_id = 0;
};

// One registry scope: owns every entry's value and disposes them when it goes, dependents
// before what they depend on.
class Registry : public QObject {
    Q_OBJECT
public:
    explicit Registry(QObject *parent = nullptr);
    ~Registry() override;

    template<typename T>
    std::shared_ptr<T> read(const Provider<T> &provider) {
        return valueOf<T>(ensure(provider));
    }
    template<typename T>
    Loadable<T> read(const AsyncProvider<T> &provider) {
        return asyncOf<T>(ensure(provider)).value;
    }

    // Calls `callback` after every change of the entry's value (a rebuild, or a new
    // loading/data/error state of an async entry).
    template<typename P>
    [[nodiscard]] Subscription listen(const P &provider, std::function<void()> callback) {
        detail::Entry &entry = ensure(provider);
        const quint64 id = ++m_nextListener;
        entry.listeners.emplace(id, std::move(callback));
        return Subscription(this, entry.key, id);
    }

    // A plain entry is rebuilt (its old value disposed); an async entry fetches again while
    // keeping its previous value visible. Entries that watch it are rebuilt.
    template<typename P>
    void invalidate(const P &provider) {
        if (auto *entry = find(provider.key())) {
            invalidateEntry(*entry);
        }
    }

    // Drops every entry that watches the entry (directly or through others): their values are
    // disposed and the entries removed, so whatever reads one next gets it built afresh, and
    // nothing is built again until then. Their listeners stay registered and are told at once,
    // as after a rebuild.
    template<typename P>
    void dropDependents(const P &provider) {
        if (auto *entry = find(provider.key())) {
            dropDependentsOf(*entry);
        }
    }

    // Replaces how an entry is created, for tests and for wiring alternative back ends.
    template<typename T>
    void overrideWith(const Provider<T> &provider, typename Provider<T>::Create create) {
        m_overrides[provider.key()] = std::move(create);
    }
    template<typename T>
    void overrideWith(const AsyncProvider<T> &provider, typename AsyncProvider<T>::Fetch fetch) {
        m_overrides[provider.key()] = std::move(fetch);
    }
    template<typename T>
    void overrideValue(const Provider<T> &provider, std::shared_ptr<T> value) {
        overrideWith(provider, [value](Ref &) { return value; });
    }

    [[nodiscard]] bool contains(const std::string &key) const { return m_entries.contains(key); }

private:
    friend class Ref;
    friend class Subscription;

    template<typename T>
    class PlainEntry final : public detail::Entry {
    public:
        PlainEntry(std::string key, typename Provider<T>::Create create, bool autoDispose)
            : Entry(std::move(key), typeid(Provider<T>), autoDispose), create(std::move(create)) {}
        void build(Ref &ref) override { value = create(ref); }
        void drop() override { value.reset(); }
        typename Provider<T>::Create create;
        std::shared_ptr<T> value;
    };

    template<typename T>
    class AsyncEntry final : public detail::Entry {
    public:
        AsyncEntry(std::string key, typename AsyncProvider<T>::Fetch fetch, bool autoDispose)
            : Entry(std::move(key), typeid(AsyncProvider<T>), autoDispose), fetch(std::move(fetch)),
              value(Loadable<T>::loading()) {}
        void build(Ref &ref) override { start(ref, std::nullopt); }
        void drop() override {
            ++generation;
            value = Loadable<T>::loading();
        }
        bool refetch(Registry &registry) override {
            value = value.reloading();
            registry.changed(*this);
            start(*ref, value.valueOrNone());
            return true;
        }

        void start(Ref &ref, std::optional<T> previous) {
            value = Loadable<T>::loading(previous);
            run(fetch(ref), ++generation, std::move(previous), alive, &ref.registry());
        }

        QCoro::Task<> run(QCoro::Task<T> task, quint64 gen, std::optional<T> previous,
                          std::weak_ptr<AsyncEntry *> token, Registry *registry) {
            Loadable<T> outcome = Loadable<T>::loading();
            try {
                outcome = Loadable<T>::data(co_await std::move(task));
            } catch (const std::exception &e) {
                outcome = Loadable<T>::error(userMessageOf(e), std::move(previous));
            }
            auto self = token.lock();
            if (!self || (*self)->generation != gen) {
                co_return; // disposed or fetched again meanwhile
            }
            (*self)->value = std::move(outcome);
            registry->changed(**self);
        }

        typename AsyncProvider<T>::Fetch fetch;
        Loadable<T> value;
        quint64 generation = 0;
        std::shared_ptr<AsyncEntry *> alive = std::make_shared<AsyncEntry *>(this);
    };

    detail::Entry *find(const std::string &key) const {
        auto it = m_entries.find(key);
        return it == m_entries.end() ? nullptr : it->second.get();
    }

    template<typename T>
    detail::Entry &ensure(const Provider<T> &provider) {
        if (auto *entry = find(provider.key())) {
            checkType(*entry, typeid(Provider<T>));
            return *entry;
        }
        auto create = provider.create();
        if (auto it = m_overrides.find(provider.key()); it != m_overrides.end()) {
            create = std::any_cast<typename Provider<T>::Create>(it->second);
        }
        return insert(std::make_unique<PlainEntry<T>>(provider.key(), std::move(create), provider.autoDispose()));
    }

    template<typename T>
    detail::Entry &ensure(const AsyncProvider<T> &provider) {
        if (auto *entry = find(provider.key())) {
            checkType(*entry, typeid(AsyncProvider<T>));
            return *entry;
        }
        auto fetch = provider.fetch();
        if (auto it = m_overrides.find(provider.key()); it != m_overrides.end()) {
            fetch = std::any_cast<typename AsyncProvider<T>::Fetch>(it->second);
        }
        return insert(std::make_unique<AsyncEntry<T>>(provider.key(), std::move(fetch), provider.autoDispose()));
    }

    template<typename T>
    static std::shared_ptr<T> valueOf(detail::Entry &entry) {
        return static_cast<PlainEntry<T> &>(entry).value;
    }
    template<typename T>
    static AsyncEntry<T> &asyncOf(detail::Entry &entry) {
        return static_cast<AsyncEntry<T> &>(entry);
    }

    static void checkType(const detail::Entry &entry, std::type_index type);
    detail::Entry &insert(std::unique_ptr<detail::Entry> entry);
    detail::Entry &watchFrom(detail::Entry &watcher, detail::Entry &watched);
    void build(detail::Entry &entry);
    void dispose(detail::Entry &entry);
    void invalidateEntry(detail::Entry &entry);
    void dropDependentsOf(detail::Entry &entry);
    void changed(detail::Entry &entry);
    std::vector<detail::Entry *> dependentsOf(detail::Entry &entry) const;
    void rebuildDependents(detail::Entry &entry);
    void notify(detail::Entry &entry);
    void removeListener(const std::string &key, quint64 id);
    void scheduleCollect();
    void collect();

    std::map<std::string, std::unique_ptr<detail::Entry>> m_entries;
    std::map<std::string, std::any> m_overrides;
    // Listeners of dropped entries, by key, until the entry is built again.
    std::map<std::string, std::map<quint64, std::function<void()>>> m_parked;
    quint64 m_nextListener = 0;
    quint64 m_nextOrder = 0;
    bool m_collectScheduled = false;
};

template<typename T>
std::shared_ptr<T> Ref::watch(const Provider<T> &provider) {
    return Registry::valueOf<T>(m_registry->watchFrom(*m_entry, m_registry->ensure(provider)));
}
template<typename T>
Loadable<T> Ref::watch(const AsyncProvider<T> &provider) {
    return Registry::asyncOf<T>(m_registry->watchFrom(*m_entry, m_registry->ensure(provider))).value;
}
template<typename T>
std::shared_ptr<T> Ref::read(const Provider<T> &provider) {
    return m_registry->read(provider);
}
template<typename T>
Loadable<T> Ref::read(const AsyncProvider<T> &provider) {
    return m_registry->read(provider);
}

} // namespace tarnvale::state
