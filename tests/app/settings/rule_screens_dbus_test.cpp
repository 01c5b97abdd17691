// The rule screens on the real platform services: the network name and the position
// from NetworkManager and GeoClue2 mocks, and the rule list driving the real
// automatic-transfer service and the systemd user timer (a recording systemctl first
// on PATH, units in a temporary configuration folder). Runs under
// scripts/test-servers/dbus-session.sh.

#include "rules_rig.h"
#include "swipe_drag.h"

#include "app/services/auto/auto_transfer_service.h"
#include "app/services/auto/background_scheduler.h"
#include "app/services/auto/systemd_user_timer.h"
#include "app/services/platform/battery_service.h"
#include "app/services/platform/dbus_call.h"
#include "app/services/platform/location_service.h"
#include "app/services/platform/network_service.h"
#include "app/state/settings/rule_draft.h"
#include "app/ui/settings/auto_transfer_screen.h"
#include "app/ui/settings/rule_edit_screen.h"
#include "app/ui/widgets/choice_row.h"
#include "app/ui/widgets/swipe_to_dismiss.h"

#include "mv_test/dbus_mock.h"
#include "mv_test/env_guard.h"
#include "mv_test/fake_clock.h"
#include "mv_test/fake_photo_library.h"

#include <QPointer>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>

using namespace mv;
using namespace mv::test;
using namespace std::chrono_literals;

namespace {

// Each test starts a mock on the bus, builds the real service against it, hands that to a screen
// and then reads the mock's record or the screen's state. Replies cross process borders, so a step
// is taken once the one before it has been seen to arrive. These names serve both to start the
// mocks and to address calls to them.
const QString kGeoClue = QStringLiteral("org.freedesktop.GeoClue2");
const QString kManagerPath = QStringLiteral("/org/freedesktop/GeoClue2/Manager");
const QString kClientPath = QStringLiteral("/org/freedesktop/GeoClue2/Client/1");
const QString kNm = QStringLiteral("org.freedesktop.NetworkManager");

// Runs the script to its end before returning, so the mock has been told the new state by then,
// though the service may not have heard of it yet. True means exit code 0; a script that cannot
// start or crashes gives a negative code and so false.
bool setNetwork(const QString &tag, const char *json)
{
    return QProcess::execute(QStringLiteral("/usr/bin/python3"),
                             {sourceFile("tests/app/services/platform/nm_state.py"), tag, QString::fromUtf8(json)}) == 0;
}

QStringList geoClueArgs(bool deny)
{
    QStringList args{"--template", sourceFile("tests/app/services/platform/geoclue2.py")};
    if (deny)
        args << "-p" << R"({"Deny": true})";
    return args;
}

// A running total over the mock's life, which is why the position test expects 1, 2 and then 3. An
// error reply counts as 0, so a wait on the number goes on polling and no argument is read from an
// empty reply.
int starts()
{
    const QDBusMessage reply = mockCall(kGeoClue, kManagerPath, "GetStarts", {});
    return reply.type() == QDBusMessage::ReplyMessage
               ? static_cast<int>(dbus::mapList(reply.arguments().constFirst()).size())
               : 0;
}

// Counted from the mock's log of calls on the client object, again as a running total.
int stops() { return static_cast<int>(mockCalls(kGeoClue, kClientPath, "Stop").size()); }

// Built on EditorTest and not on RulesTest, so no recording service or scheduler sits in the
// slots. The test that needs them puts the real ones there.
class RuleScreensDbusTest : public EditorTest {
protected:
    void SetUp() override
    {
        EditorTest::SetUp();
        targets.install(container);
        rules.install(container);
    }
    void load()
    {
        runSync(container.read(targetsProvider).load());
        runSync(container.read(rulesProvider).load());
    }
    // The caller supplies the dependencies, so a test sets just the service it is about.
    RuleEditScreen *openEditor(Shown &s, std::optional<AutoTransferRule> rule, RuleEditScreen::Deps deps)
    {
        load();
        auto *page = new RuleEditScreen(container, std::move(rule), deps);
        QCoro::Task<std::optional<QVariant>> pushed = s.navigator->push(page, page->pageTitle());
        Q_UNUSED(pushed);
        settle();
        return page;
    }
    // The id "t1" is what the rules in these tests name as their destination.
    static TransferTarget nas()
    {
        return TransferTarget(QStringLiteral("t1")).copyWith({.name = QStringLiteral("NAS"), .kind = TargetKind::sftp});
    }
    MemoryTargets targets;
    MemoryRules rules;
};

TEST_F(RuleScreensDbusTest, NetworkNameFromNetworkManager)
{
    DBusMock nm(kNm, {"--template", "networkmanager"});
    ASSERT_TRUE(nm.started);
    ASSERT_TRUE(setNetwork("home", R"([{"type":"802-11-wireless","ssid":"Home","ip":"192.168.1.5"}])"));
    // Declared before the window, so it is destroyed after it; the page's readNetwork refers to
    // it.
    NetworkService network(std::make_unique<NmStatusReader>(QDBusConnection::systemBus()));
    targets.stored = {nas()};
    auto s = show();
    RuleEditScreen::Deps deps;
    deps.readNetwork = [&] { return network.refresh(); };
    RuleEditScreen *page = openEditor(*s, std::nullopt, deps);
    page->useCurrentNetwork();
    waitFor([&] { return page->ssidField()->text() == "Home"; });
    // Checked again after the wait, so a wait that ran out is reported with the text found.
    EXPECT_EQ(page->ssidField()->text(), "Home");
    EXPECT_EQ(page->draft().rule().ssid(), "Home");

    ASSERT_TRUE(setNetwork("wired", R"([{"type":"802-3-ethernet"}])"));
    page->useCurrentNetwork();
    waitFor([&] { return SnackBarHost::of(page)->showing(); });
    EXPECT_EQ(SnackBarHost::of(page)->message(),
              "Could not read the network name \u2014 location permission is required for that.");
    // Ethernet has no network name to offer, and the one read before stays in the draft.
    EXPECT_EQ(page->draft().rule().ssid(), "Home");
}

TEST_F(RuleScreensDbusTest, PositionFromGeoClue)
{
    DBusMock geoclue(kGeoClue, geoClueArgs(false));
    ASSERT_TRUE(geoclue.started);
    // Lets the test pass the reading's deadline by advancing the clock, without half a minute of
    // real waiting.
    FakeClock clock;
    LocationService location(QDBusConnection::systemBus(), clock);
    targets.stored = {nas()};
    auto s = show();
    const AutoTransferRule place = AutoTransferRule::blank("t1").copyWith({.trigger = AutoTrigger::location});
    RuleEditScreen::Deps deps;
    deps.location = &location;
    RuleEditScreen *page = openEditor(*s, place, deps);

    // The first position after the start, then a stop.
    page->useHere();
    // The position is sent after the start has been seen; sent earlier, it would come before the
    // reading listens.
    waitFor([] { return starts() == 1; });
    mockCall(kGeoClue, kManagerPath, "EmitLocation", {52.52, 13.405});
    waitFor([&] { return page->coordinatesText() != "\u2014"; });
    EXPECT_EQ(page->coordinatesText(), "52.52000, 13.40500");
    // The stop shows that the reading has let go of the client, so the next one begins from a
    // clean count.
    waitFor([] { return stops() == 1; });
    EXPECT_EQ(stops(), 1);

    // No position within 30 s: nothing changes.
    page->useHere();
    waitFor([] { return starts() == 2; });
    // The reading's deadline is set once the service has the start's answer, which can
    // come after the mock has seen the call: advance only once it is set.
    waitFor([&] { return clock.pendingTimers() > 0; });
    ASSERT_GT(clock.pendingTimers(), 0) << "no deadline set for the reading";
    // Moves the clock to the deadline, which ends the reading with a stop and no position.
    clock.advance(LocationService::kReadingTimeout);
    waitFor([] { return stops() == 2; });
    EXPECT_EQ(stops(), 2);
    // A reading that timed out keeps the coordinates of the first one and raises no message.
    EXPECT_EQ(page->coordinatesText(), "52.52000, 13.40500");
    EXPECT_FALSE(SnackBarHost::of(page)->showing());

    // The page closed before the fix: it is gone when the fix comes, and the fix lands
    // nowhere: not in a store, not in a message, not in the next editor on the rule.
    page->useHere();
    waitFor([] { return starts() == 3; });
    // Turns null when the page is destroyed, so the test can prove the page is gone and not merely
    // off the navigator.
    QPointer<RuleEditScreen> closed(page);
    const int depth = s->navigator->depth();
    s->navigator->pop();
    waitFor([&] { return s->navigator->depth() == depth - 1; });
    // The page is deleted through a posted event; sending it here makes the deletion come before
    // the position does.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(closed) << "the page outlived its closing";
    // Differs from the first position, so a value that leaked through could be told from the old
    // one.
    mockCall(kGeoClue, kManagerPath, "EmitLocation", {48.1, 11.5});
    // The reading runs to its end without the page: the service still stops the client when the
    // position comes.
    waitFor([] { return stops() == 3; });
    EXPECT_EQ(stops(), 3);
    drainEvents();
    EXPECT_TRUE(rules.stored.isEmpty());
    EXPECT_FALSE(SnackBarHost::of(&s->window())->showing());
    // Opened on the same rule, which has no coordinates of its own, so a dash means the late
    // position was not kept anywhere the editor reads.
    RuleEditScreen *again = openEditor(*s, place, deps);
    EXPECT_EQ(again->coordinatesText(), "\u2014");
}

TEST_F(RuleScreensDbusTest, PositionRefused)
{
    // The mock refuses the client, so the reading ends in a message and needs no clock to run out.
    DBusMock geoclue(kGeoClue, geoClueArgs(true));
    ASSERT_TRUE(geoclue.started);
    LocationService location(QDBusConnection::systemBus());
    targets.stored = {nas()};
    auto s = show();
    RuleEditScreen::Deps deps;
    deps.location = &location;
    RuleEditScreen *page =
        openEditor(*s, AutoTransferRule::blank("t1").copyWith({.trigger = AutoTrigger::location}), deps);
    page->useHere();
    waitFor([&] { return SnackBarHost::of(page)->showing(); });
    EXPECT_EQ(SnackBarHost::of(page)->message(), "Location permission is required");
    EXPECT_EQ(page->coordinatesText(), "\u2014");
}

TEST_F(RuleScreensDbusTest, RuleListDrivesTheServiceAndTheTimer)
{
    QTemporaryDir dir;
    const QString stubs = dir.filePath("stubs"), calls = dir.filePath("systemctl.log");
    QDir().mkpath(stubs);
    QDir().mkpath(dir.filePath("run"));
    // The runtime folder has to belong to the user and be closed to others, as the XDG rules ask.
    QFile::setPermissions(dir.filePath("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    {
        QFile stub(stubs + "/systemctl");
        ASSERT_TRUE(stub.open(QIODevice::WriteOnly));
        // Appends its arguments as one line to the log and exits with success, so a reload leaves
        // "--user daemon-reload". No real timer is touched.
        stub.write("#!/bin/sh\nprintf '%s\\n' \"$*\" >>\"$MV_SYSTEMCTL_LOG\"\n");
        stub.close();
        stub.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    EnvGuard configHome("XDG_CONFIG_HOME", dir.filePath("config").toUtf8());
    EnvGuard runtimeDir("XDG_RUNTIME_DIR", dir.filePath("run").toUtf8());
    EnvGuard log("MV_SYSTEMCTL_LOG", calls.toUtf8());
    // The stub's folder goes in front, so it is found before the system's systemctl, while the
    // rest of PATH stays usable.
    EnvGuard path("PATH", (stubs + ":" + qEnvironmentVariable("PATH")).toUtf8());
    // The common stem of both unit files; the checks add ".timer" or ".service".
    const QString units = dir.filePath("config") + "/systemd/user/murnavelle-autotransfer";
    // Reads the log without emptying it, so it can be polled. A log that does not exist yet gives
    // an empty list.
    auto peekCalls = [&] {
        QFile f(calls);
        QStringList out;
        if (f.open(QIODevice::ReadOnly))
            out = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
        return out;
    };
    // Reads and then removes the log, so the next comparison sees later calls alone.
    auto takeCalls = [&] {
        const QStringList out = peekCalls();
        QFile::remove(calls);
        return out;
    };

    DBusMock nm(kNm, {"--template", "networkmanager"});
    ASSERT_TRUE(nm.started);
    // Starts on a wired network, so joining "Home" later is a real change and not the state at the
    // start.
    ASSERT_TRUE(setNetwork("wired", R"([{"type":"802-3-ethernet"}])"));
    FakeClock clock;
    NetworkService network(std::make_unique<NmStatusReader>(QDBusConnection::systemBus()));
    runSync(network.init(), 60s);
    BatteryService battery(QDBusConnection::systemBus());
    LocationService location(QDBusConnection::systemBus(), clock);
    photolib::FakePhotoLibrary library;
    library.setPermission(photolib::PermissionState::authorized);
    AutoTransferService service({&clock, &network, &battery, &location, &library, [] { return false; }});
    QStringList fired;
    // Notes the rule's id in place of a transfer, so a firing is seen without anything being sent.
    service.setRunner([&](AutoTransferRule rule, TransferTarget) -> QCoro::Task<> {
        fired << rule.id();
        co_return;
    });
    // The unit needs a program path and the test's own executable serves; with systemctl replaced
    // it is not started.
    BackgroundScheduler scheduler(std::make_unique<SystemdUserTimer>(
        SystemdUserTimer::Options{.program = QCoreApplication::applicationFilePath()}));
    // The rule list reaches the service and the scheduler through these slots. They point at
    // locals of this test and are emptied at its end.
    autoTransferSlot() = &service;
    backgroundSchedulerSlot() = &scheduler;

    // One rule needs the timer and the other the network, so switching off or deleting one shows
    // which watch goes with it.
    const AutoTransferRule nightly = AutoTransferRule(QStringLiteral("nightly"))
                                         .copyWith({.targetId = "t1", .trigger = AutoTrigger::schedule});
    const AutoTransferRule home = AutoTransferRule(QStringLiteral("home")).copyWith(
        {.targetId = "t1", .trigger = AutoTrigger::wifi, .ssid = QStringLiteral("Home"), .requiresWifi = false});
    targets.stored = {nas()};
    rules.stored = {nightly, home};
    load();
    // Brings service and timer to the state the stored rules call for before the screen opens, so
    // what changes later comes from the screen.
    service.configure(rules.stored, targets.stored);
    runSync(service.start(), 60s);
    runSync(syncBackgroundSchedule(rules.stored), 60s);
    ASSERT_TRUE(QFile::exists(units + ".timer"));
    // Throws away the calls of this setup.
    takeCalls();
    EXPECT_TRUE(service.watching().schedule);

    auto s = show();
    AutoTransferScreen *screen = AutoTransferScreen::open(s->navigator, container);
    settle();
    ASSERT_EQ(screen->rows().size(), 2);

    // The last enabled schedule rule switched off: the service follows, the timer goes.
    click(screen->ruleSwitch("nightly"));
    // The units go before the reload that follows them: wait for both calls.
    waitFor([&] { return !QFile::exists(units + ".timer") && peekCalls().size() >= 2; });
    EXPECT_FALSE(QFile::exists(units + ".timer"));
    EXPECT_FALSE(QFile::exists(units + ".service"));
    // The order matters to systemd: the timer is disabled first, and the reload then picks up that
    // its files are gone.
    EXPECT_EQ(takeCalls(), (QStringList{"--user disable --now murnavelle-autotransfer.timer", "--user daemon-reload"}));
    EXPECT_FALSE(rules.stored[0].enabled());
    EXPECT_FALSE(service.watching().schedule);
    EXPECT_TRUE(service.watching().network);

    // While it is listed, joining its network fires the Wi-Fi rule. How long that took
    // here is the measure for a firing that should not come, below.
    QElapsedTimer firing;
    firing.start();
    ASSERT_TRUE(setNetwork("joined", R"([{"type":"802-11-wireless","ssid":"Home","ip":"192.168.1.5"}])"));
    waitFor([&] { return !fired.isEmpty(); });
    // Includes the time the script took to run, so the measure errs on the long side.
    const qint64 firingMs = firing.elapsed();
    EXPECT_EQ(fired, QStringList{"home"});
    ASSERT_TRUE(setNetwork("left", R"([{"type":"802-3-ethernet"}])"));
    // Waits for the name to go, so that joining again is seen as a change.
    waitFor([&] { return !network.current().ssid; });
    // Moves past the cooldown of the first firing. Without it the rule could stay silent for that
    // reason alone, and the test would pass even if the deletion had not reached the service.
    clock.advance(AutoTransferService::kCooldown + 1s);

    // A swipe deletes it at once; joining its network again fires nothing.
    dragRow(screen->rows()[1], -600);
    waitFor([&] { return rules.stored.size() == 1; });
    ASSERT_EQ(rules.stored.size(), 1);
    EXPECT_EQ(rules.stored[0].id(), "nightly");
    // The deleted rule was the last one in need of the network, so its watch ends.
    waitFor([&] { return !service.watching().network; });
    EXPECT_FALSE(service.watching().network);

    ASSERT_TRUE(setNetwork("rejoined", R"([{"type":"802-11-wireless","ssid":"Home","ip":"192.168.1.5"}])"));
    // Makes sure the service has seen the network before silence is taken as proof.
    waitFor([&] { return network.current().ssid == std::optional<QString>("Home"); });
    ASSERT_EQ(network.current().ssid, std::optional<QString>("Home"));
    // A wrong firing would follow the network change already seen: it is given three
    // times as long as the one above took on this machine.
    processEventsUntil([&] { return fired.size() > 1; }, std::chrono::milliseconds(std::max<qint64>(500, 3 * firingMs)));
    // Still the one entry from before. The wait ends early on a second firing; otherwise it lasts
    // at least 500 ms, so a first firing of 100 ms gives 500 and one of 400 ms gives 1200.
    EXPECT_EQ(fired, QStringList{"home"});

    autoTransferSlot() = nullptr;
    backgroundSchedulerSlot() = nullptr;
}

} // namespace
