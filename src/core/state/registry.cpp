/*
 * Keeps a graph of named values: an entry is built on first use, remembers which entries it read
 * through watch, and is rebuilt or dropped along with them. A change flows through notify, which
 * calls the entry's listeners, and then through rebuildDependents, which disposes the watchers
 * from the far end inward and builds them again outward. Listeners outlive a dropped entry by
 * waiting in m_parked until insert hands them to its successor. Removing unused auto-dispose
 * entries is left to the event loop.
 */
#include "core/state/registry.h"

#include <QMetaObject>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>

namespace tarnvale::state {

Subscription::Subscription(Registry *registry, std::string key, quint64 id)
    : m_registry(registry), m_key(std::move(key)), m_id(id) {}

Subscription::Subscription(Subscription &&other) noexcept
    : m_registry(std::move(other.m_registry)), m_key(std::move(other.m_key)), m_id(std::exchange(other.m_id, 0)) {}

Subscription &Subscription::operator=(Subscription &&other) noexcept {
    if (this != &other) {
        cancel();
        m_registry = other.m_registry;
        m_key = std::move(other.m_key);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

Subscription::~Subscription() { cancel(); }

// Id 0 means nothing is registered, so a moved-from or already cancelled subscription does nothing
// here. m_registry turns null when the registry is destroyed first.
void Subscription::cancel() {
    if (m_id != 0 && m_registry) {
        m_registry->removeListener(m_key, m_id);
    }
    m_id = 0;
}

Registry::Registry(QObject *parent) : QObject(parent) {}

Registry::~Registry() {
    // Newest first: an entry is built after everything it watches.
    std::vector<detail::Entry *> entries;
    for (auto &[key, entry] : m_entries) {
        entries.push_back(entry.get());
    }
    std::sort(entries.begin(), entries.end(), [](auto *a, auto *b) { return a->order > b->order; });
    for (auto *entry : entries) {
        dispose(*entry);
    }
    m_entries.clear();
}

void Registry::checkType(const detail::Entry &entry, std::type_index type) {
    if (entry.type != type) {
        throw std::logic_error("registry entry '" + entry.key + "' used with another type");
    }
}

detail::Entry &Registry::insert(std::unique_ptr<detail::Entry> entry) {
    detail::Entry &ref = *entry;
    if (auto parked = m_parked.find(ref.key); parked != m_parked.end()) {
        ref.listeners = std::move(parked->second);
        m_parked.erase(parked);
    }
    // In the map before it is built: a create function that watches its own key, directly or
    // through others, then finds this entry still building, and watchFrom throws instead of
    // recursing without end.
    m_entries.emplace(ref.key, std::move(entry));
    try {
        build(ref);
    } catch (...) {
        dispose(ref);
        m_entries.erase(ref.key);
        throw;
    }
    if (ref.autoDispose) {
        scheduleCollect(); // read once without a listener: let it go again
    }
    return ref;
}

detail::Entry &Registry::watchFrom(detail::Entry &watcher, detail::Entry &watched) {
    if (watched.building) {
        throw std::logic_error("registry entry '" + watched.key + "' depends on itself");
    }
    if (std::find(watcher.watched.begin(), watcher.watched.end(), &watched) == watcher.watched.end()) {
        watcher.watched.push_back(&watched);
        watched.watchers.push_back(&watcher);
    }
    return watched;
}

void Registry::build(detail::Entry &entry) {
    entry.ref = std::make_unique<Ref>(*this, entry);
    entry.building = true;
    try {
        entry.build(*entry.ref);
    } catch (...) {
        entry.building = false;
        throw;
    }
    entry.building = false;
    // Numbered only after the create function returns, so whatever it caused to be built has a
    // lower number. With A watching a new B, B gets 1 and A gets 2, and the destructor disposes A
    // first.
    entry.order = ++m_nextOrder;
}

// Runs the clean-ups last registered first, unhooks the entry from what it watched, then drops the
// value. The entry stays in the map, so the caller either builds it again or erases it.
void Registry::dispose(detail::Entry &entry) {
    auto disposers = std::move(entry.disposers);
    entry.disposers.clear();
    for (auto it = disposers.rbegin(); it != disposers.rend(); ++it) {
        (*it)();
    }
    for (auto *watched : entry.watched) {
        std::erase(watched->watchers, &entry);
        if (watched->autoDispose) {
            scheduleCollect();
        }
    }
    entry.watched.clear();
    entry.drop();
}

// If B and C watch A and D watches both, the walk from A collects D, B, C, and reversing gives C,
// B, D: D is listed once and after both its sources.
std::vector<detail::Entry *> Registry::dependentsOf(detail::Entry &entry) const {
    // Depth-first post-order, reversed: every entry comes before the entries that watch it.
    std::vector<detail::Entry *> order;
    std::set<detail::Entry *> seen;
    std::function<void(detail::Entry *)> visit = [&](detail::Entry *e) {
        for (auto *watcher : e->watchers) {
            if (seen.insert(watcher).second) {
                visit(watcher);
                order.push_back(watcher);
            }
        }
    };
    visit(&entry);
    std::reverse(order.begin(), order.end());
    return order;
}

void Registry::rebuildDependents(detail::Entry &entry) {
    // Taken before any dispose, since disposing cuts the watcher links this walk follows.
    const auto dependents = dependentsOf(entry);
    for (auto it = dependents.rbegin(); it != dependents.rend(); ++it) {
        dispose(**it);
    }
    for (auto *dependent : dependents) {
        build(*dependent);
        notify(*dependent);
    }
}

void Registry::invalidateEntry(detail::Entry &entry) {
    // An async entry returns true here: it keeps its old value, announces the loading state
    // through changed and starts a new fetch. Only plain entries go on to be disposed and rebuilt.
    if (entry.refetch(*this)) {
        return;
    }
    const auto dependents = dependentsOf(entry);
    for (auto it = dependents.rbegin(); it != dependents.rend(); ++it) {
        dispose(**it);
    }
    dispose(entry);
    build(entry);
    notify(entry);
    for (auto *dependent : dependents) {
        build(*dependent);
        notify(*dependent);
    }
}

void Registry::dropDependentsOf(detail::Entry &entry) {
    const auto dependents = dependentsOf(entry);
    std::vector<std::string> told;
    for (auto it = dependents.rbegin(); it != dependents.rend(); ++it) {
        detail::Entry &dependent = **it;
        dispose(dependent);
        if (!dependent.listeners.empty()) {
            m_parked[dependent.key] = std::move(dependent.listeners);
            told.push_back(dependent.key);
        }
    }
    // Erased only once all are disposed, because dispose still touches the entries each one
    // watched.
    for (auto *dependent : dependents) {
        m_entries.erase(dependent->key);
    }
    // A listener may read its entry again (and so build it, taking the parked listeners along)
    // or cancel others: each is called only while it is still registered somewhere.
    for (const std::string &key : told) {
        std::map<quint64, std::function<void()>> listeners;
        if (const auto parked = m_parked.find(key); parked != m_parked.end()) {
            listeners = parked->second;
        } else if (auto *current = find(key)) {
            listeners = current->listeners;
        }
        for (const auto &[id, callback] : listeners) {
            const auto still = m_parked.find(key);
            auto *current = find(key);
            if ((still != m_parked.end() && still->second.contains(id)) || (current && current->listeners.contains(id))) {
                callback();
            }
        }
    }
}

void Registry::changed(detail::Entry &entry) {
    notify(entry);
    rebuildDependents(entry);
}

void Registry::notify(detail::Entry &entry) {
    // Copy: a listener may unsubscribe others (or itself) while we iterate.
    const auto listeners = entry.listeners;
    const std::string key = entry.key;
    for (const auto &[id, callback] : listeners) {
        auto *current = find(key);
        if (current && current->listeners.contains(id)) {
            callback();
        }
    }
}

void Registry::removeListener(const std::string &key, quint64 id) {
    if (auto parked = m_parked.find(key); parked != m_parked.end()) {
        parked->second.erase(id);
        if (parked->second.empty()) {
            m_parked.erase(parked);
        }
    }
    if (auto *entry = find(key)) {
        entry->listeners.erase(id);
        if (entry->autoDispose) {
            scheduleCollect();
        }
    }
}

void Registry::scheduleCollect() {
    if (m_collectScheduled) {
        return;
    }
    m_collectScheduled = true;
    // Queued so that entries left without watchers halfway through a rebuild are judged only after
    // it has linked them again.
    QMetaObject::invokeMethod(this, [this] { collect(); }, Qt::QueuedConnection);
}

void Registry::collect() {
    m_collectScheduled = false;
    // Removing one entry can free another, and erasing ends the iterator, so each removal restarts
    // the scan. If both are unused auto-dispose entries and D watches C, C is kept until D is gone
    // and goes on a later pass.
    for (bool removed = true; removed;) {
        removed = false;
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            detail::Entry &entry = *it->second;
            if (entry.autoDispose && entry.listeners.empty() && entry.watchers.empty()) {
                dispose(entry);
                m_entries.erase(it);
                removed = true;
                break;
            }
        }
    }
}

} // namespace tarnvale::state
