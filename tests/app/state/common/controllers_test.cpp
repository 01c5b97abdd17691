/*
 * Checks how the targets, settings and rules controllers order their loads, writes and saves, what
 * they publish and when, and what a failure leaves behind. The first tests hand the controllers
 * callbacks into an in-memory store whose reads and saves can wait on a latch or throw. Such a
 * test launches several tasks, inspects the state while the latch is closed, then opens it and
 * settles the recorded outcomes. The later tests run on real repositories in a temporary directory
 * and read results back through fresh repository objects. Tasks keep pointers to stores, latches
 * and outcomes, so those must outlive them.
 */
#include "app/core/launch.h"
#include "app/data/db/app_database.h"
#include "app/data/repos/rules_repository.h"
#include "app/data/repos/settings_repository.h"
#include "app/data/repos/targets_repository.h"
#include "app/state/settings/rules_controller.h"
#include "app/state/settings/settings_controller.h"
#include "app/state/targets/targets_controller.h"

#include "mv_test/fake_secure_store.h"
#include "mv_test/host_rig.h"
#include "mv_test/async.h"
#include "mv_test/fake_clock.h"
#include "mv_test/latch.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "../../services/server/qt_printers.h"

#include <map>
#include <set>
#include <stdexcept>

namespace mv {
namespace {

using test::Latch;
using test::runSync;

// A store whose reads and saves the test holds open or fails.
template <typename T> struct FakeStore {
    // What a load returns, and what a successful save replaces.
    T stored{};
    // Counted on entry, so failed and still held reads are included.
    int loads = 0;
    int failLoads = 0; // the next this many reads fail
    Latch *holdLoad = nullptr;
    // Saves started, whatever their result; the value before a save starts is that save's number.
    int saves = 0;
    std::map<int, Latch *> holdSave{}; // by save number, from 0
    // Save numbers that throw. A number that is also in holdSave waits for its latch first and
    // fails afterwards.
    std::set<int> failSave{};
    QList<T> saved{}; // every value that reached the store, in order
};

// The coroutine keeps only the pointer, so the store has to live until the task ends.
template <typename T> QCoro::Task<T> fakeLoad(FakeStore<T> *s) {
    ++s->loads;
    // Decided and used up before the wait, so a second read that starts while this one is held
    // sees the lowered count and not the same failure.
    const bool fail = s->failLoads > 0;
    if (fail)
        --s->failLoads;
    if (s->holdLoad) {
        Latch::Awaiter held = s->holdLoad->wait();
        co_await held;
    }
    if (fail)
        throw std::runtime_error("store unreadable");
    // Read after the wait: a held load returns what the store contains once the latch opens.
    T value = s->stored;
    co_return value;
}

// The value is a by-value parameter, so it lives in the coroutine frame and survives the wait on
// the latch.
template <typename T> QCoro::Task<> fakeSave(FakeStore<T> *s, T value) {
    // Taken before any wait, so numbers follow the order in which saves were started, not the
    // order in which they finish.
    const int number = s->saves++;
    // A lookup with find, since operator[] would insert a null latch for a save nobody holds.
    if (const auto hold = s->holdSave.find(number); hold != s->holdSave.end()) {
        Latch::Awaiter held = hold->second->wait();
        co_await held;
    }
    // Thrown before the store is touched: a failed save leaves the stored value alone and adds
    // nothing to the saved list.
    if (s->failSave.count(number))
        throw std::runtime_error("disk full");
    s->stored = value;
    s->saved << value;
}

// How a launched task ended. The error stays empty on success, so tests compare it with an empty
// string.
struct Outcome {
    bool done = false;
    QString error;
};

// Turns a std::exception into text, so that a test can launch a task that fails and look at the
// result later. The done flag is set last, after the error, so whoever sees it set can read the
// error.
QCoro::Task<> track(QCoro::Task<> task, Outcome *outcome) {
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        outcome->error = QString::fromUtf8(e.what());
    }
    outcome->done = true;
}

// The task without its value.
template <typename T> QCoro::Task<> drop(QCoro::Task<T> task) { co_await std::move(task); }

// Runs the event loop until each outcome is done. Callers assert the result first, because an
// error read from an unfinished task would be empty and look like success.
bool settle(const std::initializer_list<const Outcome *> outcomes) {
    return test::processEventsUntil([&] {
        for (const Outcome *o : outcomes)
            if (!o->done)
                return false;
        return true;
    });
}

// Destinations that differ only in id, name and password, so a comparison that fails points at one
// of those three.
TransferTarget target(const QString &id, const QString &name, const QString &password = {}) {
    return TransferTarget(id).copyWith({.name = name, .kind = TargetKind::sftp, .host = "nas", .port = 22,
                                        .username = "me", .password = password});
}

// Shows order, identity and name in one comparison, for example "a:Alpha". Passwords are not part
// of it and need their own check.
QStringList ids(const QList<TransferTarget> &targets) {
    QStringList out;
    for (const TransferTarget &t : targets)
        out << t.id() + ":" + t.name();
    return out;
}

// The same for rules, with the destination in place of the name; a rule with no destination gives
// "r3:".
QStringList ids(const QList<AutoTransferRule> &rules) {
    QStringList out;
    for (const AutoTransferRule &r : rules)
        out << r.id() + ":" + r.targetId();
    return out;
}

// The callbacks hold the store by reference, so it is declared before the controller in the tests
// and outlives it.
TargetsController::Deps fakeTargets(FakeStore<QList<TransferTarget>> &store) {
    TargetsController::Deps deps;
    // The lambda is no coroutine itself: it hands the store's address to one, so the running task
    // does not depend on the lambda's captures.
    deps.load = [&store] { return fakeLoad(&store); };
    deps.save = [&store](QList<TransferTarget> targets) { return fakeSave(&store, std::move(targets)); };
    // The co_return makes the lambda a coroutine that finishes at once; nothing is recorded for
    // it.
    deps.deleteSecrets = [](QString) -> QCoro::Task<> { co_return; };
    deps.clearTransferred = [](QString) -> QCoro::Task<> { co_return; };
    return deps;
}

SettingsController::Deps fakeSettings(FakeStore<AppSettings> &store) {
    SettingsController::Deps deps;
    deps.load = [&store] { return fakeLoad(&store); };
    deps.save = [&store](AppSettings settings) { return fakeSave(&store, std::move(settings)); };
    deps.computerName = [] { return QStringLiteral("Studio"); };
    return deps;
}

// Both the store and the clock are kept by address and must outlive the controller.
RulesController::Deps fakeRules(FakeStore<QList<AutoTransferRule>> &store, Clock &clock) {
    RulesController::Deps deps;
    deps.load = [&store] { return fakeLoad(&store); };
    deps.save = [&store](QList<AutoTransferRule> rules) { return fakeSave(&store, std::move(rules)); };
    deps.clock = &clock;
    return deps;
}

const TransferTarget kA = target("a", "Alpha"), kB = target("b", "Beta"), kC = target("c", "Gamma");

// A write issued during the first read must wait for it and share it. Otherwise it would save a
// list built on nothing and lose the stored entries.
TEST(Controllers, WritesWaitForTheFirstLoad) {
    // The start-up's loads are held; the user changes things meanwhile.
    Latch hold;
    FakeStore<QList<TransferTarget>> targets{.stored = {kA, kB}, .holdLoad = &hold};
    FakeStore<AppSettings> settings{.stored = AppSettings::defaults().copyWith({.deviceName = "Desk", .concurrency = 2}),
                                    .holdLoad = &hold};
    TargetsController targetsController(fakeTargets(targets));
    SettingsController settingsController(fakeSettings(settings));

    Outcome loadT, loadS, upserted, patched;
    // Launched, not run with runSync: the latch these tasks wait for is opened further down in
    // this same function.
    launch(track(drop(targetsController.load()), &loadT));
    launch(track(drop(settingsController.load()), &loadS));
    launch(track(targetsController.upsert(kC), &upserted));
    // A patch is a function of the settings, so it can be applied to the loaded ones. That is how
    // "Desk" and 2 survive next to the changed flag.
    launch(track(settingsController.patch([](const AppSettings &s) { return s.copyWith({.notificationsEnabled = false}); }),
                 &patched));
    // Gives a premature save or publication its chance to happen; without this the two checks
    // below would prove little.
    test::drainEvents();
    EXPECT_TRUE(targetsController.state().isEmpty()) << "nothing published before the stored list";
    EXPECT_EQ(targets.saves + settings.saves, 0);

    hold.open();
    ASSERT_TRUE(settle({&loadT, &loadS, &upserted, &patched}));
    for (const Outcome *o : {&loadT, &loadS, &upserted, &patched})
        EXPECT_EQ(o->error, QString());
    // One read each, though both a load and a write asked for the stored value.
    EXPECT_EQ(targets.loads, 1);
    EXPECT_EQ(settings.loads, 1);
    EXPECT_EQ(ids(targetsController.state()), (QStringList{"a:Alpha", "b:Beta", "c:Gamma"}));
    EXPECT_EQ(ids(targets.stored), ids(targetsController.state()));
    // With no save recorded, value(0) gives a default object, so the test fails on the comparisons
    // instead of indexing an empty list.
    const AppSettings expected = settings.saved.value(0);
    EXPECT_EQ(expected.deviceName(), QStringLiteral("Desk"));
    EXPECT_EQ(expected.concurrency(), 2);
    EXPECT_FALSE(expected.notificationsEnabled());
    EXPECT_EQ(settingsController.state(), expected);

    // A later load reads nothing again.
    EXPECT_EQ(ids(runSync(targetsController.load())), ids(targetsController.state()));
    EXPECT_EQ(targets.loads, 1);
}

// A write needs the stored list and reads it if no load has succeeded. With no earlier load it
// tries twice at most; after a failed start-up load it tries once more.
TEST(Controllers, WriteWithoutLoadOrAfterAFailedOne) {
    test::FakeClock clock;
    const AutoTransferRule rule = AutoTransferRule("r1").copyWith({.targetId = "a"});
    struct Case {
        const char *label;
        bool loadFirst; // the start-up's load ran (and failed, when failLoads > 0)
        int failLoads;
        bool writeFails;
        // Reads expected in total, the start-up's included. In the last case the load uses up one
        // failure and the write the other, which makes 2.
        int loads;
    };
    for (const Case &c : {Case{"no load yet: the write starts it", false, 0, false, 1},
                          Case{"one failed read: the write tries again", false, 1, false, 2},
                          Case{"the start-up's load failed: the write tries again", true, 1, false, 2},
                          Case{"two failed reads: the write throws", false, 2, true, 2},
                          Case{"start-up failed, the retry too: throws", true, 2, true, 2}}) {
        SCOPED_TRACE(c.label);
        FakeStore<QList<AutoTransferRule>> store{.stored = {rule}, .failLoads = c.failLoads};
        RulesController controller(fakeRules(store, clock));
        if (c.loadFirst) {
            EXPECT_THROW(runSync(controller.load()), std::runtime_error);
        }
        if (c.writeFails) {
            // With the list unread, nothing may be saved: an empty list written here would wipe
            // out the stored r1.
            EXPECT_THROW(runSync(controller.markRan("r1")), std::runtime_error);
            EXPECT_TRUE(controller.state().isEmpty());
            EXPECT_EQ(store.saves, 0);
        } else {
            runSync(controller.markRan("r1"));
            // An assertion that stops the test, since the next line indexes the list.
            ASSERT_EQ(controller.state().size(), 1);
            EXPECT_EQ(controller.state()[0].lastRunAt(), clock.now());
            EXPECT_EQ(store.saved.size(), 1);
        }
        EXPECT_EQ(store.loads, c.loads);
    }
}

TEST(Controllers, SavesRunOneAtATimeInCallOrder) {
    for (const bool firstFails : {false, true}) {
        SCOPED_TRACE(firstFails ? "the first save fails" : "the first save is slow");
        Latch slow;
        // Save 0 is held in both passes; in the failing pass it also throws, but only after the
        // latch opens.
        FakeStore<AppSettings> store{.holdSave = {{0, &slow}}};
        if (firstFails)
            store.failSave = {0};
        SettingsController controller(fakeSettings(store));
        runSync(controller.load());
        const AppSettings first = controller.state().copyWith({.concurrency = 1});
        // Built from the loaded settings, not from the first change. Each update carries a
        // complete value, so the later one replaces the earlier.
        const AppSettings second = controller.state().copyWith({.concurrency = 4});

        Outcome o1, o2;
        launch(track(controller.update(first), &o1));
        // No events are processed between the launch and this check, so update has to publish
        // before it first waits. Destinations differ: they are published only after their save.
        EXPECT_EQ(controller.state(), first) << "published before the save";
        launch(track(controller.update(second), &o2));
        EXPECT_EQ(controller.state(), second);
        test::drainEvents();
        // The store counts a save on entry, so 1 means the second has not even been started.
        EXPECT_EQ(store.saves, 1) << "the second save waits for the first";
        slow.open();
        ASSERT_TRUE(settle({&o1, &o2}));
        // The error belongs to the first caller alone; the second save still runs and succeeds.
        EXPECT_EQ(o1.error, firstFails ? QStringLiteral("disk full") : QString());
        EXPECT_EQ(o2.error, QString());
        EXPECT_EQ(store.stored, second);
        // Only the second value when the first save failed, otherwise both.
        EXPECT_EQ(store.saved.size(), firstFails ? 1 : 2);
        // A failed earlier save does not roll back the newer published state.
        EXPECT_EQ(controller.state(), second);
    }
}

// The controllers on the real stores: a preference file, a database, the fake keychain.
class RealStores : public ::testing::Test {
protected:
    // Declared first, so it exists before the stores that take paths in it and is deleted after
    // they are gone.
    QTemporaryDir m_dir;
    PreferenceStore m_prefs{m_dir.filePath("Murnavelle/murnavelle.conf")};
    std::shared_ptr<test::FakeSecureStore> m_secrets = std::make_shared<test::FakeSecureStore>();
    AppDatabase m_db{m_dir.filePath("murnavelle.db")};
    test::FakeClock m_clock;
    // A new repository on every call, over the same preferences and keychain. Reading through it
    // shows what was stored, not what a controller holds in its state.
    TargetsRepository targetsRepo() const { return TargetsRepository(m_prefs, m_secrets); }
};

TEST_F(RealStores, Destinations) {
    runSync(targetsRepo().save({target("a", "Alpha", "pw-a"), target("b", "Beta", "pw-b"), kC}));
    runSync(RulesRepository(m_prefs).save({AutoTransferRule("r1").copyWith({.targetId = "a"})}));
    // The same asset under both destinations, so removing "a" must clear by destination and leave
    // the row of "b".
    runSync(m_db.markTransferred("a", "DCIM/1.jpg", std::nullopt, 10));
    runSync(m_db.markTransferred("b", "DCIM/1.jpg", std::nullopt, 10));
    TargetsController controller(TargetsController::Deps::of(targetsRepo(), &m_db));
    EXPECT_EQ(ids(runSync(controller.load())), (QStringList{"a:Alpha", "b:Beta", "c:Gamma"}));
    EXPECT_EQ(controller.state()[0].password(), QStringLiteral("pw-a"));

    // An existing id keeps its place.
    runSync(controller.upsert(target("b", "Beta 2", "pw-b")));
    EXPECT_EQ(ids(controller.state()), (QStringList{"a:Alpha", "b:Beta 2", "c:Gamma"}));
    EXPECT_EQ(ids(runSync(targetsRepo().load())), ids(controller.state()));

    // Counted from here, so the upsert above is not included.
    int published = 0;
    QObject::connect(&controller, &ProviderBase::changed, &controller, [&published] { ++published; });
    runSync(controller.remove("a"));
    // One publication, though the removal touches the list, the keychain and the database.
    EXPECT_EQ(published, 1);
    EXPECT_EQ(ids(controller.state()), (QStringList{"b:Beta 2", "c:Gamma"}));
    EXPECT_EQ(ids(runSync(targetsRepo().load())), ids(controller.state()));
    EXPECT_EQ(m_secrets->items.count(TargetsRepository::passwordKey("a")), 0u);
    EXPECT_EQ(m_secrets->items.count(TargetsRepository::passwordKey("b")), 1u);
    EXPECT_TRUE(m_secrets->calls.contains("remove " + TargetsRepository::passwordKey("a")));
    EXPECT_FALSE(m_secrets->calls.contains("remove " + TargetsRepository::privateKeyKey("a"))) << "it never had one";
    EXPECT_TRUE(runSync(m_db.transferredAssetIds("a")).isEmpty());
    EXPECT_EQ(runSync(m_db.transferredAssetIds("b")).size(), 1);
    EXPECT_EQ(ids(runSync(RulesRepository(m_prefs).load())), QStringList{"r1:a"}) << "its rule stays";
}

// A save that fails leaves the list, the settings file and the keychain as they were:
// secrets go first, and those this save wrote are taken back.
TEST_F(RealStores, AFailedDestinationSaveChangesNothing) {
    runSync(targetsRepo().save({target("a", "Alpha", "pw-a")}));
    TargetsController controller(TargetsController::Deps::of(targetsRepo(), &m_db));
    runSync(controller.load());
    const QList<TransferTarget> before = controller.state();
    // A copy of the whole map, so a leftover new key shows up as well as a changed or missing one.
    const std::map<QString, QString> keysBefore = m_secrets->items;
    // Reads the bytes from disk on each call; a file that cannot be opened gives an empty array.
    const auto settingsText = [this] {
        QFile f(m_prefs.filePath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const QByteArray fileBefore = settingsText();
    struct Case {
        const char *label;
        bool noKeychain;                // every write fails
        QList<TransferTarget> upserts; // the second one's password write fails
    };
    // In the second case the password of "a" can be written as "pw-a2" before the one for "m" is
    // refused, so the keychain has to return to "pw-a".
    for (const Case &c : {Case{"no keychain at all", true, {target("n", "New", "pw-n")}},
                          Case{"a changed password, then a new one that fails", false,
                               {target("a", "Alpha", "pw-a2"), target("m", "Other", "pw-m")}}}) {
        SCOPED_TRACE(c.label);
        m_secrets->failWrites = c.noKeychain;
        m_secrets->failingWrites = {TargetsRepository::passwordKey("m")};
        int published = 0;
        // Kept so it can be cut at the end of the pass: the counter is local to the loop body,
        // while the controller goes on publishing after the loop.
        const QMetaObject::Connection counting =
            QObject::connect(&controller, &ProviderBase::changed, &controller, [&published] { ++published; });
        if (c.upserts.size() == 1) {
            EXPECT_THROW(runSync(controller.upsert(c.upserts[0])), SecureStoreError);
        } else {
            // Both changes in one save: the list with both is what the store refuses.
            EXPECT_THROW(runSync(targetsRepo().save({c.upserts[0], c.upserts[1]})), SecureStoreError);
            EXPECT_THROW(runSync(controller.upsert(c.upserts[1])), SecureStoreError);
        }
        QObject::disconnect(counting);
        EXPECT_EQ(published, 0);
        EXPECT_EQ(controller.state(), before);
        EXPECT_EQ(m_secrets->items, keysBefore);
        EXPECT_EQ(settingsText(), fileBefore);
        EXPECT_EQ(ids(runSync(targetsRepo().load())), ids(before));
    }

    // With the keychain back the same change lands everywhere.
    m_secrets->failWrites = false;
    m_secrets->failingWrites.clear();
    runSync(controller.upsert(target("n", "New", "pw-n")));
    EXPECT_EQ(ids(controller.state()), (QStringList{"a:Alpha", "n:New"}));
    EXPECT_EQ(m_secrets->items[TargetsRepository::passwordKey("n")], QStringLiteral("pw-n"));
    EXPECT_EQ(runSync(targetsRepo().load()), controller.state());
}

// Two quick changes: the second builds on the first, published each once saved.
TEST_F(RealStores, QuickChangesBuildOnEachOther) {
    TargetsController controller(TargetsController::Deps::of(targetsRepo(), &m_db));
    runSync(controller.load());
    Outcome o1, o2;
    launch(track(controller.upsert(target("a", "Alpha", "pw-a")), &o1));
    // Launched before the first has settled. If it built on the list as it was at the call, "a"
    // would be missing from the result.
    launch(track(controller.upsert(target("b", "Beta", "pw-b")), &o2));
    ASSERT_TRUE(settle({&o1, &o2}));
    EXPECT_EQ(o1.error, QString());
    EXPECT_EQ(o2.error, QString());
    EXPECT_EQ(ids(controller.state()), (QStringList{"a:Alpha", "b:Beta"}));
    EXPECT_EQ(runSync(targetsRepo().load()), controller.state());
}

TEST_F(RealStores, Rules) {
    const AutoTransferRule r1 = AutoTransferRule("r1").copyWith({.targetId = "a"});
    const AutoTransferRule r2 = AutoTransferRule("r2").copyWith({.targetId = "b"});
    runSync(RulesRepository(m_prefs).save({r1, r2}));
    RulesController controller(RulesController::Deps::of(RulesRepository(m_prefs), m_clock));
    QList<std::pair<QString, Timestamp>> ran;
    QObject::connect(&controller, &RulesController::ran, &controller,
                     [&ran](const QString &id, Timestamp at) { ran.append({id, at}); });
    EXPECT_EQ(ids(runSync(controller.load())), (QStringList{"r1:a", "r2:b"}));

    // A known id is replaced in place, so r1 stays first; the unknown r3 goes to the end.
    runSync(controller.upsert(r1.copyWith({.targetId = "c"})));
    runSync(controller.upsert(AutoTransferRule("r3")));
    EXPECT_EQ(ids(controller.state()), (QStringList{"r1:c", "r2:b", "r3:"}));

    // Moves the clock away from its value at construction, so a time stamp taken earlier than the
    // call would not match.
    m_clock.advance(std::chrono::minutes(5));
    runSync(controller.markRan("r2"));
    EXPECT_EQ(controller.state()[1].lastRunAt(), m_clock.now());
    EXPECT_EQ(ran, (QList<std::pair<QString, Timestamp>>{{"r2", m_clock.now()}}));
    EXPECT_EQ(runSync(RulesRepository(m_prefs).load()), controller.state());

    // An unknown id: the list is saved unchanged and nobody is told.
    int published = 0;
    QObject::connect(&controller, &ProviderBase::changed, &controller, [&published] { ++published; });
    const QList<AutoTransferRule> before = controller.state();
    runSync(controller.markRan("nope"));
    // The changed signal still fires once, even though the list is equal; it is the ran signal
    // that stays silent.
    EXPECT_EQ(published, 1);
    EXPECT_EQ(controller.state(), before);
    EXPECT_EQ(ran.size(), 1);

    runSync(controller.remove("r1"));
    EXPECT_EQ(ids(controller.state()), (QStringList{"r2:b", "r3:"}));
    EXPECT_EQ(runSync(RulesRepository(m_prefs).load()), controller.state());
}

// A generic device name is replaced by the computer's name in the published settings, while a
// chosen one such as "Desk" is kept. The stored name changes only when something is saved.
TEST_F(RealStores, Settings) {
    struct Case {
        QString stored;
        QString published;
    };
    for (const Case &c : {Case{"iPad", "Studio"}, Case{"iPhone", "Studio"}, Case{"My Phone", "Studio"},
                          Case{"Unknown device", "Studio"}, Case{"Desk", "Desk"}}) {
        SCOPED_TRACE(c.stored.toStdString());
        QList<bool> wifi;
        test::HostRig rig([&wifi](const MethodCall &call, const MethodResult &r) {
            // Returning false leaves other method calls unhandled by this callback.
            if (call.method != QLatin1String("iphone.setAutoWifi"))
                return false;
            // A missing or non-boolean argument counts as true, which the first check, expecting
            // false, would catch.
            wifi << call.arguments["on"].boolean().value_or(true);
            r.success();
            return true;
        });
        // Empty until the callback runs, and an empty optional is not equal to false, so the check
        // below also proves the call was made.
        std::optional<bool> notifications;
        const AppSettings stored =
            AppSettings::defaults().copyWith({.deviceName = c.stored, .notificationsEnabled = false, .iphoneWifi = false});
        runSync(SettingsRepository(m_prefs).save(stored));

        SettingsController::Deps deps = SettingsController::Deps::withRepository(SettingsRepository(m_prefs));
        deps.computerName = [] { return QStringLiteral("Studio"); };
        deps.setNotificationsEnabled = [&notifications](bool on) { notifications = on; };
        // A plain pointer into the rig, which is declared before the controller and so outlives
        // it.
        MacSystem *system = rig.system.get();
        // Nobody waits for this task, which is why the checks on the recorded values process
        // events first.
        deps.setIPhoneWifi = [system](bool on) { launch(system->setIPhoneWifi(on)); };
        SettingsController controller(std::move(deps));

        EXPECT_EQ(runSync(controller.load()).deviceName(), c.published);
        EXPECT_EQ(runSync(SettingsRepository(m_prefs).load()).deviceName(), c.stored) << "kept until the next save";
        EXPECT_EQ(notifications, false);
        ASSERT_TRUE(test::processEventsUntil([&] { return !wifi.isEmpty(); }));
        // Compares the whole list: the load passed on the stored setting exactly once.
        EXPECT_EQ(wifi, QList<bool>{false});

        // The patch changes only the Wi-Fi flag, but the save writes the complete settings. So a
        // stored "iPad" becomes "Studio" in the file here.
        runSync(controller.patch([](const AppSettings &s) { return s.copyWith({.iphoneWifi = true}); }));
        EXPECT_EQ(runSync(SettingsRepository(m_prefs).load()).deviceName(), c.published);
        EXPECT_EQ(notifications, false);
        // Two calls: one from the load, one from the patch.
        ASSERT_TRUE(test::processEventsUntil([&] { return wifi.size() == 2; }));
        EXPECT_EQ(wifi.last(), true);
    }
}

} // namespace
} // namespace mv
