/*
 * Checks a registry that builds shared values on first read, records which entry watches which,
 * and rebuilds or disposes entries along those links. Where order matters, factories run through a
 * Journal, so a test can compare the exact sequence of events. Removal of auto-dispose entries
 * waits for the event loop, so those tests call settle() before looking, while invalidation and
 * dropping are checked without it. Every Journal is declared before its Registry, because disposal
 * callbacks may still write to it while the registry is destroyed.
 */
#include "core/async/shared_result.h"
#include "core/state/registry.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

using namespace tarnvale;
using namespace tarnvale::state;

namespace {

struct Holder {
    std::string name;
    int build;
};

// Records creations and disposals so tests can check their order.
struct Journal {
    std::vector<std::string> events;
    std::map<std::string, int> builds;

    // Factories call this after their ref.watch() calls, so a dependency's create event precedes
    // that of the entry needing it. The counter starts at zero and is raised before use, giving
    // build 1 first. The disposal callback copies name but keeps a plain this, so the Journal has
    // to outlive the entry.
    std::shared_ptr<Holder> make(Ref &ref, const std::string &name) {
        const int n = ++builds[name];
        events.push_back("create " + name);
        ref.onDispose([this, name] { events.push_back("dispose " + name); });
        return std::make_shared<Holder>(Holder{name, n});
    }
};

void settle() { QCoreApplication::processEvents(); }

} // namespace

TEST(Registry, EntriesAreCreatedOnFirstUseAndKept) {
    Journal journal;
    Provider<Holder> a("a", [&](Ref &ref) { return journal.make(ref, "a"); });
    Registry registry;
    EXPECT_FALSE(registry.contains("a"));
    auto first = registry.read(a);
    settle();
    auto second = registry.read(a);
    EXPECT_EQ(first, second);
    EXPECT_EQ(journal.builds["a"], 1);
}

TEST(Registry, RebuildOfAWatchedEntryRebuildsWatchersAfterDisposingThemFirst) {
    Journal journal;
    Provider<Holder> storage("storage", [&](Ref &ref) { return journal.make(ref, "storage"); });
    Provider<Holder> client("client", [&](Ref &ref) {
        ref.watch(storage);
        return journal.make(ref, "client");
    });
    Provider<Holder> auth("auth", [&](Ref &ref) {
        ref.watch(client);
        // auth reaches storage twice, directly and through client. One invalidation must still
        // rebuild it once, after both of them are new.
        ref.watch(storage);
        return journal.make(ref, "auth");
    });
    Registry registry;
    // Holding the old pointer keeps its Holder alive, so the rebuilt one cannot get the same
    // address and the later inequality is reliable.
    auto oldAuth = registry.read(auth);
    int authNotices = 0;
    auto subscription = registry.listen(auth, [&] { ++authNotices; });
    journal.events.clear();

    registry.invalidate(storage);

    // Teardown starts at the outermost watcher, so a dispose callback runs before anything its
    // entry watches is disposed; the rebuild goes the other way.
    EXPECT_EQ(journal.events, (std::vector<std::string>{"dispose auth", "dispose client", "dispose storage",
                                                         "create storage", "create client", "create auth"}));
    EXPECT_NE(registry.read(auth), oldAuth);
    EXPECT_EQ(registry.read(auth)->build, 2);
    EXPECT_EQ(authNotices, 1);
}

TEST(Registry, ScopeEndDisposesNewestFirst) {
    Journal journal;
    Provider<Holder> base("base", [&](Ref &ref) { return journal.make(ref, "base"); });
    Provider<Holder> top("top", [&](Ref &ref) {
        ref.watch(base); // created during top's build, so it completes first
        return journal.make(ref, "top");
    });
    {
        Registry registry;
        registry.read(top);
        journal.events.clear();
    }
    EXPECT_EQ(journal.events, (std::vector<std::string>{"dispose top", "dispose base"}));
}

TEST(Registry, FamiliesAreKeyedByTheirArgument) {
    int builds = 0;
    ProviderFamily<std::string, QString> device("device", [&](Ref &, const QString &id) {
        ++builds;
        return std::make_shared<std::string>("device " + id.toStdString());
    });
    Registry registry;
    EXPECT_EQ(*registry.read(device(QStringLiteral("a"))), "device a");
    EXPECT_EQ(*registry.read(device(QStringLiteral("b"))), "device b");
    // device(...) makes its provider anew on each call, so both reads must find the entry through
    // the argument. Four reads with two distinct arguments leave builds at 2.
    EXPECT_EQ(registry.read(device(QStringLiteral("a"))), registry.read(device(QStringLiteral("a"))));
    EXPECT_EQ(builds, 2);
}

// What an account holds is dropped with it: disposed at once, built again only when read, its
// listeners kept and told; what does not watch the account stays.
TEST(Registry, DroppingDependentsDisposesThemAndBuildsAgainOnlyWhenRead) {
    Journal journal;
    Provider<Holder> account("account", [&](Ref &ref) { return journal.make(ref, "account"); });
    Provider<Holder> client("client", [&](Ref &ref) { return journal.make(ref, "client"); });
    Provider<Holder> devices("devices", [&](Ref &ref) {
        ref.watch(account);
        ref.watch(client);
        return journal.make(ref, "devices");
    });
    Provider<Holder> local("local", [&](Ref &ref) {
        ref.watch(devices);
        return journal.make(ref, "local");
    });
    ProviderFamily<Holder, QString> firewall("firewall", [&](Ref &ref, const QString &id) {
        ref.watch(account);
        return journal.make(ref, "firewall " + id.toStdString());
    });
    Registry registry;
    const auto oldClient = registry.read(client);
    const auto oldDevices = registry.read(devices);
    registry.read(local);
    registry.read(firewall(QStringLiteral("d1")));
    int told = 0;
    std::shared_ptr<Holder> seen;
    auto subscription = registry.listen(devices, [&] {
        ++told;
        // Reading inside the callback is what brings devices back, so the registry has to accept a
        // read while it is notifying. local watches devices but is not read, so it stays gone.
        seen = registry.read(devices);
    });
    journal.events.clear();

    registry.dropDependents(account);

    EXPECT_EQ(told, 1);
    ASSERT_TRUE(seen);
    EXPECT_NE(seen, oldDevices) << "the listener read a fresh holder";
    EXPECT_EQ(seen->build, 2);
    EXPECT_TRUE(registry.contains("account"));
    EXPECT_FALSE(registry.contains("local")) << "dropped through devices, not built again";
    EXPECT_FALSE(registry.contains("firewall(d1)"));
    EXPECT_EQ(registry.read(client), oldClient);
    const auto &events = journal.events;
    for (const char *gone : {"dispose devices", "dispose local", "dispose firewall d1"}) {
        EXPECT_NE(std::find(events.begin(), events.end(), gone), events.end()) << gone;
    }
    EXPECT_EQ(std::count(events.begin(), events.end(), "create firewall d1"), 0);

    // The kept listener follows the new entry.
    registry.invalidate(client);
    EXPECT_EQ(told, 2);
    subscription.cancel();
    registry.dropDependents(account);
    EXPECT_EQ(told, 2) << "a cancelled listener is not told";
}

TEST(Registry, AutoDisposeEntriesGoWhenNothingWatchesThem) {
    Journal journal;
    Provider<Holder> screen("screen", [&](Ref &ref) { return journal.make(ref, "screen"); }, true);
    Provider<Holder> kept("kept", [&](Ref &ref) { return journal.make(ref, "kept"); });
    Registry registry;
    registry.read(kept);

    auto subscription = registry.listen(screen, [] {});
    settle();
    EXPECT_TRUE(registry.contains("screen"));

    // Re-subscribing before the collection runs keeps the same value.
    subscription = registry.listen(screen, [] {});
    settle();
    EXPECT_EQ(journal.builds["screen"], 1);

    subscription.cancel();
    EXPECT_TRUE(registry.contains("screen")) << "disposal waits for the event loop";
    settle();
    EXPECT_FALSE(registry.contains("screen"));
    EXPECT_TRUE(registry.contains("kept"));
    EXPECT_EQ(journal.events.back(), "dispose screen");

    // The first holder is gone, so this read creates build 2, which the next event loop pass
    // collects again.
    registry.read(screen); // a bare read does not keep it
    settle();
    EXPECT_FALSE(registry.contains("screen"));
    EXPECT_EQ(journal.builds["screen"], 2);
}

TEST(Registry, AutoDisposeEntryStaysWhileAnotherEntryWatchesIt) {
    Journal journal;
    Provider<Holder> inner("inner", [&](Ref &ref) { return journal.make(ref, "inner"); }, true);
    Provider<Holder> outer("outer", [&](Ref &ref) {
        ref.watch(inner);
        return journal.make(ref, "outer");
    }, true);
    Registry registry;
    auto subscription = registry.listen(outer, [] {});
    settle();
    EXPECT_TRUE(registry.contains("inner"));
    subscription.cancel();
    // Once outer is gone nothing watches inner, so one settle() has to collect both, link by link.
    settle();
    EXPECT_FALSE(registry.contains("outer"));
    EXPECT_FALSE(registry.contains("inner"));
}

TEST(Registry, InvalidatedAsyncEntryRefetchesWhileKeepingThePreviousValue) {
    std::vector<SharedResult<int>> fetches;
    AsyncProvider<int> count("count", [&](Ref &) -> QCoro::Task<int> {
        fetches.emplace_back();
        // The coroutine keeps its own copy of the gate. Copies share one result, so setValue() on
        // the vector's element resumes it, while a reference into fetches would dangle once
        // emplace_back reallocates during the wait.
        auto gate = fetches.back();
        co_return co_await gate;
    });
    Provider<std::string> label("label", [&](Ref &ref) {
        const auto value = ref.watch(count);
        return std::make_shared<std::string>(value.hasValue() ? std::to_string(value.value()) : "-");
    });
    Registry registry;
    std::vector<std::string> seen;
    auto subscription = registry.listen(count, [&] {
        const auto v = registry.read(count);
        seen.push_back(std::string(v.isLoading() ? "loading" : "data") + ":" +
                       (v.hasValue() ? std::to_string(v.value()) : "none"));
    });
    EXPECT_TRUE(registry.read(count).isLoading());
    EXPECT_EQ(*registry.read(label), "-");

    fetches[0].setValue(1);
    EXPECT_EQ(registry.read(count), Loadable<int>::data(1));
    EXPECT_EQ(*registry.read(label), "1") << "watchers rebuild when the value arrives";

    registry.invalidate(count);
    EXPECT_EQ(registry.read(count), Loadable<int>::loading(1));
    registry.invalidate(count); // a second refetch supersedes the first
    ASSERT_EQ(fetches.size(), 3u);
    fetches[1].setValue(100); // late answer of a superseded fetch
    EXPECT_TRUE(registry.read(count).isLoading());
    fetches[2].setValue(2);
    EXPECT_EQ(registry.read(count), Loadable<int>::data(2));
    // The first answer gives data:1, each of the two invalidations gives loading:1 with the old
    // value carried along, the late 100 gives nothing, and the last answer gives data:2. The
    // initial loading state is not reported.
    EXPECT_EQ(seen, (std::vector<std::string>{"data:1", "loading:1", "loading:1", "data:2"}));
}

TEST(Registry, AsyncFailureBecomesAnErrorState) {
    AsyncProvider<int> failing("failing", [](Ref &) -> QCoro::Task<int> {
        throw std::runtime_error("backend down");
        // This unreachable co_return makes the lambda a coroutine, so the exception is stored in
        // the task; without it the throw would leave the call itself.
        co_return 0;
    });
    Registry registry;
    const auto value = registry.read(failing);
    EXPECT_TRUE(value.hasError());
    EXPECT_EQ(value.error(), QStringLiteral("backend down"));
}

TEST(Registry, OverridesReplaceCreation) {
    Provider<std::string> greeting("greeting", [](Ref &) { return std::make_shared<std::string>("real"); });
    Registry registry;
    registry.overrideValue(greeting, std::make_shared<std::string>("fake"));
    EXPECT_EQ(*registry.read(greeting), "fake");
}
