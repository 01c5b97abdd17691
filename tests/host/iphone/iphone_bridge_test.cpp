// The "iphone.*" methods as App calls them, and the registry fed by notifications.

#include "iphone_rig.h"

#include <gtest/gtest.h>

#include <thread>

using namespace mv;
using namespace mv::test;
using namespace mv::host::iphone;
using Op = FakeMobileDeviceApi::Op;

namespace {

// Replies are compared with these texts in full, so rewording either message in the bridge breaks
// these tests until it is changed here too.
const char *const kNotOnNetwork =
    "The iPhone isn't on this network right now. Wake it, or plug it in once with Murnavelle open.";
const char *const kMissing = "This computer can't reach iPhones over Wi-Fi (libimobiledevice is missing).";

// Pins the whole shape of a refusal: code, exact message and no details. The ASSERT leaves only
// this helper, so the calling test goes on even when the reply was no error.
void expectError(const MethodReply &reply, const QString &message) {
    ASSERT_TRUE(reply.isError()) << reply.value.debugString().toStdString();
    EXPECT_EQ(reply.code, QStringLiteral("iphone"));
    EXPECT_EQ(reply.message, message);
    EXPECT_TRUE(reply.details.isNull());
}

// Belongs at the end of a test: the counters cover the posts made up to this point, and a single
// bad one leaves them above zero.
void expectCleanReplies(IPhoneRig &rig) {
    EXPECT_EQ(rig.posts->offMain.load(), 0);
    EXPECT_EQ(rig.posts->insideHandle.load(), 0);
}

} // namespace

TEST(IPhoneBridge, MethodsWithoutALibrary) {
    IPhoneRig rig(true, [](FakeMobileDeviceApi &api) { api.setMissing({"A", "B"}); });
    EXPECT_EQ(rig.call("iphone.available").value, Value(false));
    // Counting the bare prefix proves there is one such line whatever it lists; the next check
    // then pins the list in it.
    EXPECT_EQ(rig.log.containing("Murnavelle MobileDevice: missing").size(), 1);
    EXPECT_EQ(rig.log.containing("Murnavelle MobileDevice: missing [\"A\", \"B\"]").size(), 1);
    EXPECT_EQ(rig.log.containing("Murnavelle: libimobiledevice unavailable; iPhones over Wi-Fi are off").size(), 1);
    EXPECT_EQ(rig.call("iphone.list").value, Value(ValueList{}));
    // No phone "abc" is attached, so getting kMissing and not kNotOnNetwork shows that the library
    // is checked before the phone is looked up.
    for (const char *method : {"iphone.children", "iphone.media", "iphone.photosIndex", "iphone.thumbnail"}) {
        SCOPED_TRACE(method);
        expectError(rig.call(QString::fromUtf8(method), ValueMap{{"udid", "abc"}}), kMissing);
    }
    // The download's own check comes before the library's.
    expectError(rig.call("iphone.download", ValueMap{{"udid", "abc"}, {"path", "a"}, {"target", "/t"}}),
                "Bad download request.");
    // Only the token is new here, which is enough to pass the argument check and reach the library
    // check.
    expectError(rig.call("iphone.download", ValueMap{{"udid", "abc"}, {"path", "a"}, {"target", "/t"}, {"token", "t"}}),
                kMissing);
    // Switching and cancelling need no library, so they succeed where the reads above are refused.
    EXPECT_TRUE(rig.call("iphone.setAutoWifi", ValueMap{{"on", true}}).isSuccess());
    EXPECT_TRUE(rig.call("iphone.cancel", ValueMap{{"token", "t"}}).isSuccess());
    EXPECT_TRUE(rig.api->calls().empty()) << "no library call without the library";
    // Logged once, however often asked.
    EXPECT_EQ(rig.log.containing("Murnavelle MobileDevice: missing").size(), 1);
    expectCleanReplies(rig);
}

TEST(IPhoneBridge, RefusedSubscription) {
    // The status is negative as a signed number but is logged as unsigned hex: -402653183 +
    // 4294967296 = 3892314113, which is 0xe8000001.
    IPhoneRig rig(true, [](FakeMobileDeviceApi &api) {
        api.setSubscribeStatus(-402653183);
        api.setDeviceText(-402653183, "kAMDMuxError");
    });
    EXPECT_EQ(rig.log.containing("Murnavelle: MobileDevice subscribe failed: kAMDMuxError (0xe8000001)").size(), 1);
    // The library itself loaded, so a failed subscription leaves it available. Calls then fail for
    // want of a known phone, with the network message and not kMissing.
    EXPECT_EQ(rig.call("iphone.available").value, Value(true));
    expectError(rig.call("iphone.children", ValueMap{{"udid", "abc"}}), kNotOnNetwork);
    rig.api->attach("abc", kInterfaceUsb); // Nobody listens.
    EXPECT_EQ(rig.call("iphone.list").value, Value(ValueList{}));
}

TEST(IPhoneBridge, DispatchTable) {
    IPhoneRig rig;
    rig.api->addPhone("P1");
    rig.api->addFolder("/DCIM");
    rig.api->attach("P1", kInterfaceUsb);
    rig.settle("P1");
    rig.api->clearCalls();

    // Arguments that are no map count as the empty map.
    expectError(rig.call("iphone.children", ValueList{"P1"}), "No device given.");
    expectError(rig.call("iphone.children", ValueMap{{"udid", 5}}), "No device given.");
    // These arguments are complete, so the refusal comes from the phone lookup, which follows the
    // argument check.
    expectError(rig.call("iphone.download", ValueMap{{"udid", "nope"}, {"path", "a"}, {"target", "/t"}, {"token", "x"}}),
                kNotOnNetwork);
    expectError(rig.call("iphone.media", ValueMap{{"udid", "nope"}}), kNotOnNetwork);
    // An unknown name, or the bare prefix, must answer "not implemented" and not an error with the
    // code "iphone".
    EXPECT_TRUE(rig.call("iphone.foo").isNotImplemented());
    EXPECT_TRUE(rig.call("iphone.").isNotImplemented());

    // A wrong type counts as missing.
    EXPECT_TRUE(rig.call("iphone.children", ValueMap{{"udid", "P1"}, {"path", 12}}).isSuccess());
    // Without a "px" the body gets 256, checked below as reqs[1].px; the next call shows that a
    // given size is passed on.
    EXPECT_TRUE(rig.call("iphone.thumbnail", ValueMap{{"udid", "P1"}, {"path", "100APPLE/a.jpg"}}).isSuccess());
    EXPECT_TRUE(rig.call("iphone.thumbnail", ValueMap{{"udid", "P1"}, {"path", "b"}, {"px", 64}}).isSuccess());
    const auto reqs = rig.requests->requests();
    // Exactly three: the calls refused above never became requests. The ASSERT also guards the
    // indexing that follows.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "children");
    // The number 12 given as path arrives as an empty path, and the call still succeeds.
    EXPECT_EQ(reqs[0].path, QString());
    EXPECT_EQ(reqs[1].px, 256);
    EXPECT_EQ(reqs[1].path, QStringLiteral("100APPLE/a.jpg"));
    EXPECT_EQ(reqs[2].px, 64);
    for (const auto &r : reqs)
        EXPECT_NE(r.thread, std::this_thread::get_id()) << "bodies run on the phone's queue";

    // Cancel: held once; without a token nothing changes.
    EXPECT_EQ(rig.call("iphone.cancel", ValueMap{{"token", "t1"}}).value, Value());
    EXPECT_EQ(rig.call("iphone.cancel", ValueMap{{"token", "t1"}}).value, Value());
    EXPECT_EQ(rig.call("iphone.cancel").value, Value());
    EXPECT_EQ(rig.call("iphone.cancel", ValueMap{{"token", 3}}).value, Value());
    EXPECT_EQ(rig.bridge->cancelledTokens(), std::vector<std::string>{"t1"});
    expectCleanReplies(rig);
}

// Turning the switch on makes the bridge check its USB phones, seen here as Connect calls; turning
// it off makes none.
TEST(IPhoneBridge, AutoWifiSwitch) {
    IPhoneRig rig;
    rig.api->addPhone("U1");
    rig.api->addPhone("U2");
    rig.api->addPhone("W1");
    rig.api->attach("U1", kInterfaceUsb);
    rig.api->attach("U2", kInterfaceUsb);
    rig.api->attach("W1", kInterfaceWifi);
    for (const char *udid : {"U1", "U2", "W1"})
        rig.settle(udid);
    struct Case {
        const char *name;
        Value args;
        bool checks;
        bool flag;
    };
    // The order matters: "off" sits between the two cases without a usable value, so the last one
    // must bring the flag back from false to true. That proves a missing value means on, not
    // "leave as it is".
    const Case cases[] = {
        {"not a bool", ValueMap{{"on", "yes"}}, true, true},
        {"off", ValueMap{{"on", false}}, false, false},
        {"no arguments", Value(), true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so the count below holds this case's connects only.
        rig.api->clearCalls();
        EXPECT_EQ(rig.call("iphone.setAutoWifi", c.args).value, Value());
        // The checks run on the phones' queues after the reply, so the connects may be counted
        // only once each phone has settled.
        for (const char *udid : {"U1", "U2", "W1"})
            rig.settle(udid);
        EXPECT_EQ(rig.bridge->autoWifi(), c.flag);
        // Every phone with a USB link is checked; the Wi-Fi-only one returns at once.
        EXPECT_EQ(rig.api->count(Op::Connect), c.checks ? 2 : 0);
    }
}

// A phone is listed while it has a link, and carries a name and a Wi-Fi state only after it could
// be opened.
TEST(IPhoneBridge, ListShowsLinkedPhones) {
    IPhoneRig rig;
    rig.api->addPhone("GONE");
    rig.api->addPhone("NEW", {.connect = 5}); // Never opened: nothing learned.
    rig.api->attach("GONE", kInterfaceUsb);
    rig.api->detach("GONE", kInterfaceUsb);
    rig.api->attach("NEW", kInterfaceUsb);
    rig.settle("GONE");
    rig.settle("NEW");
    // The whole list is compared: GONE must be absent after its detach, and NEW, whose connect
    // fails with 5, must have neither "name" nor "wifiEnabled".
    EXPECT_EQ(rig.call("iphone.list").value,
              Value(ValueList{ValueMap{{"udid", "NEW"}, {"links", ValueList{"usb"}}, {"paired", true}}}));
    rig.api->addPhone("BOTH", {.name = std::string("Ann's iPhone"), .wireless = true});
    // Wi-Fi is attached first, yet "usb" is expected first below: the links come in a fixed order,
    // not in order of arrival.
    rig.api->attach("BOTH", kInterfaceWifi);
    rig.api->attach("BOTH", kInterfaceUsb);
    rig.settle("BOTH");
    const Value list = rig.call("iphone.list").value;
    ASSERT_TRUE(list.list());
    // Without this flag a list lacking BOTH would pass, since the loop would compare nothing.
    bool found = false;
    for (const Value &p : *list.list()) {
        if (p["udid"] == Value("BOTH")) {
            found = true;
            EXPECT_EQ(p, Value(ValueMap{{"udid", "BOTH"},
                                         {"links", ValueList{"usb", "wifi"}},
                                         {"paired", true},
                                         {"name", "Ann's iPhone"},
                                         {"wifiEnabled", true}}));
        }
    }
    EXPECT_TRUE(found);
}

// Two links reported at the same moment from two threads must end in one phone with both links,
// and each must be logged and announced once.
TEST(IPhoneBridge, NotificationsMakeOnePhone) {
    IPhoneRig rig;
    rig.api->addPhone("AB-12");
    std::thread usb([&] { rig.api->attach("AB-12", kInterfaceUsb); });
    std::thread wifi([&] { rig.api->attach("AB-12", kInterfaceWifi); });
    usb.join();
    wifi.join();
    rig.settle("AB-12");
    // The events reach the test thread later than the notifications, so the count is awaited and
    // not read at once.
    EXPECT_TRUE(IPhoneRig::waitFor([&] { return rig.iphonesEvents() == 2; }));
    EXPECT_EQ(rig.bridge->phone("AB-12")->links(), (std::vector<std::string>{"usb", "wifi"}));
    EXPECT_EQ(rig.log.containing("Murnavelle iPhone AB-12: USB attached").size(), 1);
    EXPECT_EQ(rig.log.containing("Murnavelle iPhone AB-12: Wi-Fi attached").size(), 1);
    // Two in total means that no event of another kind was sent beside the two counted above.
    EXPECT_EQ(rig.received.size(), 2u);
    expectCleanReplies(rig);

    // No reference: no link, still logged and announced.
    rig.api->addPhone("NOREF", {.retainGivesNone = true});
    rig.api->attach("NOREF", kInterfaceWifi);
    EXPECT_TRUE(IPhoneRig::waitFor([&] { return rig.iphonesEvents() == 3; }));
    ASSERT_TRUE(rig.bridge->phone("NOREF"));
    EXPECT_TRUE(rig.bridge->phone("NOREF")->links().empty());
    EXPECT_EQ(rig.log.containing("Murnavelle iPhone NOREF: Wi-Fi attached").size(), 1);

    // Not a phone of ours: nothing at all.
    const int logBefore = static_cast<int>(rig.log.lines().size());
    // A path, an empty string, 65 characters and a space are each refused as a udid, even on a
    // valid interface.
    for (const std::string &udid : {std::string("../x"), std::string(), std::string(65, 'a'), std::string("a b")})
        rig.api->attach(udid, kInterfaceUsb);
    rig.api->attach("TYPE3", 3);
    DeviceEvent noUdid;
    noUdid.interfaceType = kInterfaceUsb;
    rig.api->send(noUdid);
    // A pairing notice for a phone that was never attached must not create one.
    rig.api->paired("UNKNOWN");
    // Events still queued must be handled first, or the unchanged count below would prove nothing.
    test::drainEvents();
    EXPECT_EQ(static_cast<int>(rig.log.lines().size()), logBefore);
    EXPECT_EQ(rig.iphonesEvents(), 3);
    for (const char *udid : {"../x", "", "TYPE3", "UNKNOWN"})
        EXPECT_FALSE(rig.bridge->phone(udid)) << udid;
}

// The interleaving differs from run to run, so only what must hold in each run is checked: every
// call is answered, and the replies are posted properly.
TEST(IPhoneBridge, ThreadsAttachAndDetachDuringRequests) {
    IPhoneRig rig;
    const std::vector<std::string> udids{"T1", "T2", "T3"};
    for (const auto &u : udids)
        rig.api->addPhone(u);
    rig.api->addFolder("/DCIM");
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40 && !stop; ++i) {
                // The offset t puts the threads on different phones at the same step. With i = 2,
                // thread 0 takes T3 over Wi-Fi and thread 1 takes T1 over USB.
                const std::string &u = udids[static_cast<std::size_t>(i + t) % udids.size()];
                const int type = (i + t) % 2 ? kInterfaceUsb : kInterfaceWifi;
                rig.api->attach(u, type);
                // Every third attach is left in place, so requests meet phones with a link as well
                // as phones without one.
                if (i % 3 != 2)
                    rig.api->detach(u, type);
            }
        });
    }
    int answered = 0;
    for (int i = 0; i < 30; ++i) {
        // Odd rounds list and even rounds read children. A read may wait for a link, so the rig's
        // timeOutWaits runs while the reply is due.
        const MethodReply r = rig.callWhile(i % 2 ? "iphone.list" : "iphone.children",
                                            ValueMap{{"udid", QString::fromStdString(udids[i % 3])}}, rig.timeOutWaits());
        // Either outcome counts, since a phone may or may not have a link at that moment. A "not
        // implemented" reply would not count.
        answered += r.isSuccess() || r.isError() ? 1 : 0;
    }
    for (auto &t : threads)
        t.join();
    // Whatever waits for a link gives up now.
    while (rig.clock.pendingTimers() > 0)
        rig.clock.advance(std::chrono::seconds(25));
    EXPECT_EQ(answered, 30);
    expectCleanReplies(rig);
}

// Guards the argument names and types between App and the bridge: a renamed key would show up as
// an empty or default field in the recorded request.
TEST(IPhoneBridge, AppCallsReachTheBodies) {
    IPhoneRig rig;
    rig.api->addPhone("APP1");
    rig.api->attach("APP1", kInterfaceWifi);
    rig.settle("APP1");
    // What App's iPhone source sends, as it sends it.
    EXPECT_TRUE(rig.call("iphone.thumbnail", ValueMap{{"udid", "APP1"}, {"path", "100APPLE/IMG_1.HEIC"}, {"px", 320}})
                    .isSuccess());
    const MethodReply d = rig.call(
        "iphone.download",
        ValueMap{{"udid", "APP1"}, {"path", "100APPLE/IMG_1.HEIC"}, {"target", "/tmp/x/IMG_1.HEIC"}, {"token", "tok-1"}});
    // A finished download answers with the target path it was given.
    EXPECT_EQ(d.value, Value("/tmp/x/IMG_1.HEIC"));
    const auto reqs = rig.requests->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].udid, "APP1");
    EXPECT_EQ(reqs[0].px, 320);
    EXPECT_EQ(reqs[1].path, QStringLiteral("100APPLE/IMG_1.HEIC"));
    EXPECT_EQ(reqs[1].target, QStringLiteral("/tmp/x/IMG_1.HEIC"));
    EXPECT_EQ(reqs[1].token, QStringLiteral("tok-1"));
}
