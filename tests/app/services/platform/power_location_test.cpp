// The battery (UPower), the position (GeoClue2) and the metered flag (NetworkManager)
// against D-Bus mocks on the private bus of scripts/test-servers/dbus-session.sh.
#include "app/core/log.h"
#include "app/services/auto/auto_transfer_service.h"
#include "app/services/platform/battery_service.h"
#include "app/services/platform/dbus_call.h"
#include "app/services/platform/location_service.h"
#include "app/services/platform/network_service.h"

#include "mv_test/async.h"
#include "mv_test/dbus_mock.h"
#include "mv_test/fake_clock.h"
#include "mv_test/fake_photo_library.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <gtest/gtest.h>

using namespace mv;
using namespace std::chrono_literals;

namespace {

using test::mockCall;
using test::DBusMock;

const QString kUPower = QStringLiteral("org.freedesktop.UPower");
const QString kUPowerPath = QStringLiteral("/org/freedesktop/UPower");
const QString kDisplayDevice = QStringLiteral("/org/freedesktop/UPower/devices/DisplayDevice");

// Sets properties of the display device; each sends PropertiesChanged.
void setDisplay(const QVariantMap &properties) {
    // An ASSERT in a helper leaves only the helper: the failure is recorded, but the calling test
    // goes on.
    const QDBusMessage reply = mockCall(kUPower, kUPowerPath, QStringLiteral("SetDeviceProperties"),
                                        {QVariant::fromValue(QDBusObjectPath(kDisplayDevice)), properties});
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
}

// Keeps the value unsigned in the variant, so that it travels as the D-Bus type `u`; a plain int
// would go out as `i`.
QVariant u32(uint value) { return QVariant::fromValue(value); }

// Counts over the whole log, which the tests of this process share, so a test that wants an exact
// number clears the log first.
int warningsTagged(const QString &tag) {
    int n = 0;
    for (const LogEntry &e : Log::instance().entries())
        n += e.tag == tag && e.level == LogLevel::warn;
    return n;
}

} // namespace

TEST(Battery, StateAndLowFromTheDisplayDevice) {
    DBusMock upower(kUPower, {"--template", "upower"});
    ASSERT_TRUE(upower.started);
    BatteryService battery(QDBusConnection::systemBus());
    // The template's display device is not present: a computer without a battery.
    EXPECT_EQ(test::runSync(battery.state(), 60s), BatteryState::full);
    // A computer without a battery is never low, just as it counts as full.
    EXPECT_FALSE(test::runSync(battery.low(), 60s));

    struct Case {
        uint state;
        BatteryState expected;
    };
    const Case cases[] = {
        {1, BatteryState::charging},
        {4, BatteryState::full},
        {5, BatteryState::full}, // on mains, held at a charge limit
        {2, BatteryState::discharging},
        {3, BatteryState::discharging}, // empty
        {0, BatteryState::discharging}, // unknown
    };
    // The cases run against one service object, so each answer must follow the property just set
    // and not an earlier reading.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        // Presence is set along with the state; with the device absent, the answer would be full
        // whatever the state says.
        setDisplay({{"IsPresent", true}, {"State", u32(c.state)}});
        EXPECT_EQ(test::runSync(battery.state(), 60s), c.expected);
    }
    // The loop left the state at 0, which reads as discharging. From here only the warning level
    // moves: 3 is low, 2 is not yet.
    setDisplay({{"WarningLevel", u32(3)}});
    EXPECT_TRUE(test::runSync(battery.low(), 60s));
    setDisplay({{"WarningLevel", u32(2)}});
    EXPECT_FALSE(test::runSync(battery.low(), 60s));
}

TEST(Battery, ChangesAnnouncedOnlyWhenTheStateChanges) {
    DBusMock upower(kUPower, {"--template", "upower"});
    ASSERT_TRUE(upower.started);
    // Set before the service exists, so that discharging is the state it starts from and the later
    // step to charging is a real change.
    setDisplay({{"IsPresent", true}, {"State", u32(2)}, {"Percentage", 40.0}});
    BatteryService battery(QDBusConnection::systemBus());
    QList<BatteryState> seen;
    QObject::connect(&battery, &BatterySource::changed, [&seen](BatteryState s) { seen << s; });
    battery.watch();
    // Were the second call to subscribe again, each change could be announced twice and the list
    // at the end would hold duplicates.
    battery.watch(); // once is enough
    // The condition is never true, so this runs events for the full 300 ms and gives a wrong
    // announcement time to arrive.
    test::processEventsUntil([] { return false; }, 300ms);
    EXPECT_TRUE(seen.isEmpty()) << "the state at the start is no change";

    setDisplay({{"State", u32(1)}});
    // Waiting for the announcement before going on ties it to this step; the percentage steps that
    // follow must not add to the count.
    ASSERT_TRUE(test::processEventsUntil([&] { return seen.size() == 1; }, 60s));
    // Percentage steps while charging: UPower signals each one; nothing changed.
    for (double p : {41.0, 42.0, 43.0})
        setDisplay({{"Percentage", p}});
    setDisplay({{"State", u32(4)}});
    ASSERT_TRUE(test::processEventsUntil([&] { return seen.size() == 2; }, 60s));
    setDisplay({{"State", u32(5)}}); // full either way
    // From 4 to 5 the state stays full, so the third announcement has to be this one, discharging.
    setDisplay({{"State", u32(2)}});
    ASSERT_TRUE(test::processEventsUntil([&] { return seen.size() == 3; }, 60s));
    // Another full wait, for announcements that come late: the wait before it ended as soon as the
    // third had arrived.
    test::processEventsUntil([] { return false; }, 300ms);
    EXPECT_EQ(seen, (QList<BatteryState>{BatteryState::charging, BatteryState::full, BatteryState::discharging}));
}

TEST(Battery, NoUPowerMeansOnMainsWithOneWarning) {
    // The premise of the test: a mock left over from an earlier test would answer in place of the
    // missing service.
    ASSERT_FALSE(test::nameOnBus(kUPower));
    Log::instance().clear();
    BatteryService battery(QDBusConnection::systemBus());
    EXPECT_EQ(test::runSync(battery.state(), 60s), BatteryState::full);
    // Asked again on purpose. Three queries fail to find UPower, yet the log may hold only one
    // warning.
    EXPECT_EQ(test::runSync(battery.state(), 60s), BatteryState::full);
    EXPECT_FALSE(test::runSync(battery.low(), 60s));
    EXPECT_EQ(warningsTagged("battery"), 1);
}

// ---- Metered ----

TEST(NetworkManager, MeteredFromTheManager) {
    const QString nm = QStringLiteral("org.freedesktop.NetworkManager");
    const QString nmPath = QStringLiteral("/org/freedesktop/NetworkManager");
    {
        // The mock lives in this inner block so that it is gone, and its name off the bus, before
        // the second half checks the case without NetworkManager.
        DBusMock mock(nm, {"--template", "networkmanager"});
        ASSERT_TRUE(mock.started);
        NetworkService network(std::make_unique<NmStatusReader>(QDBusConnection::systemBus()));
        // The property is added once here, and its reply checked, so that the loop below has
        // something to set.
        const QDBusMessage added = mockCall(nm, nmPath, "AddProperty", {nm, "Metered", u32(0)});
        ASSERT_EQ(added.type(), QDBusMessage::ReplyMessage) << added.errorMessage().toStdString();
        struct Case {
            uint value;
            bool metered;
        };
        // A guessed yes (3) counts as metered like a plain yes (1); a guessed no (4), a no (2) and
        // unknown (0) do not. Metered and unmetered values are both tried on the same service, so
        // an answer kept from the first case would show.
        for (const Case c : {Case{1, true}, Case{3, true}, Case{4, false}, Case{2, false}, Case{0, false}}) {
            SCOPED_TRACE(c.value);
            // Wrapped so that the argument is a D-Bus variant holding a uint32, not a bare uint32.
            mockCall(nm, nmPath, "SetProperty", {nmPath, nm, "Metered", QVariant::fromValue(QDBusVariant(u32(c.value)))});
            EXPECT_EQ(test::runSync(network.metered(), 60s), c.metered);
        }
    }
    ASSERT_FALSE(test::nameOnBus(nm));
    // Without the manager the question still gets an answer, and the connection counts as
    // unmetered.
    NetworkService without(std::make_unique<NmStatusReader>(QDBusConnection::systemBus()));
    EXPECT_FALSE(test::runSync(without.metered(), 60s));
}

// ---- GeoClue2 ----

namespace {

const QString kGeoClue = QStringLiteral("org.freedesktop.GeoClue2");
const QString kManagerPath = QStringLiteral("/org/freedesktop/GeoClue2/Manager");
const QString kClientPath = QStringLiteral("/org/freedesktop/GeoClue2/Client/1");

// With `deny`, the template gets a JSON parameter that makes it refuse the client.
QStringList geoClueArgs(bool deny) {
    QStringList args{"--template", test::sourceFile("tests/app/services/platform/geoclue2.py")};
    if (deny)
        args << "-p" << R"({"Deny": true})";
    return args;
}

// Asks the mock for the starts it has recorded, each as a map of the client's settings. A failed
// call gives an empty list, so a wait that polls this simply tries again.
QList<QVariantMap> starts() {
    const QDBusMessage reply = mockCall(kGeoClue, kManagerPath, "GetStarts", {});
    return reply.type() == QDBusMessage::ReplyMessage ? dbus::mapList(reply.arguments().constFirst())
                                                      : QList<QVariantMap>();
}

// Counted from the mock's call log and cumulative over its life, so a second stop shows as 2.
int stops() { return static_cast<int>(test::mockCalls(kGeoClue, kClientPath, "Stop").size()); }

// The automatic-transfer service over the real location service, other sources idle.
struct PlaceRig {
    // The order of the members counts. The clock is built before the services that take it and
    // outlives them, and the transfer service, declared after its sources, is destroyed before the
    // objects it holds pointers to.
    test::FakeClock clock;
    std::unique_ptr<NetworkService> network =
        std::make_unique<NetworkService>(std::make_unique<NmStatusReader>(QDBusConnection::systemBus()), clock);
    BatteryService battery{QDBusConnection::systemBus()};
    LocationService location{QDBusConnection::systemBus(), clock};
    photolib::FakePhotoLibrary library;
    std::unique_ptr<AutoTransferService> service;
    QStringList events;
    QList<TransferTarget> targets{TransferTarget(QStringLiteral("t1")).copyWith({.name = QStringLiteral("NAS")})};
    // The names come back in the event text: target t1 gives "NAS" and the place gives "Office".
    // Wi-Fi is not required, so the rule does not hang on a network reading.
    AutoTransferRule place = AutoTransferRule(QStringLiteral("p")).copyWith(
        {.targetId = QStringLiteral("t1"), .trigger = AutoTrigger::location, .latitude = 48.137, .longitude = 11.575,
         .placeName = QStringLiteral("Office"), .requiresWifi = false});

    PlaceRig() {
        library.setPermission(photolib::PermissionState::authorized);
        AutoTransferService::Sources sources{&clock, network.get(), &battery, &location, &library, [] { return false; }};
        service = std::make_unique<AutoTransferService>(sources);
        QObject::connect(service.get(), &AutoTransferApi::events, [this](const QString &e) { events << e; });
    }
};

QStringList autoWarnings() {
    QStringList out;
    for (const LogEntry &e : Log::instance().entries())
        if (e.tag == u"auto" && e.level == LogLevel::warn)
            out << e.message;
    return out;
}

} // namespace

TEST(Location, SettingsBeforeStartThenPositionsUntilTheLastPlaceGoes) {
    DBusMock geoclue(kGeoClue, geoClueArgs(false));
    ASSERT_TRUE(geoclue.started);
    PlaceRig rig;
    rig.service->configure({rig.place}, rig.targets);
    test::runSync(rig.service->start());
    // The start travels over the bus after the service's own start has returned, so it has to be
    // waited for.
    ASSERT_TRUE(test::processEventsUntil([] { return starts().size() == 1; }, 60s));
    // The mock hands back the settings recorded with the start, which shows that they were set
    // before it and not after.
    const QVariantMap settings = starts().constFirst();
    EXPECT_EQ(settings.value("DesktopId").toString(), "murnavelle");
    EXPECT_EQ(settings.value("RequestedAccuracyLevel").toUInt(), 6u);
    EXPECT_EQ(settings.value("DistanceThreshold").toUInt(), 80u);
    // The result of the wait is ignored; the check below reports a permission that never came.
    test::processEventsUntil([&] { return rig.location.permission() == LocationPermission::granted; }, 30s);
    EXPECT_EQ(rig.location.permission(), LocationPermission::granted);

    // A position 100 m from the place fires it.
    mockCall(kGeoClue, kManagerPath, "EmitLocation", {48.137 + 100.0 / 111'319.49, 11.575});
    // The position lies 100 m north: 100 / 111319.49 is about 0.000898 degrees, which makes the
    // latitude about 48.137898.
    ASSERT_TRUE(test::processEventsUntil([&] { return !rig.events.isEmpty(); }, 60s));
    EXPECT_EQ(rig.events, QStringList{"Autotransfer to NAS: arrived at Office"});

    // The one reading for the rule editor, while updates run: the last position.
    const std::optional<GeoPosition> here = test::runSync(rig.location.currentPosition(), 60s);
    ASSERT_TRUE(here.has_value());
    // The tolerance of 1e-9 degrees is about a tenth of a millimetre, so only the emitted position
    // itself passes, not the place of the rule.
    EXPECT_NEAR(here->latitude, 48.137 + 100.0 / 111'319.49, 1e-9);

    // The last location rule switched off: the client stops.
    rig.service->configure({rig.place.copyWith({.enabled = false})}, rig.targets);
    ASSERT_TRUE(test::processEventsUntil([] { return stops() == 1; }, 60s));
    // Still one start: the single reading above used the running client and did not start another.
    EXPECT_EQ(starts().size(), 1);
}

TEST(Location, OneReadingStartsAndStopsTheClient) {
    DBusMock geoclue(kGeoClue, geoClueArgs(false));
    ASSERT_TRUE(geoclue.started);
    test::FakeClock clock;
    LocationService location(QDBusConnection::systemBus(), clock);
    // Two levels: the outer one is set once the reading has answered at all, the inner one holds
    // the position or none.
    std::optional<std::optional<GeoPosition>> answer;
    auto reading = [](LocationService *l, std::optional<std::optional<GeoPosition>> *out) -> QCoro::Task<> {
        QCoro::Task<std::optional<GeoPosition>> task = l->currentPosition();
        *out = co_await std::move(task);
    };
    QCoro::Task<> pending = reading(&location, &answer);
    // The position may be sent only once the client has started; before that nobody would be
    // listening for it.
    ASSERT_TRUE(test::processEventsUntil([] { return starts().size() == 1; }, 60s));
    mockCall(kGeoClue, kManagerPath, "EmitLocation", {52.52, 13.405});
    ASSERT_TRUE(test::processEventsUntil([&] { return answer.has_value(); }, 60s));
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ(**answer, (GeoPosition{52.52, 13.405}));
    // The stop can reach the mock after the answer reached the caller, hence another wait.
    ASSERT_TRUE(test::processEventsUntil([] { return stops() == 1; }, 60s));

    // No position in time: none, and the client stops again.
    answer.reset();
    QCoro::Task<> again = reading(&location, &answer);
    ASSERT_TRUE(test::processEventsUntil([] { return starts().size() == 2; }, 60s));
    // The reading's time limit starts once the client has answered the start; time goes
    // on until it has run out.
    ASSERT_TRUE(test::processEventsUntil(
        [&] {
            // Advancing inside the condition repeats the step on each poll; a single advance made
            // before the limit began to run would have no effect on it.
            clock.advance(LocationService::kReadingTimeout);
            return answer.has_value();
        },
        60s));
    // The outer optional is set and the inner one empty: running out of time is an answer, not an
    // error.
    EXPECT_FALSE(answer->has_value());
    ASSERT_TRUE(test::processEventsUntil([] { return stops() == 2; }, 60s));
}

TEST(Location, RefusedOnceMeansRefused) {
    DBusMock geoclue(kGeoClue, geoClueArgs(true));
    ASSERT_TRUE(geoclue.started);
    // The warnings are compared as a complete list, so those of earlier tests have to go.
    Log::instance().clear();
    PlaceRig rig;
    rig.service->configure({rig.place}, rig.targets);
    test::runSync(rig.service->start());
    ASSERT_TRUE(test::processEventsUntil([] { return !autoWarnings().isEmpty(); }, 60s));
    EXPECT_EQ(autoWarnings(), QStringList{"location trigger needs location permission"});
    // One refusal is final, which is what the rest of the test relies on.
    EXPECT_EQ(rig.location.permission(), LocationPermission::deniedForever);

    // A restart of the watchers does not ask again.
    rig.service->configure({rig.place}, rig.targets);
    // The second warning shows that the watchers did restart; without it, the unchanged number of
    // starts would prove nothing.
    test::processEventsUntil([] { return autoWarnings().size() == 2; }, 60s);
    EXPECT_EQ(autoWarnings().size(), 2);
    EXPECT_EQ(starts().size(), 1);
    // A refusal is thrown, unlike a reading that runs out of time, which returns none. The start
    // count after it shows that the client was not asked.
    EXPECT_THROW(test::runSync(rig.location.currentPosition(), 60s), LocationDenied);
    EXPECT_EQ(starts().size(), 1);
}

TEST(Location, NoServiceIsAWarning) {
    ASSERT_FALSE(test::nameOnBus(kGeoClue));
    Log::instance().clear();
    PlaceRig rig;
    rig.service->configure({rig.place}, rig.targets);
    test::runSync(rig.service->start());
    ASSERT_TRUE(test::processEventsUntil([] { return !autoWarnings().isEmpty(); }, 60s));
    const QStringList warnings = autoWarnings();
    // Stops the test here if the count is wrong, since the next line reads the first element.
    ASSERT_EQ(warnings.size(), 1);
    // Only the beginning is compared, up to the D-Bus error name for a service that is not there;
    // the text after it is left open.
    EXPECT_TRUE(warnings[0].startsWith("could not start location watch: org.freedesktop.DBus.Error.ServiceUnknown"))
        << warnings[0].toStdString();
}
