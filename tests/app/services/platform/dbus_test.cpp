// The platform services against D-Bus mocks (python3-dbusmock) on a private bus that
// stands for both the session and the system bus (see scripts/test-servers/dbus-session.sh).
#include "app/core/log.h"
#include "app/services/platform/device_info.h"
#include "app/services/platform/network_service.h"
#include "app/services/platform/notifications.h"

#include "mv_test/async.h"
#include "mv_test/dbus_mock.h"
#include "mv_test/fake_clock.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QProcess>
#include <gtest/gtest.h>

// Drives the network status, notification and device name services over real D-Bus calls, with
// mocks whose state the tests set and whose recorded calls they read back. Asynchronous calls run
// through runSync with a time limit, and signals or delayed work need the event loop turned by
// processEventsUntil. Two tests of an absent service first assert that its bus name is free, so a
// mock still holding that name would stop them. The log is one shared instance, cleared before
// each stretch that inspects it. The printer here lets a failed comparison show a QString as
// readable text.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

using namespace mv;
using namespace std::chrono_literals;

namespace {

const char *kPython = "/usr/bin/python3";

// Needs MV_SOURCE_DIR in the environment. Without it the path starts at the root directory, the
// script is not found, and setNmState() answers false.
QString sourceFile(const char *relative) {
    return qEnvironmentVariable("MV_SOURCE_DIR") + QLatin1Char('/') + QLatin1String(relative);
}

using test::nameOnBus;
using Mock = test::DBusMock;

// ---- NetworkManager ----

bool setNmState(const QString &tag, const char *json) {
    // Blocks until the script has ended, so a true result means it exited with 0. A script that
    // cannot start or crashes gives a negative number and so false as well.
    return QProcess::execute(QString::fromLatin1(kPython),
                             {sourceFile("tests/app/services/platform/nm_state.py"), tag, QString::fromUtf8(json)}) == 0;
}

QList<NetInterface> fakeInterfaces() {
    NetInterface eth;
    eth.name = "eth0";
    eth.up = true;
    eth.addresses << QHostAddress("10.0.0.5");
    NetInterface lo;
    lo.name = "lo";
    lo.up = true;
    lo.loopback = true;
    lo.addresses << QHostAddress("127.0.0.1");
    // Loopback comes first, and the offline case below relies on that when it takes first().
    return {lo, eth};
}

// Replaces both lookups on the machine, the host address and the interface list, so results do not
// depend on where the test runs. The address matches that of the fake eth0.
std::unique_ptr<NmStatusReader> fakeHostReader() {
    return std::make_unique<NmStatusReader>(QDBusConnection::systemBus(), [] { return std::optional<QString>("10.0.0.5"); },
                                            fakeInterfaces);
}

} // namespace

TEST(NetworkManager, StatusFromActiveConnections) {
    Mock nm("org.freedesktop.NetworkManager", {"--template", "networkmanager"});
    ASSERT_TRUE(nm.started);
    NetworkService service(fakeHostReader());
    struct Row {
        const char *what;
        const char *state;
        NetStatus expected;
    };
    const auto s = [](const char *text) { return std::optional<QString>(QString::fromUtf8(text)); };
    // Wi-Fi and mobile win over Ethernet whatever the order in the list, a VPN alone counts as
    // other, and Bluetooth alone as none. The address is the Wi-Fi connection's own if it has one,
    // else the reader's 10.0.0.5. Quotes around a network name are removed, and a byte that is not
    // valid UTF-8, such as ff, becomes the replacement character.
    const Row rows[] = {
        {"Wi-Fi and Ethernet", R"([{"type":"802-11-wireless","ssid":"Cafe","ip":"192.168.1.23"},{"type":"802-3-ethernet"}])",
         {NetKind::wifi, s("Cafe"), s("192.168.1.23")}},
        {"Ethernet", R"([{"type":"802-3-ethernet"}])", {NetKind::other, std::nullopt, s("10.0.0.5")}},
        {"mobile and Ethernet", R"([{"type":"802-3-ethernet"},{"type":"gsm"}])",
         {NetKind::cellular, std::nullopt, s("10.0.0.5")}},
        {"VPN alone", R"([{"type":"vpn"}])", {NetKind::other, std::nullopt, s("10.0.0.5")}},
        {"Bluetooth alone", R"([{"type":"bluetooth"}])", {NetKind::none, std::nullopt, s("10.0.0.5")}},
        {"quoted name", R"([{"type":"802-11-wireless","ssid":"\"Home\"","ip":"192.168.1.7"}])",
         {NetKind::wifi, s("Home"), s("192.168.1.7")}},
        {"name that is not UTF-8", R"([{"type":"802-11-wireless","ssid_hex":"ff486f6d65","ip":"192.168.1.7"}])",
         {NetKind::wifi, s("\xEF\xBF\xBDHome"), s("192.168.1.7")}},
        {"Wi-Fi without an address", R"([{"type":"802-11-wireless","ssid":"Cafe"}])",
         {NetKind::wifi, s("Cafe"), s("10.0.0.5")}},
        {"nothing active", "[]", {NetKind::none, std::nullopt, s("10.0.0.5")}},
        {"a connection gone while read", R"([{"type":"gone"},{"type":"802-11-wireless","ssid":"Cafe","ip":"192.168.1.23"}])",
         {NetKind::wifi, s("Cafe"), s("192.168.1.23")}},
    };
    Log::instance().clear();
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(setNmState(QStringLiteral("case%1").arg(n++), row.state));
        // One service reads all the rows in turn, so a name or address kept from the row before
        // would show up as a wrong result here.
        const NetStatus got = test::runSync(service.refresh(), 60s);
        EXPECT_EQ(got.kind, row.expected.kind);
        EXPECT_EQ(got.ssid, row.expected.ssid);
        EXPECT_EQ(got.ip, row.expected.ip);
        // A refresh must also store what it returns, since current() is what later readers see.
        EXPECT_EQ(service.current(), got);
    }
    // NetworkManager answered every reading: the interface fallback never ran.
    for (const LogEntry &e : Log::instance().entries())
        EXPECT_FALSE(e.message.startsWith("NetworkManager unavailable")) << e.message.toStdString();
}

TEST(NetworkManager, ChangeSignalGivesOneBroadcast) {
    Mock nm("org.freedesktop.NetworkManager", {"--template", "networkmanager"});
    ASSERT_TRUE(nm.started);
    // The state is set before the service starts, so the first reading already finds Ethernet.
    ASSERT_TRUE(setNmState("before", R"([{"type":"802-3-ethernet"}])"));
    NetworkService service(fakeHostReader());
    std::vector<NetStatus> broadcasts;
    // Connected before init(), because init() itself sends the first broadcast, which the count
    // below includes.
    QObject::connect(&service, &NetworkService::changed, [&](const NetStatus &s) { broadcasts.push_back(s); });
    test::runSync(service.init(), 60s);
    ASSERT_EQ(broadcasts.size(), 1u);
    EXPECT_EQ(service.current().kind, NetKind::other);

    // One change of the active connections: NetworkManager sends it twice (its own
    // PropertiesChanged and the standard one); the service reads once.
    ASSERT_TRUE(setNmState("after", R"([{"type":"802-11-wireless","ssid":"Cafe","ip":"192.168.1.23"}])"));
    ASSERT_TRUE(test::processEventsUntil([&] { return broadcasts.size() >= 2; }, 60s));
    // The condition is never true, so this waits the full 800 ms and gives a second, unwanted
    // broadcast time to arrive before the count is checked.
    test::processEventsUntil([] { return false; }, 800ms);
    EXPECT_EQ(broadcasts.size(), 2u);
    EXPECT_EQ(service.current().label(), "Wi-Fi · Cafe");
}

TEST(NetworkManager, AbsentFallsBackToInterfaces) {
    ASSERT_FALSE(nameOnBus("org.freedesktop.NetworkManager"));
    Log::instance().clear();
    NetworkService service(fakeHostReader());
    const NetStatus got = test::runSync(service.refresh(), 60s);
    EXPECT_EQ(got.kind, NetKind::other);
    EXPECT_EQ(got.ip, QString("10.0.0.5"));
    const auto entries = Log::instance().entries();
    ASSERT_FALSE(entries.isEmpty());
    // The fallback must say why it was used, as the first entry since the log was cleared.
    EXPECT_EQ(entries.first().tag, "network");
    EXPECT_TRUE(entries.first().message.startsWith("NetworkManager unavailable")) << entries.first().message.toStdString();

    // Only loopback up: offline.
    NetworkService offline(std::make_unique<NmStatusReader>(
        QDBusConnection::systemBus(), [] { return std::optional<QString>(); },
        [] { return QList<NetInterface>{fakeInterfaces().first()}; }));
    // With loopback as the only interface and no host address, the result equals a default status:
    // no kind, name or address.
    EXPECT_EQ(test::runSync(offline.refresh(), 60s), NetStatus{});
}

// ---- Notifications ----

namespace {

const QString kNotify = QStringLiteral("org.freedesktop.Notifications");
const QString kNotifyPath = QStringLiteral("/org/freedesktop/Notifications");

struct Shown {
    uint replaces;
    QString title;
    QString body;
    bool silent;
};

// Reads back the Notify calls the mock recorded. By the notification standard, argument 1 is the
// id to replace, 3 the title, 4 the body and 6 the hints.
QList<Shown> notifyCalls() {
    QList<Shown> out;
    for (const QVariantList &a : test::mockCalls(kNotify, kNotifyPath, QStringLiteral("Notify"))) {
        // Keeps the fixed indexes below in range; a call with fewer than the 8 standard arguments
        // is left out.
        if (a.size() < 8)
            continue;
        QVariantMap hints;
        // A nested map can arrive still packed as a QDBusArgument, which has to be streamed out;
        // otherwise the value converts directly.
        if (a[6].canConvert<QDBusArgument>())
            a[6].value<QDBusArgument>() >> hints;
        else
            hints = a[6].toMap();
        // Silent means that the sound hint is present; its value is not looked at.
        out << Shown{a[1].toUInt(), a[3].toString(), a[4].toString(), hints.contains("suppress-sound")};
    }
    return out;
}

QList<uint> closeCalls() {
    QList<uint> out;
    // A call recorded without an argument would count as id 0, which no server gives out.
    for (const QVariantList &a : test::mockCalls(kNotify, kNotifyPath, QStringLiteral("CloseNotification")))
        out << a.value(0).toUInt();
    return out;
}

// Empties the mock's record so that the counts after it start from zero; the notifications already
// shown are not touched.
void clearCalls() { test::mockCall(kNotify, kNotifyPath, QStringLiteral("ClearCalls"), {}); }

} // namespace

TEST(DesktopNotifications, ShownReplacedClosedAndThrottled) {
    Mock daemon(kNotify, {"--template", "notification_daemon"});
    ASSERT_TRUE(daemon.started);
    test::FakeClock clock;
    Notifications n(QDBusConnection::sessionBus(), clock);
    EXPECT_TRUE(test::runSync(n.requestPermission(), 60s));
    EXPECT_TRUE(n.ready());

    // Progress, then a second one in the same place.
    test::runSync(n.showProgress(3, "Cloud", 8), 60s);
    // Steps over the throttle interval, so the second update is sent at once instead of being
    // held.
    clock.advance(Notifications::kProgressInterval);
    test::runSync(n.showProgress(0, "Cloud", 0), 60s);
    auto shown = notifyCalls();
    ASSERT_EQ(shown.size(), 2);
    EXPECT_EQ(shown[0].title, "Transferring to Cloud");
    // 3 of 8 is 37.5 percent, rounded to 38.
    EXPECT_EQ(shown[0].body, "3 of 8 · 38%");
    EXPECT_EQ(shown[0].replaces, 0u);
    EXPECT_TRUE(shown[0].silent);
    // A total of zero must read as 0 percent rather than divide by zero.
    EXPECT_EQ(shown[1].body, "0 of 0 · 0%");
    EXPECT_NE(shown[1].replaces, 0u);
    // The second call names the id the server gave the first. A replacement keeps its id, so this
    // is also the one that must be closed at the end.
    const uint progressId = shown[1].replaces;

    // The end closes the progress, then tells the outcome.
    test::runSync(n.showComplete(2, 0, 10, "Cloud"), 60s);
    EXPECT_EQ(closeCalls(), QList<uint>{progressId});
    shown = notifyCalls();
    ASSERT_EQ(shown.size(), 3);
    EXPECT_EQ(shown[2].title, "Transfer finished with errors");
    // The arguments are failed, skipped and sent: 2, 0 and 10 here. A count of zero is left out of
    // the text, so nothing is said about skipped files.
    EXPECT_EQ(shown[2].body, "Cloud · 10 sent · 2 failed");
    EXPECT_FALSE(shown[2].silent);
    test::runSync(n.showComplete(0, 3, 5, "Cloud"), 60s);
    shown = notifyCalls();
    ASSERT_EQ(shown.size(), 4);
    EXPECT_EQ(shown[3].title, "Transfer complete");
    EXPECT_EQ(shown[3].body, "Cloud · 5 sent · 3 skipped");
    EXPECT_NE(shown[3].replaces, 0u); // the same outcome notification, replaced

    // A server that renders markup gets the body escaped.
    clearCalls();
    clock.advance(1s);
    test::runSync(n.showMessage("<i>Re-check</i>", "<b>A&B"), 60s);
    shown = notifyCalls();
    ASSERT_EQ(shown.size(), 1);
    // The title stays as given; only the body is escaped.
    EXPECT_EQ(shown[0].title, "<i>Re-check</i>");
    EXPECT_EQ(shown[0].body, "&lt;b&gt;A&amp;B");

    // Switched off: nothing is shown, but a progress already shown is still cleared.
    clearCalls();
    clock.advance(1s);
    test::runSync(n.showProgress(1, "Cloud", 2), 60s);
    n.setEnabled(false);
    test::runSync(n.showProgress(2, "Cloud", 2), 60s);
    test::runSync(n.showMessage("t", "b"), 60s);
    test::runSync(n.showComplete(0, 0, 2, "Cloud"), 60s);
    // Only the progress sent before the switch is recorded; the three calls after it show nothing.
    EXPECT_EQ(notifyCalls().size(), 1);
    test::runSync(n.clearProgress(), 60s);
    // One close in total, however many of the calls since the switch could have sent it.
    EXPECT_EQ(closeCalls().size(), 1);
    n.setEnabled(true);

    // Twenty updates within 500 ms: the first at once, then one with the newest values.
    clearCalls();
    clock.advance(1s);
    // Updates come at 0, 20 and so on up to 380 ms of fake time. The first is sent, and each later
    // one replaces the values still waiting.
    for (int i = 1; i <= 20; ++i) {
        test::runSync(n.showProgress(i, "Cloud", 20), 60s);
        clock.advance(20ms);
    }
    // Takes the fake time to 600 ms from the first update, past the end of the interval, so the
    // waiting one comes due.
    clock.advance(200ms);
    ASSERT_TRUE(test::processEventsUntil([] { return notifyCalls().size() >= 2; }, 30s));
    // Lets any further call get through before the count, so that a third notification would be
    // noticed.
    test::drainEvents();
    shown = notifyCalls();
    ASSERT_EQ(shown.size(), 2);
    EXPECT_EQ(shown[0].body, "1 of 20 · 5%");
    EXPECT_EQ(shown[1].body, "20 of 20 · 100%");

    // A pending update never lands after the outcome.
    clearCalls();
    // Too short a step for the next update to be sent at once: it is left waiting when the outcome
    // comes, which is the situation tested here.
    clock.advance(100ms);
    test::runSync(n.showProgress(5, "Cloud", 9), 60s);
    test::runSync(n.showComplete(0, 0, 9, "Cloud"), 60s);
    clock.advance(1s);
    // The waiting update's time has passed on the fake clock; a real 300 ms of event loop lets it
    // appear if it was not dropped.
    test::processEventsUntil([] { return false; }, 300ms);
    shown = notifyCalls();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].title, "Transfer complete");
}

TEST(DesktopNotifications, SwitchingOffDropsThePendingUpdateAndCloses) {
    Mock daemon(kNotify, {"--template", "notification_daemon"});
    ASSERT_TRUE(daemon.started);
    test::FakeClock clock;
    Notifications n(QDBusConnection::sessionBus(), clock);
    test::runSync(n.showProgress(1, "Cloud", 3), 60s);
    test::runSync(n.showProgress(2, "Cloud", 3), 60s); // within the interval: waits for its turn
    ASSERT_EQ(notifyCalls().size(), 1);

    n.setEnabled(false);
    clock.advance(1s); // the pending update's time comes and goes
    // Switching off returns before the close has reached the server, so the event loop has to run
    // until the mock records it.
    ASSERT_TRUE(test::processEventsUntil([] { return !closeCalls().isEmpty(); }, 30s));
    test::processEventsUntil([] { return false; }, 300ms);
    EXPECT_EQ(notifyCalls().size(), 1) << "an update was shown after notifications were switched off";
    const QList<uint> closed = closeCalls();
    ASSERT_EQ(closed.size(), 1);
    // Zero would mean that the service closed without knowing the id of the notification it had
    // shown.
    EXPECT_NE(closed[0], 0u);

    // Nothing left to close: switching off again sends nothing.
    n.setEnabled(true);
    n.setEnabled(false);
    test::processEventsUntil([] { return false; }, 300ms);
    EXPECT_EQ(closeCalls().size(), 1);
}

TEST(DesktopNotifications, NoServiceTurnsThemOff) {
    ASSERT_FALSE(nameOnBus(kNotify));
    Log::instance().clear();
    Notifications n(QDBusConnection::sessionBus());
    // The first use is what finds the service missing; no init() call is needed before it.
    test::runSync(n.showProgress(1, "Cloud", 2), 60s);
    EXPECT_FALSE(n.ready());
    // A missing service also switches notifications off, so later calls have nothing to send.
    EXPECT_FALSE(n.enabled());
    const auto entries = Log::instance().entries();
    ASSERT_FALSE(entries.isEmpty());
    EXPECT_EQ(entries.first().level, LogLevel::warn);
    EXPECT_EQ(entries.first().tag, "notify");
    EXPECT_TRUE(entries.first().message.startsWith("notifications unavailable: ")) << entries.first().message.toStdString();
    // Everything still returns normally.
    test::runSync(n.clearProgress(), 60s);
    test::runSync(n.showComplete(0, 0, 1, "Cloud"), 60s);
    EXPECT_FALSE(test::runSync(n.requestPermission(), 60s));
}

TEST(DesktopNotifications, HungServiceCannotHoldStartUp) {
    // A server that never answers: the call gives up long before the default 25 s.
    Mock hung(kNotify, {kNotify, kNotifyPath, kNotify});
    ASSERT_TRUE(hung.started);
    // Adds a method that sleeps for 60 seconds, far beyond the limit on init() below. The empty
    // first argument means the mock's main interface.
    const QDBusMessage added =
        test::mockCall(kNotify, kNotifyPath, "AddMethod",
                 {QString(), "GetServerInformation", QString(), "ssss", "import time; time.sleep(60); ret = ('', '', '', '')"});
    // Without the method the server would answer at once with an error, and the test would pass
    // without any hang.
    ASSERT_EQ(added.type(), QDBusMessage::ReplyMessage) << added.errorMessage().toStdString();
    Log::instance().clear();
    Notifications n(QDBusConnection::sessionBus());
    // The 8 second limit is the actual check: an init() that waited for the default D-Bus timeout
    // would fail here.
    test::runSync(n.init(), 8s);
    EXPECT_FALSE(n.ready());
    EXPECT_FALSE(n.enabled());
    EXPECT_TRUE(Log::instance().entries().first().message.startsWith("notifications unavailable: "));
}

// ---- Device name ----

TEST(DeviceName, PrettyHostnameElseHostName) {
    // Stands in for the system's host name, so the fallback result is known in advance.
    const auto hostName = [] { return QStringLiteral("build-host"); };
    {
        // No hostname1 at all.
        DeviceInfo info(QDBusConnection::systemBus(), hostName);
        test::runSync(info.init(), 60s);
        EXPECT_EQ(info.name(), "build-host");
        EXPECT_EQ(info.platform(), "linux");
        // A host name of blanks counts as none, which leaves the built-in default name.
        DeviceInfo nameless(QDBusConnection::systemBus(), [] { return QStringLiteral("  "); });
        test::runSync(nameless.init(), 60s);
        EXPECT_EQ(nameless.name(), "My Phone");
    }
    // Started only now, because the block above needs the name to be absent from the bus.
    Mock hostnamed("org.freedesktop.hostname1", {"--system", "org.freedesktop.hostname1", "/org/freedesktop/hostname1",
                                                 "org.freedesktop.hostname1"});
    ASSERT_TRUE(hostnamed.started);
    const QString iface = "org.freedesktop.hostname1";
    // The property value is wrapped as a D-Bus variant, since the call expects that type and a
    // bare string would be sent as a string. The blanks around the name check that it is trimmed.
    const QDBusMessage added = test::mockCall(iface, "/org/freedesktop/hostname1", "AddProperty",
                                        {iface, "PrettyHostname", QVariant::fromValue(QDBusVariant("  Studio Desk  "))});
    ASSERT_EQ(added.type(), QDBusMessage::ReplyMessage) << added.errorMessage().toStdString();
    DeviceInfo info(QDBusConnection::systemBus(), hostName);
    test::runSync(info.init(), 60s);
    EXPECT_EQ(info.name(), "Studio Desk");

    QDBusMessage set = QDBusMessage::createMethodCall(iface, "/org/freedesktop/hostname1",
                                                      "org.freedesktop.DBus.Properties", "Set");
    // Blanks alone are a set but useless pretty name, so the host name must be used instead.
    set.setArguments({iface, "PrettyHostname", QVariant::fromValue(QDBusVariant("   "))});
    // Had the change failed, the old "Studio Desk" would still be read, so it is checked before
    // the last reading.
    ASSERT_EQ(QDBusConnection::systemBus().call(set).type(), QDBusMessage::ReplyMessage);
    // A new object reads the changed property through its own init(), without relying on the
    // earlier one to notice the change.
    DeviceInfo blank(QDBusConnection::systemBus(), hostName);
    test::runSync(blank.init(), 60s);
    EXPECT_EQ(blank.name(), "build-host");
}
