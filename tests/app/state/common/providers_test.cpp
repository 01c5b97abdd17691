/*
 * Drives the provider container and the app's providers through creation, caching, invalidation,
 * errors and disposal, and compares run counts with the published state. A definition serves as
 * both factory and key: the container builds an object from it on first read or watch and gives
 * the same object back until disposal. Whether a Watch is held decides two things, when an
 * invalidated future runs again and when an auto-dispose object goes away. Latches hold a run in
 * mid-flight, the fake clock replaces real waiting, and captured counters must outlive the
 * container that uses them.
 */
#include "app/core/providers.h"
#include "app/state/common/app_providers.h"
#include "app/state/common/future_family.h"

#include "mv_test/host_rig.h"
#include "mv_test/async.h"
#include "mv_test/fake_clock.h"
#include "mv_test/latch.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <stdexcept>

namespace mv {
namespace {

using namespace std::chrono_literals;
using test::Latch;
using test::runSync;

// The task behind a future provider: counts its runs, may wait or fail.
struct Computation {
    // Raised as a run starts, before any wait, so it counts started runs and not finished ones.
    int runs = 0;
    // Not owned. It is looked at once, when a run starts, so changing it later affects the
    // following runs and leaves a waiting one alone.
    Latch *hold = nullptr;
    // Read after the wait, so a held run obeys the value at the moment it resumes.
    bool fail = false;
};

// Returns ten times the number of its run, so a result tells which run made it: the third gives
// 30. The pointer must stay valid until the task ends.
QCoro::Task<int> compute(Computation *c) {
    // Copied to a local because another run may start while this one waits. Using `c->runs` at the
    // end would make run 2 return 30 once run 3 had begun.
    const int run = ++c->runs;
    if (c->hold) {
        Latch::Awaiter held = c->hold->wait();
        co_await held;
    }
    if (c->fail)
        throw std::runtime_error("could not compute");
    co_return run * 10;
}

// The timer fires when the event loop next turns, so the caller can start waiting before the latch
// opens. The latch is held by reference and must live until then.
void openSoon(Latch &latch) {
    QTimer::singleShot(0, [&latch] { latch.open(); });
}

TEST(Providers, FutureRunsOnceUntilInvalidated) {
    Computation c;
    // Two factories are nested: the outer one makes the provider object once, the inner one starts
    // a new run each time a value has to be computed.
    const Provider<FutureProvider<int>> def{[&c](ProviderContainer &) {
        return std::make_unique<FutureProvider<int>>([&c] { return compute(&c); });
    }};
    ProviderContainer container;
    FutureProvider<int> &provider = container.read(def);
    EXPECT_EQ(c.runs, 0) << "created, not yet read";

    EXPECT_EQ(runSync(provider.future()), 10);
    EXPECT_EQ(provider.state().value, 10);
    // Reading the same definition again reaches the same object, so its kept value comes back and
    // the count stays at 1.
    EXPECT_EQ(runSync(container.read(def).future()), 10);
    EXPECT_FALSE(provider.state().loading);
    EXPECT_EQ(provider.state().value, 10);
    EXPECT_EQ(c.runs, 1);

    // Nobody watches: the next read runs it again, not the invalidation.
    provider.invalidate();
    EXPECT_EQ(c.runs, 1);
    EXPECT_EQ(runSync(provider.future()), 20);
    EXPECT_EQ(c.runs, 2);

    // Watched: it runs again at once; the old value stays beside `loading`, and
    // every reader meanwhile shares that one run.
    Watch<FutureProvider<int>> watch = container.watch(def);
    // Keeps run 3 suspended, so the state between the invalidation and the new value can be looked
    // at.
    Latch hold;
    c.hold = &hold;
    int changes = 0;
    // Connected after the first two runs, so the count covers the third run alone.
    QObject::connect(&provider, &ProviderBase::changed, &provider, [&changes] { ++changes; });
    provider.invalidate();
    EXPECT_EQ(c.runs, 3);
    EXPECT_TRUE(provider.state().loading);
    EXPECT_EQ(provider.state().value, 20);
    openSoon(hold);
    EXPECT_EQ(runSync(provider.future()), 30);
    EXPECT_EQ(runSync(watch->future()), 30);
    EXPECT_EQ(c.runs, 3);
    EXPECT_EQ(provider.state().value, 30);
    EXPECT_GE(changes, 2) << "loading, then the value";
}

// One member per key, made on first read; invalidating the family runs a watched
// member again at once and the others on their next read.
TEST(Providers, FutureFamilyKeyedAndInvalidatedAsAWhole) {
    QMap<QString, int> runs;
    // The key is taken by value, so it lives in the coroutine's own frame. The result joins key
    // and run number: the second run for "a" gives "a2".
    FutureFamily<QString, QString> family([&runs](QString key) -> QCoro::Task<QString> {
        const int run = ++runs[key];
        co_return key + QString::number(run);
    });
    EXPECT_FALSE(family.has(QStringLiteral("a")));
    EXPECT_EQ(runSync(family.at(QStringLiteral("a")).future()), QStringLiteral("a1"));
    EXPECT_EQ(runSync(family.at(QStringLiteral("b")).future()), QStringLiteral("b1"));
    // Equal addresses show that a key maps to one member object, not merely to equal values.
    EXPECT_EQ(&family.at(QStringLiteral("a")), &family.at(QStringLiteral("a")));
    EXPECT_EQ(runSync(family.at(QStringLiteral("a")).future()), QStringLiteral("a1")) << "kept until invalidated";

    // There is no container here to hand out a Watch, so the member is marked as watched directly.
    family.at(QStringLiteral("a")).setWatched(true);
    int familyChanges = 0;
    QObject::connect(&family, &ProviderBase::changed, [&] { ++familyChanges; });
    family.invalidate();
    EXPECT_EQ(familyChanges, 1);
    // `value` reads the map without inserting a key. The 30 seconds are an upper limit, as the
    // wait ends once the condition holds.
    EXPECT_TRUE(test::processEventsUntil([&] { return runs.value(QStringLiteral("a")) == 2; }, 30s))
        << "the watched member runs again at once";
    EXPECT_EQ(runs.value(QStringLiteral("b")), 1) << "an unwatched member waits for its next read";
    EXPECT_EQ(runSync(family.at(QStringLiteral("b")).future()), QStringLiteral("b2"));
    // Still run 2: this read takes the result of the run that the invalidation started.
    EXPECT_EQ(runSync(family.at(QStringLiteral("a")).future()), QStringLiteral("a2"));
}

TEST(Providers, FutureErrorAndStaleRun) {
    Computation c;
    const Provider<FutureProvider<int>> def{[&c](ProviderContainer &) {
        return std::make_unique<FutureProvider<int>>([&c] { return compute(&c); });
    }};
    ProviderContainer container;
    FutureProvider<int> &provider = container.read(def);
    // Set before the first read, because creating the provider starts no run.
    c.fail = true;
    EXPECT_THROW(runSync(provider.future()), std::runtime_error);
    EXPECT_EQ(provider.state().error, QStringLiteral("could not compute"));
    EXPECT_FALSE(provider.state().hasValue());
    EXPECT_THROW(runSync(provider.future()), std::runtime_error) << "a failed run is kept until invalidated";
    EXPECT_EQ(c.runs, 1);

    // A run overtaken by an invalidation finishes for its own waiters only.
    c.fail = false;
    Latch first;
    c.hold = &first;
    provider.invalidate();
    // Nobody watches, so this read is what starts run 2, and it picks up the latch. Clearing
    // `hold` afterwards lets run 3 pass without releasing run 2.
    QCoro::Task<int> stale = provider.future(); // run 2, held
    c.hold = nullptr;
    provider.invalidate();
    EXPECT_EQ(runSync(provider.future()), 30); // run 3
    openSoon(first);
    // Run 2 ends after run 3 and still hands 2 * 10 = 20 to its own waiter, while the provider's
    // state stays at 30.
    EXPECT_EQ(runSync(std::move(stale)), 20);
    EXPECT_EQ(provider.state().value, 30);
    EXPECT_FALSE(provider.state().hasError());
}

// A provider object that counts its creations and disposals.
struct Probe : ProviderBase {
    explicit Probe(int *disposed) : m_disposed(disposed) {}
    void dispose() override { ++*m_disposed; }
    int *m_disposed;
};

TEST(Providers, AutoDisposeAfterTheLastWatcher) {
    int created = 0, disposed = 0;
    // Shared by both definitions, so `created` and `disposed` count across them.
    const auto make = [&](ProviderContainer &) {
        ++created;
        return std::make_unique<Probe>(&disposed);
    };
    const Provider<Probe> autoDef{make, /*autoDispose=*/true};
    const Provider<Probe> keptDef{make};
    ProviderContainer container;

    Watch<Probe> a = container.watch(autoDef);
    Watch<Probe> b = container.watch(autoDef);
    EXPECT_EQ(created, 1);
    EXPECT_TRUE(a->watched());
    // Moving hands over the registration instead of adding one: `a` becomes empty, and `moved` and
    // `b` are the two watchers.
    Watch<Probe> moved = std::move(a);
    EXPECT_FALSE(a);
    moved.reset();
    EXPECT_TRUE(container.exists(&autoDef)) << "one watcher is left";
    // The last watcher's reset disposes at once, with no turn of the event loop needed before the
    // checks.
    b.reset();
    EXPECT_FALSE(container.exists(&autoDef));
    EXPECT_EQ(disposed, 1);

    Watch<Probe> again = container.watch(autoDef);
    EXPECT_EQ(created, 2) << "a new object after disposal";
    // This is the second disposal. The unwatched read below makes a third object, which brings the
    // count to 3.
    again.reset();

    // Read without a watcher: it lives until the event loop turns.
    container.read(autoDef);
    EXPECT_TRUE(container.exists(&autoDef));
    test::drainEvents();
    EXPECT_FALSE(container.exists(&autoDef));
    EXPECT_EQ(disposed, 3);

    // Without auto-dispose it stays after its watchers.
    Watch<Probe> kept = container.watch(keptDef);
    // Used after the watch is gone, which works only because this definition keeps its object.
    Probe *keptObject = kept.get();
    kept.reset();
    test::drainEvents();
    EXPECT_TRUE(container.exists(&keptDef));
    EXPECT_FALSE(keptObject->watched());
    EXPECT_EQ(&container.read(keptDef), keptObject);
    EXPECT_EQ(disposed, 3);
}

TEST(Providers, AppleDevicesPollOnlyWhileWatched) {
    test::FakeClock clock;
    test::HostRig rig(
        [](const MethodCall &call, const MethodResult &r) {
            if (call.method != QLatin1String("listAppleDevices"))
                return false;
            r.success(ValueList{});
            return true;
        },
        clock);
    ProviderContainer container;
    // The override comes before the first watch, so the provider is built on the rig's system.
    container.overrideWith(appleDevicesProvider,
                           [&rig](ProviderContainer &) { return makeAppleDevicesProvider(*rig.system); });
    {
        Watch<StreamProvider<QList<AppleDevice>>> watch = container.watch(appleDevicesProvider);
        EXPECT_TRUE(watch->state().loading);
        ASSERT_TRUE(test::processEventsUntil([&] { return watch->state().hasValue(); }));
        EXPECT_TRUE(watch->state().value->isEmpty());
        // Taken before the clock moves, as a baseline: one interval later the count must have
        // risen.
        const int polls = rig.count("listAppleDevices");
        clock.advance(MacSystem::kPollInterval);
        ASSERT_TRUE(test::processEventsUntil([&] { return rig.count("listAppleDevices") > polls; }));
    }
    EXPECT_FALSE(container.exists(&appleDevicesProvider));
    // Lets work that is already queued finish first, so that it falls into the baseline and is not
    // mistaken for a later poll.
    test::drainEvents();
    const int polls = rig.count("listAppleDevices");
    for (int i = 0; i < 4; ++i) {
        clock.advance(MacSystem::kPollInterval);
        test::drainEvents();
    }
    EXPECT_EQ(rig.count("listAppleDevices"), polls) << "no poll after the last watcher left";
}

TEST(Providers, FullDiskAccessAskedAgainOnResume) {
    // The handler holds this by reference, so a change shows in the next answer.
    bool granted = false;
    test::HostRig rig([&granted](const MethodCall &call, const MethodResult &r) {
        if (call.method != QLatin1String("fullDiskAccessStatus"))
            return false;
        r.success(granted);
        return true;
    });
    ProviderContainer container;
    container.overrideWith(fullDiskAccessProvider, [&rig](ProviderContainer &c) {
        return makeFullDiskAccessProvider(c, *rig.system);
    });
    AppLifecycle &lifecycle = container.read(appLifecycleProvider);
    Watch<FutureProvider<bool>> watch = container.watch(fullDiskAccessProvider);
    EXPECT_FALSE(runSync(watch->future()));
    EXPECT_FALSE(runSync(watch->future()));
    EXPECT_EQ(rig.count("fullDiskAccessStatus"), 1);

    granted = true;
    lifecycle.setActive(false);
    EXPECT_EQ(rig.count("fullDiskAccessStatus"), 1) << "only a return to the foreground asks";
    lifecycle.setActive(true);
    // The old answer was false, so waiting for true proves that a new one arrived.
    ASSERT_TRUE(test::processEventsUntil([&] { return watch->state().value == true; }));
    EXPECT_EQ(rig.count("fullDiskAccessStatus"), 2);

    watch.reset();
    EXPECT_FALSE(container.exists(&fullDiskAccessProvider));
    lifecycle.setActive(false);
    lifecycle.setActive(true);
    test::drainEvents();
    EXPECT_EQ(rig.count("fullDiskAccessStatus"), 2) << "the listener went with the provider";
}

TEST(Providers, GoToTab) {
    struct Case {
        ShellTab tab;
        // -1 stands for a tab without a position; `goToTab` then leaves the selection as it was.
        int position;
    };
    for (const Case &c : {Case{ShellTab::home, 0}, Case{ShellTab::devices, 1}, Case{ShellTab::routes, 2},
                          Case{ShellTab::activity, 3}, Case{ShellTab::receive, 4}, Case{ShellTab::settings, 5},
                          Case{ShellTab::library, -1}}) {
        EXPECT_EQ(shellTabPosition(c.tab), c.position);
        ProviderContainer container;
        // Starts from 2 in each case: settings moves it to 5, library leaves it at 2.
        container.read(shellTabProvider).set(2);
        goToTab(container, c.tab);
        EXPECT_EQ(container.read(shellTabProvider).state(), c.position < 0 ? 2 : c.position)
            << static_cast<int>(c.tab);
    }
}

} // namespace
} // namespace mv
