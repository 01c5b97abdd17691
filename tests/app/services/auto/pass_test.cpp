// The headless background pass on real parts: the preference and secure stores (a
// private keyring), an app database, a folder photo library of generated photos, a
// local folder destination through the system bridge, the real engine, and
// NetworkManager and UPower as D-Bus mocks; the pass's window on a fake clock.
// Runs under scripts/test-servers/keyring-bus.sh.

#include "app/core/channels.h"
#include "app/core/log.h"
#include "app/data/db/app_database.h"
#include "app/data/db/damaged_database.h"
#include "app/services/auto/background_pass.h"
#include "app/services/auto/transfer_lock.h"
#include "app/services/media/media_library.h"
#include "app/services/media/media_processor.h"
#include "app/services/platform/battery_service.h"
#include "app/services/platform/network_service.h"
#include "app/data/stores/secure_store.h"
#include "app/services/transfer/transfer_engine.h"
#include "app/services/transport/build_transport.h"
#include "engine/messenger.h"
#include "host/registrations.h"
#include "photolib/folder_photo_library.h"
#include "mv_test/transfer_fakes.h"

#include "mv_test/async.h"
#include "mv_test/damaged_database.h"
#include "mv_test/dbus_mock.h"
#include "mv_test/fake_clock.h"
#include "mv_test/log_lines.h"
#include "tree.h"

#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// Runs the background pass to its answer and checks what it leaves behind: the "bg" log lines, the
// stored last-run times of the rules, the files at the destination and the database. The D-Bus
// mocks and the photo library start once for the suite, while each test gets its own folder,
// stores, database and clock. A test stores its rules, changes the network, battery or files where
// it needs to, then calls pass(), which builds the engine on first use. The engine keeps
// references to the database, media and network objects, so a test that swaps one of them after a
// pass must drop the engine first. The mocks keep their state between tests, so SetUp puts them
// back.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads sit in the global
// namespace with the Qt types; inside mv a failed comparison would not pick them up. The separator
// keeps the borders between log lines visible.
inline void PrintTo(const QStringList &l, std::ostream *os) { *os << l.join(QStringLiteral(" | ")).toStdString(); }

namespace mv {
namespace {

using namespace std::chrono_literals;
using test::mockCall;
using test::runSync;

// The same string is the bus name and the interface that owns the Metered property, which is why
// kNm appears in both roles in the mock calls.
const QString kNm = QStringLiteral("org.freedesktop.NetworkManager");
const QString kNmPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kUPower = QStringLiteral("org.freedesktop.UPower");
const QString kUPowerPath = QStringLiteral("/org/freedesktop/UPower");

// Takes a JSON list of connections, where "[]" means none, and blocks until the script has exited,
// so the mock has changed before the next pass reads it. The counter outlives a single test,
// giving pass0, pass1 and so on, so no two calls share a name. A failed ASSERT leaves just this
// helper; the test goes on, marked as failed.
void setNetwork(const char *json) {
    static int n = 0;
    ASSERT_EQ(QProcess::execute("/usr/bin/python3", {test::sourceFile("tests/app/services/platform/nm_state.py"),
                                                     QStringLiteral("pass%1").arg(n++), QString::fromUtf8(json)}),
              0);
}
// NetworkManager's own values: 1 is metered, 2 is not, 3 is metered by guess. The inner
// QDBusVariant makes the value travel as a D-Bus variant holding an unsigned integer, which a bare
// uint would not.
void setMetered(uint value) {
    const QDBusMessage reply =
        mockCall(kNm, kNmPath, "SetProperty", {kNmPath, kNm, "Metered", QVariant::fromValue(QDBusVariant(value))});
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
}
// UPower's own values: warning level 1 is none and 3 is low; state 2 is discharging. The numbers
// are wrapped as unsigned because D-Bus tells int32 from uint32.
void setWarningLevel(uint level) {
    const QDBusMessage reply = mockCall(
        kUPower, kUPowerPath, "SetDeviceProperties",
        {QVariant::fromValue(QDBusObjectPath("/org/freedesktop/UPower/devices/DisplayDevice")),
         QVariantMap{{"IsPresent", true}, {"State", QVariant::fromValue(2u)}, {"WarningLevel", QVariant::fromValue(level)}}});
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
}
const char *kWifi = R"([{"type":"802-11-wireless","ssid":"Home","ip":"192.168.1.20"}])";
const char *kCellular = R"([{"type":"gsm"}])";

// Lets the engine ask the same NetworkService that the pass uses. It holds a reference, so the
// service must outlive the engine; the order of the fixture's members sees to that.
class NetworkRefresh : public NetworkStatusSource {
public:
    explicit NetworkRefresh(NetworkService &network) : m_network(network) {}
    QCoro::Task<NetStatus> refresh() override {
        QCoro::Task<NetStatus> refreshing = m_network.refresh();
        const NetStatus status = co_await std::move(refreshing);
        co_return status;
    }

private:
    NetworkService &m_network;
};

// The real transports, used unless a test sets scripted before the engine is built.
class BuiltTransports : public TransportFactory {
public:
    std::unique_ptr<Transport> build(const TransferTarget &target) override { return buildTransport(target); }
};

class Pass : public ::testing::Test {
public:
    // Shared by every test: the mocks, the host's system bridge, and a library of
    // three photos (each test has its own database, stores and destination).
    static inline std::unique_ptr<test::DBusMock> s_nm;
    static inline std::unique_ptr<test::DBusMock> s_upower;
    static inline std::unique_ptr<Engine> s_channels;
    static inline std::unique_ptr<QTemporaryDir> s_photos;
    static inline std::shared_ptr<photolib::FolderPhotoLibrary> s_library;

    // GoogleTest runs this before it constructs the first fixture. That order is needed: the
    // fixture's member initialisers already take the system bus and copy s_library, so the mocks
    // and the library must exist by then.
    static void SetUpTestSuite() {
        s_nm = std::make_unique<test::DBusMock>(kNm, QStringList{"--template", "networkmanager"});
        s_upower = std::make_unique<test::DBusMock>(kUPower, QStringList{"--template", "upower"});
        ASSERT_TRUE(s_nm->started && s_upower->started);
        // Added once here, starting as unmetered; setMetered then changes the value of the
        // existing property.
        const QDBusMessage added = mockCall(kNm, kNmPath, "AddProperty", {kNm, "Metered", QVariant::fromValue(2u)});
        ASSERT_EQ(added.type(), QDBusMessage::ReplyMessage) << added.errorMessage().toStdString();
        // Local folders resolve through the host's system bridge, as in the program.
        s_channels = std::make_unique<Engine>();
        host::defaultRegistrations().systemBridge(s_channels->hostMessenger());
        // The host's handlers are registered on their end first, so the bridge can answer by the
        // time app code sends through this messenger.
        setAppMessenger(s_channels->appMessenger());

        s_photos = std::make_unique<QTemporaryDir>();
        const QString root = s_photos->filePath("Pictures");
        QDir().mkpath(root + "/2024");
        // For i = 1 this makes 2024/IMG_0001.JPG dated 1 March 2024, 10:00. The path below the
        // root is also the asset id the database stores, so markAllSent and the tests spell it the
        // same way.
        for (int i = 1; i <= 3; ++i) {
            const QString path = QStringLiteral("%1/2024/IMG_000%2.JPG").arg(root).arg(i);
            test::MediaMaker::image(path, 48, 32);
            test::MediaMaker::dated(path, QStringLiteral("2024:03:0%1 10:00:00").arg(i));
        }
        QDir().mkpath(s_photos->filePath("Empty"));
        s_library = library(root);
    }
    // The library goes before the temporary folder that holds its photos and index. s_channels
    // stays up until the process ends, since the app messenger was taken from it.
    static void TearDownTestSuite() {
        s_library.reset();
        s_photos.reset();
        s_nm.reset();
        s_upower.reset();
    }

    // Without a watcher the library knows what this one reindex found, so photos must be in place
    // before the call. The index folder lies beside the root, as in Pictures.index, and so outside
    // the tree being indexed.
    static std::shared_ptr<photolib::FolderPhotoLibrary> library(const QString &root) {
        photolib::FolderPhotoLibrary::Options options;
        options.root = root;
        options.cacheDir = root + ".index";
        options.watch = false;
        auto made = std::make_shared<photolib::FolderPhotoLibrary>(options);
        runSync(made->reindex());
        return made;
    }

    // Declaration order matters from here on. The later initialisers build their paths from dir,
    // and members are destroyed in reverse, so the engine goes before the processor, media,
    // network, database and clock it works with, and the folder is removed last.
    QTemporaryDir dir;
    test::FakeClock clock;
    PreferenceStore preferences{dir.filePath("config/murnavelle.conf")};
    // Held by pointer so that a test can close it and open another. Once an engine exists, reset
    // that first: its records refer to this object.
    std::unique_ptr<AppDatabase> database = std::make_unique<AppDatabase>(dir.filePath("murnavelle.db"));
    std::unique_ptr<NetworkService> network =
        std::make_unique<NetworkService>(std::make_unique<NmStatusReader>(QDBusConnection::systemBus()), clock);
    BatteryService battery{QDBusConnection::systemBus()};
    // A per-test copy of the shared pointer; a case can put another library here without touching
    // the suite's own.
    std::shared_ptr<photolib::FolderPhotoLibrary> photoLibrary = s_library;
    std::unique_ptr<MediaLibrary> media;
    std::unique_ptr<MediaProcessor> processor;
    std::shared_ptr<test::ScriptedTransports> scripted; // set: uploads follow its scripts
    std::shared_ptr<test::RecordingNotifier> notifier = std::make_shared<test::RecordingNotifier>();
    std::unique_ptr<TransferEngine> engine;
    QString destination = dir.filePath("Archive");
    // Counts the start-up callbacks handed to the pass: 0 when it stops at the lock, 2 after one
    // pass that gets through, one for the device and one for the network.
    int inits = 0;
    QList<TransferTarget> targets;

    void SetUp() override {
        QDir().mkpath(destination);
        setNetwork(kWifi);
        setMetered(2);
        setWarningLevel(1);
        // Original quality matters here: one test compares the sent files with the photos byte by
        // byte.
        targets = {TransferTarget(QStringLiteral("t1")).copyWith({.name = QStringLiteral("Archive"),
                                                                  .kind = TargetKind::localFolder,
                                                                  .basePath = destination,
                                                                  .wifiPhotoQuality = TransferQuality::original}),
                   // Kept in the keyring: loaded with the others, never sent to here.
                   TransferTarget(QStringLiteral("t2")).copyWith({.name = QStringLiteral("Server"),
                                                                  .kind = TargetKind::sftp,
                                                                  .host = QStringLiteral("192.0.2.1"),
                                                                  .password = QStringLiteral("s3cret")})};
        runSync(TargetsRepository(preferences).save(targets));
        // Two uploads at a time let the stalled-job test hold one photo while the others go
        // through the second slot.
        runSync(SettingsRepository(preferences).save(
            AppSettings::defaults().copyWith({.deviceName = QStringLiteral("Desk"), .concurrency = 2})));
        // Comes last, so lines logged during the set-up do not end up in the exact log
        // comparisons.
        Log::instance().clear();
    }

    // Reads photoLibrary and scripted as they are now, so both must be set before the first pass.
    // It also replaces media and processor, which an existing engine would still refer to;
    // services() therefore calls it just when there is no engine.
    void build() {
        media = std::make_unique<MediaLibrary>(photoLibrary);
        processor = std::make_unique<MediaProcessor>(photoLibrary, dir.filePath("prep"));
        TransferServices services;
        if (scripted)
            services.transports = scripted;
        else
            services.transports = std::make_shared<BuiltTransports>();
        services.preparer = std::make_shared<MediaProcessorPreparer>(*processor);
        services.deleter = std::make_shared<MediaLibraryDeleter>(*media);
        services.records = std::make_shared<AppDatabaseRecords>(*database);
        services.network = std::make_shared<NetworkRefresh>(*network);
        services.notifier = notifier;
        services.clock = &clock;
        engine = std::make_unique<TransferEngine>(services);
    }

    // build() has to come first, as media and engine are null until then. Later calls reuse the
    // engine, so its current job carries over from pass to pass. The plain pointers are borrowed
    // from the fixture, which must outlive the pass.
    PassServices services() {
        if (!engine)
            build();
        PassServices s;
        s.clock = &clock;
        s.deviceInfo = [this]() -> QCoro::Task<> {
            ++inits;
            co_return;
        };
        s.networkInit = [this] {
            ++inits;
            return network->init();
        };
        s.settings = SettingsRepository(preferences);
        s.targets = TargetsRepository(preferences);
        s.rules = RulesRepository(preferences);
        s.network = network.get();
        s.battery = &battery;
        s.library = media.get();
        s.records = std::make_shared<AppDatabaseRecords>(*database);
        s.engine = engine.get();
        // The same path is given to the helper process in the lock test, so that the two really
        // compete for one lock.
        s.lockPath = dir.filePath("murnavelle.lock");
        return s;
    }

    // True means the pass ended without an error, even if it sent nothing, found the lock taken or
    // ran a job that failed. False is the answer when something threw, as with a database that
    // cannot be opened.
    bool pass(PassNetwork network = PassNetwork::any) {
        return runSync(backgroundCallbackDispatcher(services(), network), 120s);
    }

    void storeRules(const QList<AutoTransferRule> &rules) { runSync(RulesRepository(preferences).save(rules)); }
    QList<AutoTransferRule> storedRules() { return runSync(RulesRepository(preferences).load()); }
    // Gives nullopt for a rule that never ran and also for an id that is not stored, so an empty
    // answer alone does not show that the rule is still there.
    std::optional<Timestamp> lastRun(const QString &id) {
        for (const AutoTransferRule &r : storedRules())
            if (r.id() == id)
                return r.lastRunAt();
        return std::nullopt;
    }
    void markAllSent() {
        for (int i = 1; i <= 3; ++i)
            runSync(database->markTransferred("t1", QStringLiteral("2024/IMG_000%1.JPG").arg(i), std::nullopt,
                                              std::nullopt));
    }

    static QStringList bgLines() { return test::logLines(QStringLiteral("bg")); }
    // Counts completion notices, not engine jobs. The notifier outlives a rebuilt engine, so the
    // number adds up over the passes of one test.
    int jobsRun() const { return engine ? static_cast<int>(notifier->completes().size()) : 0; }
};

// Fills in the trigger and the target just where the caller left them out: {.trigger =
// AutoTrigger::wifi} stays a Wi-Fi rule but still gets t1. The changes are taken by value, so the
// caller's copy is untouched.
AutoTransferRule scheduleRule(const char *id, AutoTransferRule::Changes changes = {}) {
    changes.trigger = changes.trigger.value_or(AutoTrigger::schedule);
    changes.targetId = changes.targetId.value_or(QStringLiteral("t1"));
    return AutoTransferRule(QString::fromLatin1(id)).copyWith(changes);
}

TEST_F(Pass, DueRules) {
    markAllSent(); // a due rule is marked without a job
    const Timestamp now = clock.now();
    // Timestamps count microseconds, so 23 h ago is now.us minus 82,800,000,000.
    const auto ago = [now](std::chrono::hours h) {
        return Timestamp::fromUs(now.us - std::chrono::duration_cast<std::chrono::microseconds>(h).count());
    };
    struct Case {
        const char *what;
        AutoTransferRule::Changes rule;
        bool due;
    };
    // The times lie on either side of each interval: 23 and 25 hours around a day, 6 and 8 days
    // around a week. In the hourly case, 61 minutes is 3,660,000,000 µs, more than a 32-bit int
    // holds, hence the LL.
    const QList<Case> cases{
        {"never ran", {}, true},
        {"daily, 23 h ago", {.lastRunAt = ago(23h)}, false},
        {"daily, 25 h ago", {.lastRunAt = ago(25h)}, true},
        {"weekly, 6 days ago", {.interval = ScheduleInterval::weekly, .lastRunAt = ago(6 * 24h)}, false},
        {"weekly, 8 days ago", {.interval = ScheduleInterval::weekly, .lastRunAt = ago(8 * 24h)}, true},
        {"hourly, 61 min ago",
         {.interval = ScheduleInterval::hourly,
          .lastRunAt = Timestamp::fromUs(now.us - 61LL * 60 * 1'000'000)},
         true},
        {"disabled", {.enabled = false}, false},
        {"a Wi-Fi trigger", {.trigger = AutoTrigger::wifi}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const AutoTransferRule rule = scheduleRule("r", c.rule);
        storeRules({rule});
        Log::instance().clear();
        EXPECT_TRUE(pass());
        // The clock stands still, so a marked rule carries exactly now. A rule that is not due
        // must keep its old time, which for the disabled and the Wi-Fi rule is none at all.
        EXPECT_EQ(lastRun("r"), c.due ? std::optional<Timestamp>(now) : rule.lastRunAt());
        // A due rule with nothing to send still reaches the closing line with 0 jobs; with no due
        // rule the pass ends earlier, with the other line.
        EXPECT_EQ(bgLines(), c.due ? QStringList{"INFO background pass finished, 0 job(s) run"}
                                   : QStringList{"DEBUG no schedule rules are due"});
    }
    EXPECT_EQ(jobsRun(), 0);
}

TEST_F(Pass, NewItemsGoOutAndTheRuleIsMarked) {
    storeRules({scheduleRule("r")});
    // One of the three photos counts as sent already, which leaves the 2 in the log line below.
    runSync(database->markTransferred("t1", "2024/IMG_0002.JPG", std::nullopt, std::nullopt));
    const Timestamp start = clock.now();
    EXPECT_TRUE(pass());
    // A fast job: the pass never waited on its window.
    EXPECT_EQ(clock.now(), start);
    EXPECT_EQ(bgLines(), (QStringList{"INFO sending 2 new item(s) to Archive",
                                      "INFO background pass finished, 1 job(s) run"}));
    EXPECT_EQ(test::fileNamesUnder(destination), (QStringList{"IMG_0001.JPG", "IMG_0003.JPG"}));
    // Sent as they are (original quality), wherever the folder template put them.
    for (QDirIterator it(destination, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        QFile sent(it.next()), original(s_photos->filePath("Pictures/2024/" + it.fileName()));
        ASSERT_TRUE(sent.open(QIODevice::ReadOnly) && original.open(QIODevice::ReadOnly));
        EXPECT_EQ(sent.readAll(), original.readAll()) << it.fileName().toStdString();
    }
    EXPECT_EQ(lastRun("r"), start);
    ASSERT_TRUE(engine->current());
    EXPECT_EQ(engine->current()->state(), JobState::completed);
    EXPECT_TRUE(engine->current()->automatic());
    EXPECT_EQ(runSync(database->history()).size(), 1) << "the history row is written before the pass answers";
    // The two photos sent now plus the one marked beforehand.
    EXPECT_EQ(runSync(database->transferredAssetIds("t1")).size(), 3);

    // The second pass a day later finds nothing new: marked, no job.
    clock.advance(25h);
    Log::instance().clear();
    EXPECT_TRUE(pass());
    EXPECT_EQ(bgLines(), QStringList{"INFO background pass finished, 0 job(s) run"});
    // 25 hours is past the daily interval, so the rule was due again and is marked with the new
    // time although nothing was sent.
    EXPECT_EQ(lastRun("r"), clock.now());
    EXPECT_EQ(jobsRun(), 1);
}

TEST_F(Pass, RulesPassedOverStayDue) {
    struct Case {
        const char *what;
        std::function<void(Pass &)> setUp;
        AutoTransferRule::Changes rule;
        QStringList lines;
    };
    // The expected lines show where each check sits. Wi-Fi is judged per rule, so the pass still
    // finishes; a metered network or a low battery ends the whole pass without the closing line.
    // The last case turns requiresWifi off so that the missing connection is what stops it. An
    // empty library leaves its rule unmarked, unlike a library whose photos have all been sent.
    const QList<Case> cases{
        {"Wi-Fi wanted, on cellular", [](Pass &) { setNetwork(kCellular); }, {},
         {R"(DEBUG skipping "Daily": not on Wi-Fi)", "INFO background pass finished, 0 job(s) run"}},
        {"the destination gone", [](Pass &) {}, {.targetId = QStringLiteral("gone")},
         {"INFO background pass finished, 0 job(s) run"}},
        {"an empty library", [](Pass &p) { p.photoLibrary = library(s_photos->filePath("Empty")); }, {},
         {"INFO background pass finished, 0 job(s) run"}},
        {"unmetered wanted, on a metered network", [](Pass &) { setMetered(1); }, {},
         {"DEBUG metered network: the schedule rules wait for an unmetered one"}},
        {"unmetered wanted, metered by guess", [](Pass &) { setMetered(3); }, {},
         {"DEBUG metered network: the schedule rules wait for an unmetered one"}},
        {"the battery low", [](Pass &) { setWarningLevel(3); }, {},
         {"DEBUG battery low: the schedule rules wait for a later pass"}},
        {"no connection at all", [](Pass &) { setNetwork("[]"); }, {.requiresWifi = false},
         {"INFO no network; nothing sent"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        photoLibrary = s_library;
        // Must happen before the next pass: the library is read when the engine is built, so with
        // the old engine the empty library would never be used.
        engine.reset();
        c.setUp(*this);
        storeRules({scheduleRule("r", c.rule)});
        Log::instance().clear();
        EXPECT_TRUE(pass(PassNetwork::unmetered));
        EXPECT_EQ(bgLines(), c.lines);
        EXPECT_EQ(lastRun("r"), std::nullopt);
        EXPECT_EQ(test::fileNamesUnder(destination), QStringList{});
        // Undoes the case's change. Left metered, for example, the network would stop the battery
        // case with the wrong line.
        setNetwork(kWifi);
        setMetered(2);
        setWarningLevel(1);
    }
    // A metered network is fine for a pass that takes any.
    photoLibrary = s_library;
    engine.reset();
    setMetered(1);
    storeRules({scheduleRule("r", {.requiresWifi = false})});
    EXPECT_TRUE(pass(PassNetwork::any));
    EXPECT_EQ(test::fileNamesUnder(destination).size(), 3);
}

// A failed job counts as a run: the rule gets the current time, so a daily rule waits for its next
// interval instead of being due again at the next pass.
TEST_F(Pass, AJobThatFailsStillMarksItsRule) {
    QDir(destination).removeRecursively();
    storeRules({scheduleRule("r")});
    EXPECT_TRUE(pass());
    ASSERT_TRUE(engine->current());
    EXPECT_EQ(engine->current()->state(), JobState::failed);
    EXPECT_EQ(lastRun("r"), clock.now());
    EXPECT_EQ(bgLines(), (QStringList{"INFO sending 3 new item(s) to Archive",
                                      "INFO background pass finished, 1 job(s) run"}));
}

TEST_F(Pass, AStalledJobIsStoppedAtTheWindowAndEditsMadeMeanwhileStay) {
    scripted = std::make_shared<test::ScriptedTransports>();
    auto door = std::make_shared<test::Door>();
    // This upload waits at the door, which the test never opens, so the job can end just by being
    // stopped.
    scripted->state->scripts["IMG_0002.JPG"] = {test::UploadScript::Kind::held, {}, door};
    storeRules({scheduleRule("r"), scheduleRule("other", {.trigger = AutoTrigger::wifi})});

    // Empty while the pass is running, which a plain bool could not tell from an answer of false.
    std::optional<bool> answer;
    // The coroutine takes its state as parameters, which are copied into its frame; captures would
    // live in the lambda object instead. Both pointers lead to objects that outlast the pass.
    auto running = [](Pass *self, std::optional<bool> *out) -> QCoro::Task<> {
        QCoro::Task<bool> passing = backgroundCallbackDispatcher(self->services(), PassNetwork::any);
        *out = co_await std::move(passing);
    };
    // Started without runSync, which would not return until the pass had answered; the test has to
    // move the clock and save rules while the pass is under way.
    QCoro::Task<> pending = running(this, &answer);
    ASSERT_TRUE(test::processEventsUntil([&] { return scripted->state->inFlight > 0; }, 30s));
    test::processEventsUntil([&] { return scripted->state->uploadedPaths.size() == 2; }, 30s);

    // The app saves an edit while the job runs: one rule changed, one deleted, one new.
    storeRules({scheduleRule("r", {.interval = ScheduleInterval::weekly}), scheduleRule("new")});
    // One second short of the window. Draining the events gives a timer that fires too early the
    // chance to show itself; the further second then lands exactly on the window.
    clock.advance(kPassJobWindow - 1s);
    test::drainEvents();
    EXPECT_FALSE(answer.has_value());
    clock.advance(1s);
    ASSERT_TRUE(test::processEventsUntil([&] { return answer.has_value(); }, 30s));
    EXPECT_TRUE(*answer);
    // Still closed, so the job ended because it was cancelled and not because the upload got
    // through.
    EXPECT_FALSE(door->isOpen());
    EXPECT_EQ(engine->current()->state(), JobState::cancelled);
    EXPECT_EQ(bgLines(), (QStringList{"INFO sending 3 new item(s) to Archive",
                                      "WARN background window expiring, stopping the transfer",
                                      "INFO background pass finished, 1 job(s) run"}));
    // The mark goes into the rules as stored now, not into the list the pass began with: the
    // deleted rule does not come back, and the new one stays unmarked. The time is that of the
    // end, one window after the start.
    const QList<AutoTransferRule> stored = storedRules();
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored[0].id(), "r");
    EXPECT_EQ(stored[0].interval(), ScheduleInterval::weekly) << "the edit is kept";
    EXPECT_EQ(stored[0].lastRunAt(), clock.now());
    EXPECT_EQ(stored[1].id(), "new");
    EXPECT_EQ(stored[1].lastRunAt(), std::nullopt);
}

TEST_F(Pass, NothingWhileAnotherProcessHoldsTheLockAndItSaysWhich) {
    storeRules({scheduleRule("r")});
    struct Case {
        QStringList extraArgs; // what the holder was started with
        QString line;          // %1: its process id
    };
    // One helper binary plays both holders; the pass words its line differently when the holder
    // was started with the background-pass argument.
    const Case cases[] = {
        // The stand-in is not this program: another program, not the app's window.
        {{}, "INFO another program (process %1) holds the transfer lock %2; the schedule rules wait for a later pass"},
        {{"--background-pass=any"}, "INFO another background pass (process %1) is running; it runs the schedule rules"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        Log::instance().clear();
        QProcess holder;
        holder.start(qEnvironmentVariable("MV_BUILD_DIR") + "/tests/bin/transfer_lock_holder",
                     QStringList{dir.filePath("murnavelle.lock")} + c.extraArgs);
        ASSERT_TRUE(holder.waitForReadyRead(10000));
        // The helper says "taken" once it has the lock. Running the pass before that would be a
        // race.
        ASSERT_EQ(holder.readLine().trimmed(), "taken");
        EXPECT_TRUE(pass());
        // The second line has no %2; replace() leaves such a text alone, where arg() would warn of
        // a missing marker.
        EXPECT_EQ(bgLines(), QStringList{QString(c.line).replace("%1", QString::number(holder.processId()))
                                             .replace("%2", dir.filePath("murnavelle.lock"))});
        EXPECT_EQ(inits, 0) << "nothing was loaded";
        EXPECT_EQ(lastRun("r"), std::nullopt);
        holder.write("done\n");
        holder.closeWriteChannel();
        // The holder has to be gone before the next round, or the next holder could not take the
        // lock.
        ASSERT_TRUE(holder.waitForFinished(10000));
    }

    // The app gone, the pass runs.
    Log::instance().clear();
    EXPECT_TRUE(pass());
    EXPECT_EQ(inits, 2);
    EXPECT_EQ(lastRun("r"), clock.now());
}

TEST_F(Pass, ADamagedDatabaseIsKeptAsideAndThePassAdoptsWhatIsAtTheDestination) {
    storeRules({scheduleRule("r")});
    EXPECT_TRUE(pass());
    ASSERT_EQ(test::fileNamesUnder(destination), (QStringList{"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG"}));
    const QString file = database->path();
    for (const test::Damage damage :
         {test::Damage::garbage, test::Damage::cutInHalf, test::Damage::overwrittenPages}) {
        SCOPED_TRACE(test::describe(damage));
        // Closed (the engine first, which writes to it), damaged, and met by the next pass.
        engine.reset();
        database.reset();
        const QByteArray damaged = test::damageDatabase(file, damage);
        database = std::make_unique<AppDatabase>(file);
        // Counted after the new AppDatabase is constructed: that alone does not open the file, so
        // the extra copy found below was made by the pass.
        const qsizetype keptBefore = damagedDatabaseCopies(file).size();
        // The round before marked the daily rule, so a day must go by for it to be due again.
        clock.advance(25h);
        Log::instance().clear();

        EXPECT_TRUE(pass());
        // The fresh database has no record of sent photos, so the three count as new and a job
        // does run, though the destination already has them.
        EXPECT_EQ(bgLines(), (QStringList{"INFO sending 3 new item(s) to Archive",
                                          "INFO background pass finished, 1 job(s) run"}));
        EXPECT_EQ(lastRun("r"), clock.now());
        // Nothing copied twice: the three photos already there are taken as sent.
        EXPECT_EQ(test::fileNamesUnder(destination), (QStringList{"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG"}));
        EXPECT_EQ(test::logLines(QStringLiteral("local")).filter("INFO already at Archive: ").size(), 3);
        // The records are rebuilt from what was found at the destination, so a later pass would
        // see nothing new.
        EXPECT_EQ(runSync(database->transferredAssetIds("t1")).size(), 3);
        const QStringList kept = damagedDatabaseCopies(file);
        // Copies from earlier rounds stay: there is one after the first round and three after the
        // last. The newest is the last in the list, which the byte comparison below confirms.
        ASSERT_EQ(kept.size(), keptBefore + 1);
        QFile copy(kept.last());
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
        EXPECT_EQ(copy.readAll(), damaged);
        // Qt's permission flags have a hex digit per class, with group and others in the lowest
        // two. A file readable by everyone would give 0x0044 here; 0 means that no one but the
        // owner has access.
        EXPECT_EQ(copy.permissions() & 0x0077, 0);
        EXPECT_EQ(test::logLines(QStringLiteral("app")).filter("ERROR the database was damaged").size(), 1);
    }
}

TEST_F(Pass, AnErrorEndsThePassAsFailed) {
    storeRules({scheduleRule("r")});
    // The data folder is a plain file: the database cannot be opened.
    QFile plain(dir.filePath("data"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    database = std::make_unique<AppDatabase>(dir.filePath("data/murnavelle.db"));
    EXPECT_FALSE(pass());
    const QStringList lines = bgLines();
    // The error line stands alone: the pass gets neither to sending nor to its closing line.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith("ERROR background task threw: ")) << lines[0].toStdString();
    // Unlike a failed job, an error in the pass itself leaves the rule due for the next one.
    EXPECT_EQ(lastRun("r"), std::nullopt);
}

} // namespace
} // namespace mv
