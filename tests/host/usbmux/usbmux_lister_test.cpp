/*
 * Checks the usbmux device lister from end to end, from a "listAppleDevices" call on the app's
 * channel down to the requests a fake daemon receives on its socket. Each rig starts a daemon
 * process playing one JSON scenario and puts the real lister behind the real dispatcher. A test
 * then compares the answer as JSON and, where it matters, reads the daemon's record to see what
 * was asked and how often. The fake clock moves the lister's cache along without waiting. A test
 * must see the daemon ready before it lists, since a daemon that never started also gives null.
 */
#include "engine/messenger.h"
#include "engine/method_channel.h"
#include "host/system_bridge.h"
#include "host/usbmux/usbmux_lister.h"

#include "app/services/platform/mac_system.h"

#include "fake_usbmuxd.h"
#include "mv_test/async.h"
#include "mv_test/fake_clock.h"
#include "value_json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

using namespace mv;
using namespace mv::host;
using namespace std::chrono_literals;
using test::json;
using test::show;

namespace {

// The lister on the fake daemon behind the real dispatcher, on a fake clock.
struct ListerRig {
    // Declared first and so destroyed last: the lister keeps a pointer to it.
    test::FakeClock clock;
    // Its constructor starts the daemon and waits for it, so the socket is there before the lister
    // is made.
    test::FakeUsbmuxd fake;
    Engine engine;
    std::shared_ptr<MacSystemBridge> host;
    // Built from the engine's messenger, so it has to stay below the engine.
    MethodChannel macos{QStringLiteral("murnavelle/macos"), engine.appMessenger()};

    // The time-out is 200 ms where a test waits for it; elsewhere it is long enough for
    // a fake slowed down by a busy machine.
    explicit ListerRig(const char *scenario, bool socketMissing = false,
                       std::chrono::milliseconds timeout = 5s)
        : fake(scenario) {
        SystemBridges b;
        UsbmuxLister::Options options;
        // A path where nothing listens. The daemon itself still runs, so ready() holds for this
        // scenario too.
        options.socketPath = (socketMissing ? fake.socketPath() + QStringLiteral(".missing") : fake.socketPath())
                                 .toStdString();
        // This limit passes in real time, not on the fake clock: the hanging daemon is given up
        // without any advance.
        options.timeout = timeout;
        options.clock = &clock;
        b.appleDevices = std::make_shared<UsbmuxLister>(options);
        host = MacSystemBridge::registerBridge(engine.hostMessenger(), b);
    }

    // One whole listing through the channel. The call must succeed even when the listing failed,
    // because a failure is answered with null and not with an error.
    QJsonValue list() {
        const MethodReply reply = test::runSync(macos.invokeMethod(QStringLiteral("listAppleDevices")));
        EXPECT_TRUE(reply.isSuccess());
        return test::toJson(reply.value);
    }
    // How often the lister tried to reach one device, taken from the daemon's record. A refused
    // attempt counts as well.
    int connects(int deviceId) const {
        int n = 0;
        for (const QJsonObject &r : fake.requests(QStringLiteral("Connect")))
            n += r["plist"]["DeviceID"].toInt() == deviceId;
        return n;
    }
};

// The four values a phone gives over lockdown; the lister returns them as name, deviceClass,
// productType and osVersion.
const char *const kPhone = R"({"DeviceName": "Ana's iPhone", "DeviceClass": "iPhone",
                               "ProductType": "iPhone14,2", "ProductVersion": "17.1"})";

// PHONE stands unquoted in a scenario because a whole JSON object takes its place. The match is
// case-sensitive, so "iPhone" is left alone.
QByteArray withPhone(const char *scenario) { return QByteArray(scenario).replace("PHONE", kPhone); }

} // namespace

TEST(UsbmuxLister, ScenarioTable) {
    struct Row {
        const char *name;
        // Owns its bytes, since withPhone returns a temporary that a plain pointer would outlive.
        QByteArray scenario;
        // JSON, where "null" is a listing that failed and "[]" one that found no device.
        const char *expected;
        bool socketMissing = false;
        // Looks at the daemon's record after the answer has been compared; most rows leave it
        // empty.
        std::function<void(const test::FakeUsbmuxd &)> check = nullptr;
    };
    // Several records with one serial make one device, placed where its first record stood, with
    // "usb" before "wifi" in its links whatever the order of the records. A value that was not
    // read is left out of the map, not set to null. A bad record costs at most that record, while
    // a bad element or a bad daemon reply fails the whole listing.
    const Row rows[] = {
        {"no devices", R"({"devices": []})", "[]"},
        {"socket missing", R"({"devices": []})", "null", true},
        {"cable and Wi-Fi: one phone, read over the cable first",
         withPhone(R"({"devices": [
              {"DeviceID": 7, "Properties": {"SerialNumber": "p1", "ConnectionType": "Network"}},
              {"DeviceID": 3, "Properties": {"SerialNumber": "p1", "ConnectionType": "USB"}}],
            "lockdown": {"3": {"values": PHONE}, "7": {"values": {"DeviceName": "over Wi-Fi"}}}})"),
         R"([{"udid": "p1", "links": ["usb", "wifi"], "name": "Ana's iPhone", "deviceClass": "iPhone",
              "productType": "iPhone14,2", "osVersion": "17.1"}])",
         false,
         [](const test::FakeUsbmuxd &fake) {
             // One Connect for two records: once the cable has given the values, the Wi-Fi record
             // is not tried.
             const QList<QJsonObject> connects = fake.requests(QStringLiteral("Connect"));
             // Must hold before the first element is read. In a lambda it ends just the lambda,
             // not the test.
             ASSERT_EQ(connects.size(), 1);
             EXPECT_EQ(connects[0]["plist"]["DeviceID"], 3);
             EXPECT_EQ(connects[0]["plist"]["PortNumber"], 32498);
         }},
        {"only exactly \"USB\" is a cable",
         R"({"devices": [
              {"DeviceID": 1, "Properties": {"SerialNumber": "a", "ConnectionType": "USB"}},
              {"DeviceID": 2, "Properties": {"SerialNumber": "b", "ConnectionType": "usb"}},
              {"DeviceID": 3, "Properties": {"SerialNumber": "c", "ConnectionType": "Network"}},
              {"DeviceID": 4, "Properties": {"SerialNumber": "d"}},
              {"DeviceID": 5, "Properties": {"SerialNumber": "e", "ConnectionType": 5}}]})",
         R"([{"udid": "a", "links": ["usb"]}, {"udid": "b", "links": ["wifi"]}, {"udid": "c", "links": ["wifi"]},
             {"udid": "d", "links": ["wifi"]}, {"udid": "e", "links": ["wifi"]}])"},
        {"records without a serial, Properties or any DeviceID are skipped; an inner DeviceID is used",
         R"({"devices": [
              {"DeviceID": 1, "Properties": {"ConnectionType": "USB"}},
              {"DeviceID": 2, "Properties": {"SerialNumber": 42}},
              {"DeviceID": 3, "Properties": "p"},
              {"DeviceID": 4},
              {"Properties": {"SerialNumber": "no id"}},
              {"DeviceID": "6", "Properties": {"SerialNumber": "text id"}},
              {"Properties": {"DeviceID": 9, "SerialNumber": "inner", "ConnectionType": "USB"}},
              {"DeviceID": 11.0, "Properties": {"SerialNumber": "real id"}}],
            "lockdown": {"9": {"values": {"DeviceName": "Inner"}}, "11": {"values": {"DeviceName": "Real"}}}})",
         R"([{"udid": "inner", "links": ["usb"], "name": "Inner"}, {"udid": "real id", "links": ["wifi"], "name": "Real"}])"},
        {"an element that is not a map fails the listing",
         R"({"devices": [{"DeviceID": 1, "Properties": {"SerialNumber": "a"}}, 5]})", "null"},
        {"two devices in the order of their first record",
         R"({"devices": [
              {"DeviceID": 1, "Properties": {"SerialNumber": "z", "ConnectionType": "Network"}},
              {"DeviceID": 2, "Properties": {"SerialNumber": "a", "ConnectionType": "USB"}},
              {"DeviceID": 3, "Properties": {"SerialNumber": "z", "ConnectionType": "USB"}}]})",
         R"([{"udid": "z", "links": ["usb", "wifi"]}, {"udid": "a", "links": ["usb"]}])"},
        {"only string values count",
         R"({"devices": [{"DeviceID": 1, "Properties": {"SerialNumber": "a", "ConnectionType": "USB"}}],
            "lockdown": {"1": {"values": {"DeviceName": 5, "DeviceClass": "iPad", "ProductType": ["x"],
                                          "ProductVersion": "16.0"}}}})",
         R"([{"udid": "a", "links": ["usb"], "deviceClass": "iPad", "osVersion": "16.0"}])"},
        {"daemon reply length 16", R"({"list_fault": "length16"})", "null"},
        {"daemon reply length 2^24", R"({"list_fault": "length2p24"})", "null"},
        {"a binary reply is read",
         withPhone(R"({"list_fault": "binary",
            "devices": [{"DeviceID": 1, "Properties": {"SerialNumber": "a", "ConnectionType": "USB"}}],
            "lockdown": {"1": {"values": PHONE}}})"),
         R"([{"udid": "a", "links": ["usb"], "name": "Ana's iPhone", "deviceClass": "iPhone",
              "productType": "iPhone14,2", "osVersion": "17.1"}])"},
        {"a payload that is not a dictionary", R"({"list_fault": "not_dict"})", "null"},
        {"the daemon closes at once", R"({"list_fault": "close"})", "null"},
        {"lockdown length 0, length 1 MiB, refused: udid and links only",
         R"({"devices": [
              {"DeviceID": 1, "Properties": {"SerialNumber": "a", "ConnectionType": "USB"}},
              {"DeviceID": 2, "Properties": {"SerialNumber": "b", "ConnectionType": "USB"}},
              {"DeviceID": 3, "Properties": {"SerialNumber": "c", "ConnectionType": "USB"}}],
            "lockdown": {"1": {"length": 0}, "2": {"length": 1048576}, "3": {"refuse": true}}})",
         R"([{"udid": "a", "links": ["usb"]}, {"udid": "b", "links": ["usb"]}, {"udid": "c", "links": ["usb"]}])",
         false,
         [](const test::FakeUsbmuxd &fake) {
             // The first two got as far as the lockdown request; the refused one did not.
             int lockdown = 0;
             // Adds 1 for each lockdown request and 0 for any other record.
             for (const QJsonObject &r : fake.records())
                 lockdown += r["kind"] == QStringLiteral("lockdown");
             EXPECT_EQ(lockdown, 2);
             // The daemon records the third Connect before refusing it, so all three count
             // although two led to a lockdown request.
             EXPECT_EQ(fake.requests(QStringLiteral("Connect")).size(), 3);
         }},
        // Below the 1 MiB bound, yet the parser would recurse 120,000 times; and a list
        // of 300 bytes that stands for 16 million nodes. The phone is listed without its
        // values, and the listing goes on.
        {"a device answering a binary list 120,000 levels deep",
         R"({"devices": [
              {"DeviceID": 1, "Properties": {"SerialNumber": "deep", "ConnectionType": "USB"}},
              {"DeviceID": 2, "Properties": {"SerialNumber": "wide", "ConnectionType": "USB"}},
              {"DeviceID": 3, "Properties": {"SerialNumber": "b", "ConnectionType": "USB"}}],
            "lockdown": {"1": {"nested": [1, 120000]}, "2": {"nested": [64, 5]},
                         "3": {"values": {"DeviceName": "Bea's iPad"}}}})",
         R"([{"udid": "deep", "links": ["usb"]}, {"udid": "wide", "links": ["usb"]},
             {"udid": "b", "links": ["usb"], "name": "Bea's iPad"}])"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A daemon and a lister for each row, so neither cached values nor recorded requests carry
        // over.
        ListerRig rig(row.scenario.constData(), row.socketMissing);
        // Without this, a daemon that failed to start would satisfy the rows that expect null.
        ASSERT_TRUE(rig.fake.ready());
        const QJsonValue expected = test::json(row.expected);
        const QJsonValue got = rig.list();
        EXPECT_EQ(got, expected) << show(got);
        // Calling an empty std::function throws, hence the test.
        if (row.check)
            row.check(rig.fake);
    }
}

TEST(UsbmuxLister, Framing) {
    ListerRig rig(withPhone(R"({"devices": [{"DeviceID": 4, "Properties": {"SerialNumber": "a", "ConnectionType": "USB"}}],
                                "lockdown": {"4": {"values": PHONE}}})")
                      .constData());
    ASSERT_TRUE(rig.fake.ready());
    // The first listing also reads the phone's values. The next two find them cached and just ask
    // for the device list.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(rig.list().toArray().size(), 1);

    const QList<QJsonObject> records = rig.fake.records();
    // ListDevices, Connect, its lockdown request, then one ListDevices per later listing.
    ASSERT_EQ(records.size(), 5);
    QList<int> tags;
    QSet<int> listConnections;
    // The entries every usbmux request carries, whatever its type.
    const QJsonObject common{{"ClientVersionString", "Murnavelle"}, {"ProgName", "Murnavelle"}, {"kLibUSBMuxVersion", 3}};
    for (const QJsonObject &r : records) {
        if (r["kind"] == QStringLiteral("lockdown")) {
            // Compares the whole dictionary, so an extra key fails as surely as a missing one.
            EXPECT_EQ(r["plist"].toObject(), (QJsonObject{{"Label", "Murnavelle"}, {"Request", "GetValue"}}));
            EXPECT_EQ(r["types"].toObject(), (QJsonObject{{"Label", "str"}, {"Request", "str"}}));
            // The header fields and tags below are checked for usbmux requests; a lockdown request
            // takes no part in the tag sequence.
            continue;
        }
        EXPECT_EQ(r["version"], 1);
        EXPECT_EQ(r["type"], 8);
        EXPECT_EQ(r["format"], QStringLiteral("xml"));
        tags << r["tag"].toInt();
        QJsonObject plist = r["plist"].toObject();
        QJsonObject expected = common;
        // Copied from the request itself, so the comparison below cannot catch a wrong type; the
        // two branches do that.
        expected.insert("MessageType", plist["MessageType"]);
        // The kinds are recorded apart from the values because JSON has one number type: a real
        // 3.0 would compare equal to the integer 3.
        QJsonObject types{{"MessageType", "str"}, {"ClientVersionString", "str"}, {"ProgName", "str"},
                          {"kLibUSBMuxVersion", "int"}};
        if (plist["MessageType"] == QStringLiteral("Connect")) {
            // The DeviceID given in the scenario above.
            expected.insert("DeviceID", 4);
            expected.insert("PortNumber", 32498);
            types.insert("DeviceID", "int");
            types.insert("PortNumber", "int");
        } else {
            EXPECT_EQ(plist["MessageType"], QStringLiteral("ListDevices"));
            // Collected in a set, so a connection used for two listings would leave fewer than
            // three entries.
            listConnections.insert(r["conn"].toInt());
        }
        EXPECT_EQ(plist, expected);
        EXPECT_EQ(r["types"].toObject(), types);
        // The header's length is the whole message.
        EXPECT_GT(r["length"].toInt(), 16);
    }
    // One counter runs on across connections: ListDevices 1, Connect 2, then ListDevices 3 and 4.
    EXPECT_EQ(tags, (QList<int>{1, 2, 3, 4}));
    // Every listing asks afresh, on a connection of its own.
    EXPECT_EQ(listConnections.size(), 3);
}

// Values that were read stay cached, while a failed read is remembered for 30 s. The three
// listings fall at 0 s, 10 s and 31 s on the fake clock.
TEST(UsbmuxLister, CacheOnTheClock) {
    ListerRig rig(withPhone(R"({"devices": [
                       {"DeviceID": 1, "Properties": {"SerialNumber": "refuses", "ConnectionType": "USB"}},
                       {"DeviceID": 2, "Properties": {"SerialNumber": "reads", "ConnectionType": "USB"}}],
                     "lockdown": {"1": {"refuse": true}, "2": {"values": PHONE}}})")
                      .constData());
    ASSERT_TRUE(rig.fake.ready());
    const QJsonValue first = rig.list();
    // Index 1 is the phone that can be read; the refusing one comes first, as in the scenario.
    EXPECT_EQ(first[1]["name"], QStringLiteral("Ana's iPhone")) << show(first);
    EXPECT_EQ(rig.connects(1), 1);
    EXPECT_EQ(rig.connects(2), 1);

    // Ten seconds after the failed read, which is still within the pause.
    rig.clock.advance(10s);
    const QJsonValue second = rig.list();
    EXPECT_EQ(second, first) << show(second);
    EXPECT_EQ(rig.connects(1), 1) << "a refused phone is not asked again within 30 s";

    // 10 s + 21 s = 31 s since the failed read, just past the pause.
    rig.clock.advance(21s);
    // The phone refuses again, so the answer stays the same; the new attempt shows only in the
    // count of connects.
    EXPECT_EQ(rig.list(), first);
    EXPECT_EQ(rig.connects(1), 2) << "asked again 31 s after the failed read";
    EXPECT_EQ(rig.connects(2), 1) << "values once read are never read again";
    // The device list itself is not cached: three listings, three requests.
    EXPECT_EQ(rig.fake.requests(QStringLiteral("ListDevices")).size(), 3);
}

TEST(UsbmuxLister, Failures) {
    {
        SCOPED_TRACE("a hanging daemon");
        // Each listing here waits out the whole time-out, so it is kept short.
        ListerRig rig(R"({"list_fault": "hang"})", false, 200ms);
        ASSERT_TRUE(rig.fake.ready());
        EXPECT_TRUE(rig.list().isNull());
        // The listing thread is free again: the next call is answered too.
        EXPECT_TRUE(rig.list().isNull());
        // The lister gives up after 200 ms; a busy machine's fake may read and record the
        // second request only after that.
        EXPECT_TRUE(test::processEventsUntil(
            [&] { return rig.fake.requests(QStringLiteral("ListDevices")).size() >= 2; }))
            << rig.fake.requests(QStringLiteral("ListDevices")).size();
        // The wait above ends at two or more, so this adds the upper limit: one request per
        // listing and no retry.
        EXPECT_EQ(rig.fake.requests(QStringLiteral("ListDevices")).size(), 2);
    }
    {
        SCOPED_TRACE("closed right after the Connect reply");
        ListerRig rig(R"({"devices": [{"DeviceID": 1, "Properties": {"SerialNumber": "a", "ConnectionType": "USB"}}],
                          "lockdown": {"1": {"close_after_connect": true}}})");
        ASSERT_TRUE(rig.fake.ready());
        // Our lockdown write meets a closed socket: no SIGPIPE ends this process.
        EXPECT_EQ(rig.list(), test::json(R"([{"udid": "a", "links": ["usb"]}])"));
        // The lost connection is not tried again within the same listing, and the phone is still
        // listed with its udid and links.
        EXPECT_EQ(rig.connects(1), 1);
    }
}

TEST(UsbmuxLister, RandomRepliesGiveNullOrWellFormedLists) {
    // A fixed seed, so a failure at some step can be met again at the same step. All 500 listings
    // share one daemon.
    ListerRig rig(R"({"list_fault": "random", "seed": 7})");
    ASSERT_TRUE(rig.fake.ready());
    int lists = 0, devices = 0;
    for (int i = 0; i < 500; ++i) {
        SCOPED_TRACE(i);
        const QJsonValue got = rig.list();
        // Every device may be read again next time.
        rig.clock.advance(31s);
        // Null is a proper answer to a broken reply; what must not happen is a list of the wrong
        // shape.
        if (got.isNull())
            continue;
        ASSERT_TRUE(got.isArray()) << show(got);
        ++lists;
        for (const QJsonValue &device : got.toArray()) {
            ++devices;
            const QJsonObject d = device.toObject();
            // A udid and links are required of every device, whereas the four values below may be
            // missing but must be strings when present.
            ASSERT_TRUE(d["udid"].isString()) << show(got);
            ASSERT_TRUE(d["links"].isArray()) << show(got);
            for (const QString key : {"name", "deviceClass", "productType", "osVersion"})
                EXPECT_TRUE(!d.contains(key) || d[key].isString()) << show(got);
        }
    }
    // The seed gives both outcomes, so both paths ran.
    EXPECT_GT(lists, 0);
    // Fewer than 500 lists means that at least one reply was refused with null.
    EXPECT_LT(lists, 500);
    // Empty lists alone would never enter the inner loop, and its checks would prove nothing.
    EXPECT_GT(devices, 0);
}

// The same path read by the app's own client, which turns the reply into AppleDevice values. The
// other tests stop at the raw reply.
TEST(UsbmuxLister, AppSeesThePhone) {
    ListerRig rig(withPhone(R"({"devices": [{"DeviceID": 5, "Properties": {"SerialNumber": "p1", "ConnectionType": "USB"}},
                                            {"DeviceID": 6, "Properties": {"SerialNumber": "p1", "ConnectionType": "Network"}}],
                                "lockdown": {"5": {"values": PHONE}}})")
                      .constData());
    ASSERT_TRUE(rig.fake.ready());
    // Talks over the rig's app messenger and shares its fake clock, so it reaches the same bridge
    // as the rig's own channel.
    MacSystem system(rig.engine.appMessenger(), rig.clock);
    const std::optional<QList<AppleDevice>> devices = test::runSync(system.appleDevices());
    // Checked first because the optional is dereferenced next.
    ASSERT_TRUE(devices);
    // The USB and the network record carry the same serial, so they become one phone.
    ASSERT_EQ(devices->size(), 1);
    const AppleDevice &d = devices->front();
    EXPECT_EQ(d.udid, QStringLiteral("p1"));
    EXPECT_EQ(d.name, QStringLiteral("Ana's iPhone"));
    EXPECT_EQ(d.deviceClass, QStringLiteral("iPhone"));
    EXPECT_EQ(d.productType, QStringLiteral("iPhone14,2"));
    EXPECT_EQ(d.osVersion, QStringLiteral("17.1"));
    // A set, so this shows that both links arrived and says nothing of their order; the scenario
    // table covers that.
    EXPECT_EQ(d.links, (std::set<AppleLink>{AppleLink::usb, AppleLink::wifi}));
}
