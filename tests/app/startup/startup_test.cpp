// The start-up sequence on recording services (and once on the real discovery
// service), the automatic-transfer runner on a fake engine and clock, and the
// background schedule's flags.

#include "app/core/log.h"
#include "app/data/stores/preference_store.h"
#include "app/services/auto/background_scheduler.h"
#include "app/services/media/media_library.h"
#include "app/state/common/app_providers.h"
#include "app/state/common/peer_id.h"
#include "app/state/devices/saved_devices.h"
#include "app/state/ingest/ingest_controller.h"
#include "app/state/settings/rule_run.h"
#include "app/state/shell/startup.h"
#include "auto_fakes.h"
#include "discovery_rig.h"
#include "startup_fakes.h"

#include "mv_test/async.h"
#include "mv_test/fake_clock.h"
#include "mv_test/fake_photo_library.h"
#include "mv_test/log_lines.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

// Google Test would otherwise print a QString as a container, one QChar after another, and
// failures would be unreadable. It looks for PrintTo in the type's own namespace, here the global
// one.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList &l, std::ostream *os) { *os << l.join(QStringLiteral(" | ")).toStdString(); }

namespace mv {
namespace {

using test::Calls;
using test::runSync;

template <typename T> QCoro::Task<T> given(T value) { co_return value; }
// The `co_return` is not reached, but it makes this function a coroutine: the throw then ends up
// in the task and surfaces when it is awaited. Without it the exception would leave the call
// itself.
template <typename T> QCoro::Task<T> failing(QString message) {
    throw std::runtime_error(message.toStdString());
    co_return T{};
}
QCoro::Task<> done() { co_return; }

// The lines the start-up writes under the `app` tag, each as its level and message.
QStringList appLines() { return test::logLines(QStringLiteral("app")); }

// A container whose controllers read given values and record their loads, and a
// recording service for every slot.
struct StartupRig {
    // Declared first because the recorders below bind a reference to it as they are built; members
    // are built in the order of their declaration.
    Calls calls;
    test::RecordingSavedDevices saved{calls};
    test::RecordingDiscovery discovery{calls};
    test::RecordingServer server{calls};
    test::RecordingAutoTransfer autoTransfer{calls};
    test::RecordingScheduler scheduler{calls};
    test::RecordingIngest ingest{calls};
    // An optional, so that a test can put another set of services in place. Destroyed before the
    // services above, it empties the slots while they still exist.
    std::optional<test::SlotGuard> slots;
    std::shared_ptr<test::FakeSecureStore> secrets = std::make_shared<test::FakeSecureStore>();
    test::FakeClock clock;

    // The port, name and concurrency come back in the expected calls and requests, so changing
    // them here changes those too.
    AppSettings stored = AppSettings::defaults().copyWith(
        {.serverPort = 5580, .deviceName = QStringLiteral("Desk"), .concurrency = 2});
    QList<TransferTarget> targets{TransferTarget(QStringLiteral("t1")).copyWith({.name = QStringLiteral("NAS")})};
    // The rule has no run time yet, so a `lastRunAt` seen later was set by the test's own run.
    QList<AutoTransferRule> rules{AutoTransferRule(QStringLiteral("r1")).copyWith(
        {.targetId = QStringLiteral("t1"), .enabled = true, .trigger = AutoTrigger::schedule})};
    // Makes the load of the destinations fail, which sits in the middle of the start-up's steps.
    bool failTargets = false;

    ProviderContainer container; // last: its providers go before the services above

    explicit StartupRig(bool fillSlots = true) {
        // The log is shared by the whole process; clearing it here leaves only this rig's lines
        // for the tests that compare them in full.
        Log::instance().clear();
        if (fillSlots)
            slots.emplace(&server, &discovery, &saved, &autoTransfer, &scheduler, &ingest);
        else
            slots.emplace(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);

        // The overrides capture `this`, so the rig must stay where it was built. They read its
        // fields when the load runs, which lets a test change `stored`, `rules` or `failTargets`
        // after building the rig but before the load.
        container.overrideWith(settingsProvider, [this](ProviderContainer &) {
            SettingsController::Deps deps;
            deps.load = [this] {
                calls << "settings.load";
                return given(stored);
            };
            deps.save = [](AppSettings) { return done(); };
            return std::make_unique<SettingsController>(std::move(deps));
        });
        container.overrideWith(targetsProvider, [this](ProviderContainer &) {
            TargetsController::Deps deps;
            deps.load = [this] {
                calls << "targets.load";
                // Both branches are tasks of the same type, so a failed load takes the same path
                // as a good one and differs only in what awaiting it does.
                return failTargets ? failing<QList<TransferTarget>>(QStringLiteral("the destinations are unreadable"))
                                   : given(targets);
            };
            deps.save = [](QList<TransferTarget>) { return done(); };
            deps.deleteSecrets = [](QString) { return done(); };
            deps.clearTransferred = [](QString) { return done(); };
            return std::make_unique<TargetsController>(std::move(deps));
        });
        container.overrideWith(rulesProvider, [this](ProviderContainer &) {
            RulesController::Deps deps;
            deps.load = [this] {
                calls << "rules.load";
                return given(rules);
            };
            deps.save = [](QList<AutoTransferRule>) { return done(); };
            deps.clock = &clock;
            // The slot is looked up when the provider is built, not when the rig is, so a service
            // swapped in before the first read of the rules is the one that hears of their runs.
            return makeRulesController(std::move(deps), autoTransferSlot());
        });
        container.overrideWith(serverPasswordProvider,
                               [this](ProviderContainer &) { return std::make_unique<ReceivePasswordController>(secrets); });
    }

    // Each of the four hooks logs its name and finishes at once. `peerId` and `runner` are left
    // unset for tests to fill in.
    StartupServices services() {
        StartupServices s;
        s.deviceInfo = [this] {
            calls << "deviceInfo.init";
            return done();
        };
        s.network = [this] {
            calls << "network.init";
            return done();
        };
        s.notifications = [this] {
            calls << "notifications.init";
            return done();
        };
        s.hostBridge = [this] { calls << "hostBridge"; };
        return s;
    }

    // Reading the provider is what starts the sequence, so stored values, slots and latches have
    // to be in place before this call. The services are copied into the override. The provider
    // returned belongs to the container and lives no longer than the rig.
    FutureProvider<StartupDone> &bootstrap(StartupServices s) {
        container.overrideWith(bootstrapProvider,
                               [s](ProviderContainer &ref) { return makeBootstrapProvider(ref, s); });
        return container.read(bootstrapProvider);
    }
};

TEST(Startup, StepsRunInOrderOnceEachAwaited) {
    StartupRig rig;
    test::Latch savedLoaded;
    // The latch holds the eighth step, in the middle of the sequence, so steps exist on both sides
    // of it.
    rig.saved.hold = &savedLoaded;
    FutureProvider<StartupDone> &bootstrap = rig.bootstrap(rig.services());
    EXPECT_TRUE(bootstrap.state().loading);
    // A waiter on the latch shows that the first load has got as far as its wait. Draining the
    // events afterwards gives later steps every chance to run too early, which the last recorded
    // call would reveal.
    ASSERT_TRUE(test::processEventsUntil([&] { return savedLoaded.waiting() > 0; }));
    test::drainEvents();
    EXPECT_EQ(rig.calls.last(), "savedDevices.firstLoad") << "nothing goes on while a step is pending";
    EXPECT_TRUE(bootstrap.state().loading);
    savedLoaded.open();
    runSync(bootstrap.future());
    // Discovery starts twice: first with announce=0, when there is no server to announce, then
    // with announce=1 once the server runs. The server's port and the device's name come from the
    // stored settings, so the loads have to precede both.
    EXPECT_EQ(rig.calls, (QStringList{
                             "deviceInfo.init",
                             "network.init",
                             "notifications.init",
                             "settings.load",
                             "targets.load",
                             "rules.load",
                             "hostBridge",
                             "savedDevices.firstLoad",
                             "discovery.refresh",
                             "discovery.start announce=0 password=0 Desk 5580",
                             "server.start 5580",
                             // the server's announcement step
                             "discovery.refresh",
                             "discovery.start announce=1 password=0 Desk 5580",
                             "auto.setRunner",
                             "auto.configure rules=1 targets=1",
                             "auto.start",
                             "scheduler.sync enabled=1 allWifi=1",
                             "ingest.startRecheckSchedule",
                         }));
    EXPECT_EQ(rig.discovery.lastId, selfPeerId());
    EXPECT_TRUE(rig.container.read(serverProvider).state().running);
    EXPECT_EQ(appLines(), QStringList{"INFO Murnavelle ready"});
    // The secure store holds nothing here, so the password is asked for and found missing, which
    // agrees with the password=0 in the calls above.
    EXPECT_TRUE(rig.secrets->calls.contains(QStringLiteral("read receive_server_password")));

    // Read again, the task neither runs again nor changes its outcome.
    EXPECT_FALSE(bootstrap.state().loading);
    EXPECT_FALSE(bootstrap.state().hasError());
    // Reads the provider through the container again rather than through the reference kept above,
    // as a second user of it would. The outcome is already there, and the count stays at 1.
    runSync(rig.container.read(bootstrapProvider).future());
    EXPECT_EQ(bootstrap.runs(), 1);
    EXPECT_EQ(rig.calls.count("deviceInfo.init"), 1);
}

// The real saved-devices controller in its slot, and this installation's peer id
// loaded beside its first load, before discovery starts.
TEST(Startup, WaitsForTheSavedDevicesAndAnnouncesTheStoredPeerId) {
    QTemporaryDir dir;
    const PreferenceStore store(dir.filePath(QStringLiteral("murnavelle.conf")));
    // One stored camera, so that a list that was read can be told from an empty one.
    runSync(store.setString(QStringLiteral("saved_devices"),
                            QStringLiteral(R"([{"key":"ptp:A","kind":"camera","name":"Cam"}])")));
    runSync(store.setString(QStringLiteral("peer_id"), QStringLiteral("k3x9a0")));
    StartupRig rig;
    // Built before the controller that is given it, and so destroyed after it.
    StateProvider<QList<ExplorerSource>> sources;
    const auto controller = makeSavedDevicesController({store, &rig.clock}, sources);
    // Replaces the recording fake before the bootstrap is read; the sequence takes whatever the
    // slot holds when it gets there.
    savedDevicesSlot() = controller.get(); // the rig's guard empties the slot again
    StartupServices services = rig.services();
    // Starts at -1, so that "the id was never loaded" differs from "loaded while no device was
    // there", which would be 0.
    qsizetype savedWhenIdLoads = -1;
    // Notes how many devices the controller holds at the moment the id is asked for. A 1 proves
    // that their load had finished by then; 0 would mean that the start-up had not waited.
    services.peerId = [&] {
        savedWhenIdLoads = controller->state().size();
        return loadSelfPeerId(store);
    };
    runSync(rig.bootstrap(services).future());
    EXPECT_EQ(savedWhenIdLoads, 1) << "the stored devices were read before the start-up went on";
    // The stored id has to be loaded before discovery starts, since `start` is handed the id as an
    // argument and the fake keeps what it was given.
    EXPECT_EQ(rig.discovery.lastId, "k3x9a0");
    EXPECT_EQ(selfPeerId(), "k3x9a0");
    EXPECT_EQ(appLines().last(), "INFO Murnavelle ready");
}

// Runs the whole sequence for each combination and looks only at the network calls. The "refresh"
// comes first in every row, even with both settings off. A start from discovery's own step needs
// `discoverable`; a running server then refreshes and starts it again.
TEST(Startup, DiscoveryAndServerFollowTheSettings) {
    struct Case {
        bool discoverable;
        bool serverEnabled;
        bool passwordStored; // "Require a password" is on in every case
        QStringList expected;
    };
    // The %1 is filled per row with the password flag: 1 only where a password is stored.
    // Requiring one without having any still gives 0.
    const QString listen = "discovery.start announce=0 password=%1 Desk 5580";
    const QString announce = "discovery.start announce=1 password=%1 Desk 5580";
    const QList<Case> cases{
        {true, true, false, {"discovery.refresh", listen.arg(0), "server.start 5580", "discovery.refresh", announce.arg(0)}},
        {true, false, false, {"discovery.refresh", listen.arg(0)}},
        // Not discoverable: the server's start still has discovery listen, silent.
        {false, true, false, {"discovery.refresh", "server.start 5580", "discovery.refresh", listen.arg(0)}},
        {false, false, false, {"discovery.refresh"}},
        // The stored receive password is loaded before discovery starts.
        {true, true, true, {"discovery.refresh", listen.arg(1), "server.start 5580", "discovery.refresh", announce.arg(1)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "discoverable=" << c.discoverable << " serverEnabled=" << c.serverEnabled
                                        << " password=" << c.passwordStored);
        // A new rig for each row, because the bootstrap runs once per container and the recorded
        // calls add up.
        StartupRig rig;
        rig.stored = rig.stored.copyWith(
            {.serverEnabled = c.serverEnabled, .serverRequiresPassword = true, .discoverable = c.discoverable});
        if (c.passwordStored)
            rig.secrets->items["receive_server_password"] = "opensesame";
        runSync(rig.bootstrap(rig.services()).future());
        // Keeps the order of the recorded calls while leaving out the loads and other services, so
        // a row lists only what its settings influence.
        QStringList network;
        for (const QString &call : rig.calls)
            if (call.startsWith("discovery.") || call.startsWith("server."))
                network << call;
        EXPECT_EQ(network, c.expected);
        // The server's state follows its own setting alone; discoverability doesn't stop it from
        // running.
        EXPECT_EQ(rig.container.read(serverProvider).state().running, c.serverEnabled);
        EXPECT_EQ(appLines().last(), "INFO Murnavelle ready");
    }
}

TEST(Startup, AnErrorInAStepEndsTheSequence) {
    StartupRig rig;
    rig.failTargets = true;
    FutureProvider<StartupDone> &bootstrap = rig.bootstrap(rig.services());
    try {
        runSync(bootstrap.future());
        // Reached only if awaiting the task did not throw. FAIL() records the failure and returns
        // from the test.
        FAIL() << "the start-up task finished";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "the destinations are unreadable");
    }
    // `targets.load` is logged before the load fails, so the failing step itself is the last
    // entry.
    EXPECT_EQ(rig.calls.last(), "targets.load") << "no later step ran";
    EXPECT_FALSE(rig.calls.contains("rules.load"));
    // The error takes the place of the "ready" line: this is the only line, so a stopped start-up
    // doesn't also report itself as ready.
    EXPECT_EQ(appLines(), QStringList{"ERROR start-up stopped: the destinations are unreadable"});
    EXPECT_FALSE(bootstrap.state().loading);
    // The provider keeps the error as its final state, no longer loading. The single run shows
    // that neither awaiting the task nor reading the state tries again.
    EXPECT_EQ(bootstrap.state().error, QStringLiteral("the destinations are unreadable"));
    EXPECT_EQ(bootstrap.runs(), 1);
}

TEST(Startup, EmptySlotsAreReportedAndSkipped) {
    {
        SCOPED_TRACE("later services missing");
        StartupRig rig(/*fillSlots=*/false);
        runSync(rig.bootstrap(rig.services()).future());
        // One line for each empty slot, in the order of the steps, and still "ready" at the end: a
        // missing service is skipped, whereas an error thrown by one that is there stops the
        // sequence.
        EXPECT_EQ(appLines(), (QStringList{
                                  "INFO SavedDevicesController not available",
                                  "INFO PeerDiscovery not available",
                                  "INFO ReceiveServer not available",
                                  "INFO AutoTransferService not available",
                                  "INFO BackgroundScheduler not available",
                                  "INFO IngestController not available",
                                  "INFO Murnavelle ready",
                              }));
        // The server's state stays "not running" although the settings ask for it, as there was
        // nothing to start.
        EXPECT_FALSE(rig.container.read(serverProvider).state().running);
        // No discovery, no peers: the provider never gets a value.
        EXPECT_FALSE(rig.container.read(peersProvider).state().hasValue());
    }
    {
        SCOPED_TRACE("every service missing");
        StartupRig rig(/*fillSlots=*/false);
        // A default StartupServices has all its hooks unset. What still runs are the three loads,
        // which go through the container's providers and not through a hook or a slot.
        runSync(rig.bootstrap(StartupServices{}).future());
        EXPECT_EQ(rig.calls, (QStringList{"settings.load", "targets.load", "rules.load"}));
        EXPECT_EQ(appLines(), (QStringList{
                                  "INFO DeviceInfo not available",
                                  "INFO NetworkService not available",
                                  "INFO Notifications not available",
                                  "INFO MacSystem not available",
                                  "INFO SavedDevicesController not available",
                                  "INFO PeerDiscovery not available",
                                  "INFO ReceiveServer not available",
                                  "INFO AutoTransferService not available",
                                  "INFO BackgroundScheduler not available",
                                  "INFO IngestController not available",
                                  "INFO Murnavelle ready",
                              }));
    }
}

// The real ingest controller in its slot: the sequence starts its schedule, and the
// first re-check waits a minute on the clock.
TEST(Startup, TheIngestControllerTakesItsSlot) {
    // Starts with empty slots because the controller needs the rig's container and clock, so it
    // can be built only after the rig.
    StartupRig rig(/*fillSlots=*/false);
    QTemporaryDir spool;
    ASSERT_TRUE(spool.isValid());
    IngestController::Deps deps;
    deps.clock = &rig.clock;
    deps.spoolRoot = [root = spool.path()] { return root; };
    IngestController controller(rig.container, std::move(deps));
    // `emplace` destroys the old guard before it builds the new one. The old one empties the slots
    // and the new one then fills them; the other way round they would all end up null.
    rig.slots.emplace(&rig.server, &rig.discovery, &rig.saved, &rig.autoTransfer, &rig.scheduler, &controller);
    runSync(rig.bootstrap(rig.services()).future());
    const QStringList lines = appLines();
    EXPECT_FALSE(lines.contains(QStringLiteral("INFO IngestController not available")));
    EXPECT_EQ(lines.last(), QStringLiteral("INFO Murnavelle ready"));
    // The timers wait on the fake clock, which this test doesn't advance, so no re-check runs and
    // both can be counted.
    EXPECT_GE(rig.clock.pendingTimers(), 2) << "the periodic re-check and the first one";
    controller.dispose();
}

TEST(Startup, PeersPassThroughFromTheFirstChange) {
    StartupRig rig;
    // Read before the change is emitted: the provider has to be built and listening by then, or
    // the signal would pass it by.
    StreamProvider<QList<Peer>> &peers = rig.container.read(peersProvider);
    EXPECT_FALSE(peers.state().hasValue()) << "no value until discovery's first change";
    const Peer peer{"p1", "Studio", "linux", "192.168.1.20", 5580, true, Timestamp::fromMs(1000)};
    // The value is checked straight afterwards with no events processed, so the change has to
    // reach the provider within this call.
    rig.discovery.emitPeers({peer});
    ASSERT_TRUE(peers.state().hasValue());
    EXPECT_EQ(*peers.state().value, QList<Peer>{peer});
}

// The sequence against the real discovery service on a loopback port of its own:
// it listens from the start-up on, and announces once the server runs.
TEST(Startup, DiscoveryListensThenAnnouncesWithTheServer) {
    // The engine and clock are built before the discovery service that uses them, and so go after
    // it.
    Engine engine;
    test::FakeClock clock;
    const quint16 port = test::freeUdpPort();
    // Its own port and the loopback broadcast address keep the messages on this machine and apart
    // from other instances.
    PeerDiscovery discovery(
        PeerDiscovery::Options{port, QStringList{test::kLoopbackBroadcast}, {}, &clock, engine.appMessenger(), {}});
    test::Wire wire(port);
    StartupRig rig;
    peerDiscoverySlot() = &discovery; // the rig's guard empties the slot again
    StreamProvider<QList<Peer>> &peers = rig.container.read(peersProvider);

    runSync(rig.bootstrap(rig.services()).future());
    EXPECT_EQ(appLines(), QStringList{"INFO Murnavelle ready"});
    EXPECT_EQ(discovery.boundPort(), port);
    // What the wire should hear: the program's tag, this installation's id, then the name and port
    // from the rig's stored settings. The text is matched as a prefix.
    const QByteArray own = QStringLiteral("MURNAVELLE/1|%1|Desk|linux|5580|0").arg(selfPeerId()).toUtf8();
    ASSERT_TRUE(test::processEventsUntil([&] { return !wire.heardStarting(own).empty(); }))
        << "the running server makes discovery announce";

    const QByteArray other = "MURNAVELLE/1|other|Studio|linux|5590|1";
    wire.send(other);
    // Waits for a list with something in it, since a first value could also be an empty list.
    ASSERT_TRUE(test::processEventsUntil([&] { return peers.state().hasValue() && !peers.state().value->isEmpty(); }));
    const Peer studio = peers.state().value->front();
    EXPECT_EQ(studio.id, "other");
    // The message sent above holds no address, so the host must come from where the packet was
    // sent. The port is the one the message names, 5590.
    EXPECT_EQ(studio.host, "127.0.0.1");
    EXPECT_EQ(studio.port, 5590);
    // Stopped and awaited while the engine and the clock are still there.
    runSync(discovery.stop());
}

// --- the runner

photolib::AssetPtr asset(const char *id, photolib::AssetType type, std::int64_t createdUs) {
    // A 640 by 480 asset whose title is its id. `createdUs` is what the runner's order goes by, so
    // tests give each asset its own value.
    auto a = std::make_shared<photolib::Asset>();
    a->id = QString::fromLatin1(id);
    a->title = a->id;
    a->type = type;
    a->width = 640;
    a->height = 480;
    a->createdUs = createdUs;
    return a;
}

// One rule's run per row, over a fake library, records and engine, without the start-up. The rows
// cover the ways a run can end: no album to select from, nothing unsent, a refusal by the engine,
// and a request. Each checks the request, the error, the rule's mark and the log together, since
// these have to agree.
TEST(Runner, Table) {
    using photolib::AssetType;
    struct Case {
        const char *name;
        bool withAlbum;
        QSet<QString> sent;
        bool refuse;
        bool transferVideos;
        QStringList requested; // empty: the engine is not asked
        // Whether the rule gets a run time. "Nothing new" counts as a run; a missing album and a
        // refusal do not.
        bool marked;
        QString error;
        bool nothingNew;
        QSet<QString> replaced{}; // files put in place again after their records were written
    };
    // In the fourth row `a2` is on record, which leaves creation times 4000, 3000 and 1000, so the
    // request is `a4`, `v3`, `a1`. In the last row all four are on record, but `a2` was changed
    // after its record was written and is therefore the only one to go.
    const QList<Case> cases{
        {"no album", false, {}, false, true, {}, false, {}, false},
        {"all sent", true, {"a1", "a2", "v3", "a4"}, false, true, {}, true, {}, true},
        {"engine refuses", true, {}, true, true, {}, false, "A transfer is already running", false},
        {"newest first, sent ones left out", true, {"a2"}, false, true, {"a4", "v3", "a1"}, true, {}, false},
        {"images only without videos", true, {}, false, false, {"a4", "a2", "a1"}, true, {}, false},
        {"a photo replaced since it was sent goes again", true, {"a1", "a2", "v3", "a4"}, false, true, {"a2"}, true,
         {}, false, {"a2"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartupRig rig;
        // With the setting off, the runner still leaves out what was sent, as "all sent" shows.
        // The setting itself is only passed on, and the request is checked for it below.
        rig.stored = rig.stored.copyWith({.skipAlreadyTransferred = false});
        auto library = std::make_shared<photolib::FakePhotoLibrary>();
        library->setRequestAnswer(photolib::PermissionState::authorized);
        if (c.withAlbum) {
            library->addAlbum("all", "All Photos", /*isAll=*/true);
            library->addAlbum("trip", "Trip");
            const auto add = [&](const char *id, AssetType type, std::int64_t created, QStringList albums) {
                photolib::Asset a = *asset(id, type, created);
                // Records are written at 1.7e12 ms; a file in place since is another photo.
                a.changedNs = (c.replaced.contains(QString::fromLatin1(id)) ? 1'700'000'000'001 : 1'600'000'000'000) *
                               std::int64_t(1'000'000);
                // A replaced file gets 1'700'000'000'001 ms, one millisecond after its record; the
                // others lie well before. The factor of a million turns this into nanoseconds,
                // about 1.7e18, which fits a signed 64-bit number.
                library->addAsset(a, albums);
            };
            // `a1` is in a second album as well, yet may be requested only once, and the request
            // has to name "All Photos" and not "Trip".
            add("a1", AssetType::image, 1000, {"trip"});
            add("a2", AssetType::image, 2000, {});
            add("v3", AssetType::video, 3000, {});
            add("a4", AssetType::image, 4000, {});
        }
        MediaLibrary media(library);
        auto records = std::make_shared<test::MemoryRecords>();
        records->sent["t1"] = c.sent;
        auto engine = std::make_shared<test::FakeEngine>();
        engine->refuse = c.refuse;
        RunnerServices services{&media, records, engine};

        // No bootstrap runs here, so rules and settings are loaded by hand; the run marks the rule
        // in the controller and takes the device name and concurrency from the settings.
        runSync(rig.container.read(rulesProvider).load());
        runSync(rig.container.read(settingsProvider).load());
        const TransferTarget target = rig.targets[0].copyWith({.transferVideos = c.transferVideos});
        // Moves the clock away from the time of the loads, so a mark equal to `now()` can't be a
        // time taken earlier.
        rig.clock.advance(std::chrono::minutes(5));
        QString error;
        try {
            runSync(runAutoTransfer(rig.container, services, rig.rules[0], target));
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        }
        EXPECT_EQ(error, c.error);

        QStringList requested;
        // A refused request isn't recorded by the fake engine, so the refusal row skips these
        // checks and is told apart by its error.
        if (!engine->requests.isEmpty()) {
            ASSERT_EQ(engine->requests.size(), 1);
            const TransferRequest &request = engine->requests[0];
            for (const photolib::AssetPtr &a : request.assets)
                requested << a->id;
            EXPECT_TRUE(request.automatic);
            EXPECT_EQ(request.albumName, "All Photos");
            EXPECT_EQ(request.deviceName, "Desk");
            EXPECT_FALSE(request.skipAlreadyTransferred);
            EXPECT_EQ(request.concurrency, 2);
            EXPECT_EQ(request.target.id(), "t1");
        }
        EXPECT_EQ(requested, c.requested);
        if (c.withAlbum) {
            // The album was asked for with the destination's media types.
            ASSERT_FALSE(library->listedAlbumsCalls().isEmpty());
            EXPECT_EQ(library->listedAlbumsCalls().last().mediaTypes,
                      c.transferVideos ? photolib::MediaTypes::imagesAndVideos : photolib::MediaTypes::images);
        }

        const std::optional<Timestamp> lastRun = rig.container.read(rulesProvider).state()[0].lastRunAt();
        if (c.marked) {
            // Exact equality works because the fake clock moves only when the test advances it.
            EXPECT_EQ(lastRun, rig.clock.now());
            EXPECT_EQ(rig.autoTransfer.ran, (QList<std::pair<QString, Timestamp>>{{"r1", rig.clock.now()}}))
                << "the service's copy of the rule takes the same time";
        } else {
            EXPECT_EQ(lastRun, std::nullopt);
            // The service must not hear of a run that did not count, or its copy of the rule would
            // differ from the controller's.
            EXPECT_TRUE(rig.autoTransfer.ran.isEmpty());
        }
        QStringList autoLines;
        for (const LogEntry &e : Log::instance().entries())
            if (e.tag == u"auto")
                autoLines << e.message;
        // Checked in every row, so a run that sends, fails or finds no album must leave the `auto`
        // tag silent.
        EXPECT_EQ(autoLines, c.nothingNew ? QStringList{"nothing new for NAS"} : QStringList{});
    }
}

// The sent records are read while the album is found and listed; a failed read
// matters only when there is an album to select from.
TEST(Runner, SelectionReadsTheRecordsBesideTheListing) {
    auto library = std::make_shared<photolib::FakePhotoLibrary>();
    library->setRequestAnswer(photolib::PermissionState::authorized);
    library->addAlbum("all", "All Photos", /*isAll=*/true);
    library->addAsset(*asset("a1", photolib::AssetType::image, 1000));
    library->addAsset(*asset("a2", photolib::AssetType::image, 2000));
    MediaLibrary media(library);
    test::MemoryRecords records;
    records.sent["t1"] = {"a1"};
    // Built shut, so the read of the records stays pending while the listing goes on.
    records.readHold = std::make_shared<test::Latch>();
    const TransferTarget target(QStringLiteral("t1"));

    std::optional<UnsentSelection> selected;
    // A coroutine lambda with no captures, called on the spot; what it needs comes in as
    // parameters. The library, the records and the result are references to locals of the test,
    // and the target is copied.
    auto selecting = [](MediaLibrary &m, TransferRecords &r, TransferTarget t,
                        std::optional<UnsentSelection> &out) -> QCoro::Task<> {
        QCoro::Task<UnsentSelection> running = selectUnsent(m, r, std::move(t));
        out = co_await std::move(running);
    }(media, records, target, selected);
    // The album's newest item (whether it holds any), then the whole album.
    ASSERT_TRUE(test::processEventsUntil([&] { return library->rangeCalls() == 2; }));
    // One read has begun although both range calls are already done, so the listing did not wait
    // for the records. Had the two run one after the other, the wait above would time out with the
    // latch still shut.
    EXPECT_EQ(records.reads, 1);
    EXPECT_FALSE(selected.has_value()); // still waiting for the records
    records.readHold->open();
    ASSERT_TRUE(test::processEventsUntil([&] { return selected.has_value(); }));
    // Of `a1` and `a2`, `a1` is on record for `t1`, so only `a2` is left.
    ASSERT_EQ(selected->assets.size(), 1);
    EXPECT_EQ(selected->assets[0]->id, "a2");

    // Without the latch the next read goes straight on to `failReads` and throws. With an album to
    // select from, that error has to come out of the selection.
    records.readHold.reset();
    records.failReads = true;
    EXPECT_THROW(runSync(selectUnsent(media, records, target)), std::runtime_error);
    // A library without albums: the records fail just as before, but the selection returns no
    // album and the error stays unseen.
    auto empty = std::make_shared<photolib::FakePhotoLibrary>();
    empty->setRequestAnswer(photolib::PermissionState::authorized);
    MediaLibrary none(empty);
    EXPECT_FALSE(runSync(selectUnsent(none, records, target)).album.has_value());
}

// Follows the runner from StartupServices through the sequence and `setRunner` into the service,
// then calls it as the service would. This shows that the function handed over is bound to this
// container, as the mark turns up in its rules.
TEST(Runner, RunsThroughTheServiceSetAtStartUp) {
    StartupRig rig;
    auto library = std::make_shared<photolib::FakePhotoLibrary>();
    library->addAlbum("all", "All Photos", true);
    library->addAsset(*asset("a1", photolib::AssetType::image, 1000));
    MediaLibrary media(library);
    auto engine = std::make_shared<test::FakeEngine>();
    StartupServices services = rig.services();
    // The container's providers are not part of this struct; the start-up has to add them when it
    // makes the runner from it.
    services.runner = RunnerServices{&media, std::make_shared<test::MemoryRecords>(), engine};
    runSync(rig.bootstrap(services).future());
    ASSERT_TRUE(rig.autoTransfer.runner);
    runSync(rig.autoTransfer.runner(rig.rules[0], rig.targets[0]));
    ASSERT_EQ(engine->requests.size(), 1);
    // The clock was not advanced in this test, so the mark equals its starting time.
    EXPECT_EQ(rig.container.read(rulesProvider).state()[0].lastRunAt(), rig.clock.now());
}

// The system's periodic task, recorded.
class RecordingPeriodicTask : public PeriodicTaskScheduler {
public:
    // The calls go into a list of its own, apart from the rig's, because this sits one layer
    // lower: beneath the real BackgroundScheduler, not in its place.
    QStringList calls;
    QCoro::Task<> init() override {
        calls << "init";
        co_return;
    }
    QCoro::Task<> schedule(bool unmeteredOnly) override {
        calls << QStringLiteral("schedule unmetered=%1").arg(int(unmeteredOnly));
        co_return;
    }
    QCoro::Task<> cancel() override {
        calls << "cancel";
        co_return;
    }
    // The scheduler puts this name in brackets in its log line, which the test below looks for.
    QString name() const override { return QStringLiteral("recorded"); }
};

TEST(Startup, TheAutomaticTransfersAndTheScheduleInTheirSlots) {
    StartupRig rig;
    // The service itself, over sources set by hand on the rig's clock.
    auto reader = std::make_unique<test::SetNetReader>();
    // Set before the reader is moved into the network service, which owns it from then on.
    reader->status = {NetKind::wifi, QStringLiteral("Home"), std::nullopt};
    NetworkService network(std::move(reader), rig.clock);
    test::SetBattery battery;
    test::SetLocation location;
    auto library = std::make_shared<photolib::FakePhotoLibrary>();
    library->setPermission(photolib::PermissionState::authorized);
    library->addAlbum("all", "All Photos", true);
    library->addAsset(*asset("a1", photolib::AssetType::image, 1000));
    AutoTransferService service({&rig.clock, &network, &battery, &location, library.get(), [] { return false; }});
    // A plain pointer kept for looking at the calls. The scheduler built on the next line owns the
    // object, so the pointer is good only while the scheduler lives.
    auto *periodic = new RecordingPeriodicTask;
    BackgroundScheduler scheduler{std::unique_ptr<PeriodicTaskScheduler>(periodic)};
    // Both slots are switched before the bootstrap is read. The rules controller also looks up its
    // service at that point, so the marks reach this service and not the recording fake.
    autoTransferSlot() = &service;
    backgroundSchedulerSlot() = &scheduler;

    MediaLibrary media(library);
    auto engine = std::make_shared<test::FakeEngine>();
    StartupServices services = rig.services();
    services.runner = RunnerServices{&media, std::make_shared<test::MemoryRecords>(), engine};
    runSync(rig.bootstrap(services).future());
    EXPECT_TRUE(rig.calls.filter("auto.").isEmpty() && rig.calls.filter("scheduler.").isEmpty())
        << "the recording stand-ins were replaced";
    // `init` has to come before `schedule`. The 1 is the `allWifi` flag worked out from the rules,
    // here a single enabled schedule rule.
    EXPECT_EQ(periodic->calls, (QStringList{"init", "schedule unmetered=1"}));
    QStringList lines;
    for (const LogEntry &e : Log::instance().entries())
        if (e.tag == u"auto" || e.tag == u"bg")
            lines.prepend(e.message);
    // The list was built by prepending, which turns the log's order round: the service's line then
    // comes before the scheduler's, as the start-up runs them.
    EXPECT_EQ(lines, (QStringList{"autotransfer watching 1 rule(s)",
                                  "periodic background job registered (recorded)"}));

    // The never-run schedule rule fires at the first check and goes through the
    // start-up's runner; its run, marked by the rules controller, reaches the
    // service's copy, so later checks (past the cooldown too) leave it alone.
    rig.clock.advance(AutoTransferService::kScheduleCheck);
    // The rule fires from a timer and goes through several coroutines, so the request is waited
    // for. Draining the events afterwards lets the run finish and its mark get back to the
    // service.
    ASSERT_TRUE(test::processEventsUntil([&] { return !engine->requests.isEmpty(); }));
    test::drainEvents();
    EXPECT_EQ(engine->requests.size(), 1);
    EXPECT_TRUE(engine->requests[0].automatic);
    EXPECT_EQ(rig.container.read(rulesProvider).state()[0].lastRunAt(), rig.clock.now());
    // Without the mark in the service's own copy, the rule would still look as if it had never
    // run, and a check in these five minutes would send a second request.
    rig.clock.advance(std::chrono::minutes(5));
    test::drainEvents();
    EXPECT_EQ(engine->requests.size(), 1);
}

// Checks the two flags worked out from the rules: `enabled` says whether there is an enabled
// schedule rule, `allWifi` whether every such rule requires Wi-Fi.
TEST(BackgroundSchedule, FlagsFollowTheEnabledScheduleRules) {
    const auto rule = [](const char *id, bool enabled, AutoTrigger trigger, bool wifi) {
        return AutoTransferRule(QString::fromLatin1(id))
            .copyWith({.enabled = enabled, .trigger = trigger, .requiresWifi = wifi});
    };
    struct Case {
        const char *name;
        QList<AutoTransferRule> rules;
        QString expected;
    };
    // With no rule that counts, `allWifi` is 1, since no rule speaks against it. In the third row
    // one of two counting rules does without Wi-Fi, which is enough for 0. In the last row `b` and
    // `c` do without it too, but `b` has another trigger and `c` is disabled, so only `a` decides.
    const QList<Case> cases{
        {"no rule", {}, "scheduler.sync enabled=0 allWifi=1"},
        {"a disabled schedule rule only",
         {rule("a", false, AutoTrigger::schedule, false)},
         "scheduler.sync enabled=0 allWifi=1"},
        {"with and without Wi-Fi",
         {rule("a", true, AutoTrigger::schedule, true), rule("b", true, AutoTrigger::schedule, false)},
         "scheduler.sync enabled=1 allWifi=0"},
        {"other triggers do not count",
         {rule("a", true, AutoTrigger::schedule, true), rule("b", true, AutoTrigger::wifi, false),
          rule("c", false, AutoTrigger::schedule, false)},
         "scheduler.sync enabled=1 allWifi=1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Calls calls;
        test::RecordingScheduler scheduler(calls);
        // This overload takes the scheduler as an argument and leaves the slot alone, so no rig is
        // needed.
        runSync(syncBackgroundSchedule(scheduler, c.rules));
        EXPECT_EQ(calls, QStringList{c.expected});
    }
    // Without a scheduler in its slot the sync says so and goes on.
    Log::instance().clear();
    // The overload without a scheduler looks in the slot, which is empty here because this test
    // builds no guard and earlier ones cleared theirs.
    runSync(syncBackgroundSchedule(QList<AutoTransferRule>{}));
    ASSERT_FALSE(Log::instance().entries().isEmpty());
    EXPECT_EQ(Log::instance().entries().first().message, "BackgroundScheduler not available");
}

} // namespace
} // namespace mv
