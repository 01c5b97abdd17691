// Trust checks, pairing, sessions and the wait for a link of one phone.

#include "iphone_rig.h"

#include "host/iphone/device_error.h"

#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest.h>

#include <thread>

using namespace mv;
using namespace mv::test;
using namespace mv::host::iphone;
using Op = FakeMobileDeviceApi::Op;
using Phone = FakeMobileDeviceApi::Phone;

namespace {

// Names the phone and no folder, so each test using it puts "/DCIM" on the fake to give the
// request something to list.
const ValueMap kChildren{{"udid", "P"}};

// The references come in call order with repeats kept, so size() doubles as the number of calls
// and element 0 is the earliest since the last clearCalls().
std::vector<DeviceRef> refsOf(const FakeMobileDeviceApi &api, Op op) {
    std::vector<DeviceRef> refs;
    for (const auto &c : api.calls(op))
        refs.push_back(c.ref);
    return refs;
}

// refOf() returns a pair whose second half is the interface the reference was attached on, which
// the tests compare with kInterfaceUsb and kInterfaceWifi.
int typeOf(const FakeMobileDeviceApi &api, DeviceRef ref) { return api.refOf(ref).second; }

// The index of the first call of `op` on `ref`, -1 when none.
int indexOf(const FakeMobileDeviceApi &api, Op op, DeviceRef ref) {
    // Positions count calls of every kind, not just `op`, so two results taken from the same log
    // can be compared to tell which call came first.
    const auto calls = api.calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].op == op && calls[i].ref == ref)
            return static_cast<int>(i);
    }
    return -1;
}

} // namespace

TEST(IPhoneTrust, WifiSyncTable) {
    // One row is the setting, what the phone reports, whether it accepts a write, and what has to
    // follow from these.
    struct Case {
        const char *name;
        bool autoWifi;
        // Holds a bool, an integer, a real, a text or, as std::monostate, no value at all.
        LockdownValue value;
        bool taken;
        bool wifiEnabled;
        int setCalls;
        const char *log; // nullptr: no Wi-Fi line
    };
    // Numbers count by being zero or not, while a text or a missing value counts as off. In "0,
    // auto" the phone reports 0, so one SetValue is sent and the state ends as true. "0, not auto"
    // sends none and stays false. In "refused" the write is sent once but not taken, so the state
    // stays false and the log says "turned off".
    const Case cases[] = {
        {"off, auto", true, false, true, true, 1, "Wi-Fi turned on, error (0x0)"},
        {"off, not auto", false, false, true, false, 0, nullptr},
        {"on, auto", true, true, true, true, 0, nullptr},
        {"on, not auto", false, true, true, true, 0, nullptr},
        {"1, auto", true, std::int64_t(1), true, true, 0, nullptr},
        {"0, not auto", false, std::int64_t(0), true, false, 0, nullptr},
        {"0, auto", true, std::int64_t(0), true, true, 1, "Wi-Fi turned on, "},
        {"real 1, not auto", false, 1.0, true, true, 0, nullptr},
        {"missing, not auto", false, std::monostate{}, true, false, 0, nullptr},
        {"missing, auto", true, std::monostate{}, true, true, 1, "Wi-Fi turned on, "},
        {"text, not auto", false, std::string("yes"), true, false, 0, nullptr},
        {"text, auto", true, std::string("yes"), true, true, 1, "Wi-Fi turned on, "},
        {"refused", true, false, false, false, 1, "Wi-Fi turned off, "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IPhoneRig rig;
        // Auto Wi-Fi is on by default, so only the other rows send the setting. It has to go in
        // before attach(), which starts the check that reads it.
        if (!c.autoWifi)
            rig.call("iphone.setAutoWifi", ValueMap{{"on", false}});
        rig.api->addPhone("P", {.wireless = c.value, .setValueTaken = c.taken});
        rig.api->attach("P", kInterfaceUsb);
        rig.settle("P");
        auto phone = rig.bridge->phone("P");
        // Comparing with a filled optional makes an unknown state fail as well; plain false and
        // "not known" are different answers here.
        EXPECT_EQ(phone->wifiEnabled(), std::optional<bool>(c.wifiEnabled));
        EXPECT_EQ(phone->name(), std::optional<std::string>("Test iPhone"));
        EXPECT_TRUE(phone->paired());
        EXPECT_EQ(rig.api->count(Op::SetValue), c.setCalls);
        // The search text stops at "turned", so it catches both the "on" and the "off" wording,
        // and an empty result rules out both.
        const QStringList lines = rig.log.containing("Murnavelle iPhone P: Wi-Fi turned");
        if (c.log) {
            ASSERT_EQ(lines.size(), 1);
            // Only the start is compared, because some rows leave the error text after the comma
            // open.
            EXPECT_TRUE(lines[0].startsWith(QString("Murnavelle iPhone P: ") + c.log)) << lines[0].toStdString();
        } else {
            EXPECT_TRUE(lines.isEmpty());
        }
        // The check leaves nothing running on the phone.
        EXPECT_EQ(rig.api->count(Op::StopSession), 1);
        EXPECT_EQ(rig.api->count(Op::Disconnect), 1);
    }
}

TEST(IPhoneTrust, FailuresAndTriggers) {
    {
        SCOPED_TRACE("session refused");
        IPhoneRig rig;
        // The connection succeeds but opening the session gives status 7. No value is read and
        // there is no session to stop, yet the connection still has to be closed. This kind of
        // failure doesn't mark the phone as unpaired.
        rig.api->addPhone("P", {.session = {7, false}});
        rig.api->attach("P", kInterfaceUsb);
        rig.settle("P");
        EXPECT_EQ(rig.api->count(Op::CopyValue), 0);
        EXPECT_EQ(rig.api->count(Op::Disconnect), 1);
        EXPECT_EQ(rig.api->count(Op::StopSession), 0);
        EXPECT_TRUE(rig.bridge->phone("P")->paired());
    }
    {
        SCOPED_TRACE("connect refused");
        IPhoneRig rig;
        // With no connection, the pairing question is not reached and there is nothing to
        // disconnect. The phone still counts as paired, while name and Wi-Fi state stay empty,
        // meaning unknown.
        rig.api->addPhone("P", {.connect = 7});
        rig.api->attach("P", kInterfaceUsb);
        rig.settle("P");
        EXPECT_EQ(rig.api->count(Op::IsPaired), 0);
        EXPECT_EQ(rig.api->count(Op::Disconnect), 0);
        const auto snap = rig.bridge->phone("P")->snapshot();
        EXPECT_TRUE(snap.paired);
        EXPECT_FALSE(snap.name);
        EXPECT_FALSE(snap.wifiEnabled);
    }
    {
        SCOPED_TRACE("a name that is no text, and the paired event");
        IPhoneRig rig;
        rig.api->addPhone("P", {.name = std::string("Ann")});
        rig.api->attach("P", kInterfaceUsb);
        rig.settle("P");
        EXPECT_EQ(rig.bridge->phone("P")->name(), std::optional<std::string>("Ann"));
        // The attach's own announcement is in before the count is taken.
        ASSERT_TRUE(rig.waitFor([&] { return rig.iphonesEvents() == 1; }));
        // The name becomes a number. The next check has to drop "Ann" instead of keeping the old
        // text, so name() ends up empty.
        rig.api->updatePhone("P", [](Phone &p) { p.name = std::int64_t(5); });
        rig.api->clearCalls();
        const int events = rig.iphonesEvents();
        const int lines = static_cast<int>(rig.log.lines().size());
        // A paired event on an attached USB phone runs the trust check again, seen as exactly one
        // Connect since clearCalls().
        rig.api->paired("P");
        rig.settle("P");
        EXPECT_EQ(rig.api->count(Op::Connect), 1);
        EXPECT_FALSE(rig.bridge->phone("P")->name());
        // No link change, log or event.
        EXPECT_EQ(rig.bridge->phone("P")->links(), std::vector<std::string>{"usb"});
        EXPECT_EQ(rig.iphonesEvents(), events);
        EXPECT_EQ(static_cast<int>(rig.log.lines().size()), lines);
    }
    {
        SCOPED_TRACE("a session on the USB link, or no USB link");
        IPhoneRig rig;
        rig.api->addPhone("P");
        rig.api->addFolder("/DCIM");
        rig.api->attach("P", kInterfaceUsb);
        // This request leaves a session open on the USB link. The paired event that follows must
        // not open a second connection beside it.
        EXPECT_TRUE(rig.call("iphone.children", kChildren).isSuccess());
        rig.api->clearCalls();
        rig.api->paired("P");
        rig.settle("P");
        EXPECT_EQ(rig.api->count(Op::Connect), 0);
        // "W" has only a Wi-Fi link, and neither its attach nor its paired event starts a check.
        // The count covers both phones since clearCalls(), so it has to stay 0.
        rig.api->addPhone("W");
        rig.api->attach("W", kInterfaceWifi);
        rig.api->paired("W", kInterfaceWifi);
        rig.settle("W");
        EXPECT_EQ(rig.api->count(Op::Connect), 0);
    }
}

TEST(IPhoneTrust, PairingIsAskedAtMostEvery30Seconds) {
    IPhoneRig rig;
    // An unpaired phone makes the check ask for pairing, and this status, 0xe800001a as unsigned
    // hex, is the answer to it.
    rig.api->addPhone("P", {.paired = false, .pair = -402653158});
    // Seconds since the start, with the total of Pair calls expected by then. At exactly 30 the
    // phone is still not asked; at 31 it is. The attempts at 10 and 30 don't restart the wait, or
    // 31 would be only one second after the last.
    const int at[] = {0, 10, 30, 31};
    const int expected[] = {1, 1, 1, 2};
    int now = 0;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(at[i]);
        // advance() takes a difference, so the steps are 0, 10, 20 and 1 seconds.
        rig.clock.advance(std::chrono::seconds(at[i] - now));
        now = at[i];
        rig.api->attach("P", kInterfaceUsb);
        rig.settle("P");
        EXPECT_EQ(rig.api->count(Op::Pair), expected[i]);
        EXPECT_FALSE(rig.bridge->phone("P")->paired());
        // Taking the link away makes the next attach a new one that starts its own check. The
        // 30-second limit therefore has to outlive the link.
        rig.api->detach("P", kInterfaceUsb);
        rig.settle("P");
    }
    // One line for each real request to pair, none for the two attempts held back.
    EXPECT_EQ(rig.log.containing("Murnavelle iPhone P: pairing asked, error (0xe800001a)").size(), 2);
    // The user taps Trust.
    rig.api->updatePhone("P", [](Phone &p) { p.paired = true; });
    // The phone now reports itself as paired, so the check succeeds without another Pair call and
    // the total stays 2.
    rig.api->attach("P", kInterfaceUsb);
    rig.api->paired("P");
    rig.settle("P");
    EXPECT_TRUE(rig.bridge->phone("P")->paired());
    EXPECT_EQ(rig.api->count(Op::Pair), 2);
}

TEST(IPhoneSessions, WifiFirstAndLinkChanges) {
    IPhoneRig rig;
    rig.api->addPhone("P");
    rig.api->addFolder("/DCIM");
    rig.api->attach("P", kInterfaceUsb);
    rig.api->attach("P", kInterfaceWifi);
    // The USB attach runs a trust check with a connection of its own. It has to finish before
    // clearCalls(), or its calls would be counted with those of the requests.
    rig.settle("P");
    rig.api->clearCalls();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(rig.call("iphone.children", kChildren).isSuccess());
    // One connect and one session, on Wi-Fi, serve every request.
    const auto connects = refsOf(*rig.api, Op::Connect);
    // An ASSERT, because the next line reads element 0.
    ASSERT_EQ(connects.size(), 1u);
    const DeviceRef wifi = connects[0];
    EXPECT_EQ(typeOf(*rig.api, wifi), kInterfaceWifi);
    EXPECT_EQ(rig.api->count(Op::StartSession), 1);
    EXPECT_EQ(rig.api->count(Op::StartService), 1);

    // The session runs on Wi-Fi, so losing USB must neither stop it nor make the next request open
    // another.
    rig.api->detach("P", kInterfaceUsb);
    rig.settle("P");
    EXPECT_EQ(rig.api->count(Op::StopSession), 0);
    EXPECT_TRUE(rig.call("iphone.children", kChildren).isSuccess());
    EXPECT_EQ(rig.api->count(Op::StartSession), 1);

    // USB comes back first and its check is settled and cleared away, so the counts below belong
    // to the loss of Wi-Fi alone.
    rig.api->attach("P", kInterfaceUsb);
    rig.settle("P");
    rig.api->clearCalls();
    rig.api->detach("P", kInterfaceWifi);
    rig.settle("P");
    // Losing the link in use takes down everything built on it, once each: the file connection,
    // the session, the connection and the reference.
    EXPECT_EQ(rig.api->countFor(Op::StopSession, wifi), 1);
    EXPECT_EQ(rig.api->countFor(Op::Disconnect, wifi), 1);
    EXPECT_EQ(rig.api->count(Op::AfcClose), 1);
    EXPECT_EQ(rig.api->countFor(Op::Release, wifi), 1);
    EXPECT_TRUE(rig.call("iphone.children", kChildren).isSuccess());
    // The next request falls back to the USB link and opens exactly one new session there.
    const auto sessions = refsOf(*rig.api, Op::StartSession);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(typeOf(*rig.api, sessions[0]), kInterfaceUsb);
}

TEST(IPhoneSessions, OverwrittenReferenceIsReleasedOnceSessionFirst) {
    IPhoneRig rig;
    rig.api->addPhone("P");
    rig.api->addFolder("/DCIM");
    rig.api->attach("P", kInterfaceWifi);
    EXPECT_TRUE(rig.call("iphone.children", kChildren).isSuccess());
    // at(0) throws when no session was started, where operator[] would be undefined behaviour.
    const DeviceRef first = refsOf(*rig.api, Op::StartSession).at(0);
    // A second attach without a detach between replaces the stored reference. The old one still
    // carries an open session, which has to be stopped before the reference is given up.
    rig.api->attach("P", kInterfaceWifi);
    rig.settle("P");
    EXPECT_EQ(rig.api->countFor(Op::Release, first), 1);
    EXPECT_EQ(rig.api->countFor(Op::StopSession, first), 1);
    // indexOf() gives -1 for a missing call, which would pass this comparison; the two count
    // checks above rule that out.
    EXPECT_LT(indexOf(*rig.api, Op::StopSession, first), indexOf(*rig.api, Op::Release, first));
    EXPECT_TRUE(rig.call("iphone.children", kChildren).isSuccess());
    EXPECT_EQ(rig.api->count(Op::StartSession), 2);
    // Only the replacement is still held. A leaked first reference would make this 2.
    EXPECT_EQ(rig.api->liveRefs().size(), 1u);
}

TEST(IPhoneSessions, Sentences) {
    struct Case {
        const char *name;
        // Whether the bridge has learned the phone's name before the request, which decides
        // between "Ann" and "the iPhone" in the sentence.
        bool named;
        // Runs once the links have settled, so the failure it sets up hits the request and not an
        // earlier trust check.
        std::function<void(FakeMobileDeviceApi &)> script;
        const char *message;
    };
    // Codes are printed as unsigned 32-bit hex: 5 gives 0x5 and -8 gives 0xfffffff8. When the
    // library has a text for the code, the text comes first and the code follows in brackets.
    // Trust failures carry no code, since the user can act on them.
    const Case cases[] = {
        {"connect", false, [](auto &api) { api.failOn(Op::Connect, 1, 5); }, "Couldn't reach the iPhone: error (0x5)."},
        {"connect, named", true, [](auto &api) { api.failOn(Op::Connect, 1, 5); }, "Couldn't reach Ann: error (0x5)."},
        {"connect, library text", false,
         [](auto &api) {
             api.setDeviceText(-402653155, "kAMDNotConnectedError");
             api.failOn(Op::Connect, 1, -402653155);
         },
         "Couldn't reach the iPhone: kAMDNotConnectedError (0xe800001d)."},
        {"validation", false, [](auto &api) { api.failOn(Op::ValidatePairing, 1, 1); },
         "The iPhone doesn't trust this computer yet. Plug it in and tap Trust."},
        {"validation, named", true, [](auto &api) { api.failOn(Op::ValidatePairing, 1, 1); },
         "Ann doesn't trust this computer yet. Plug it in and tap Trust."},
        {"untrusted", false, [](auto &api) { api.updatePhone("P", [](Phone &p) { p.session.untrusted = true; }); },
         "The iPhone doesn't trust this computer yet. Plug it in and tap Trust."},
        {"session", false, [](auto &api) { api.failOn(Op::StartSession, 1, -402653158); },
         "Couldn't open the iPhone: error (0xe800001a)."},
        {"session, named", true, [](auto &api) { api.failOn(Op::StartSession, 1, -8); },
         "Couldn't open Ann: error (0xfffffff8)."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IPhoneRig rig;
        // The phone is called "Ann" in every row, but a Wi-Fi attach alone doesn't fetch the name,
        // so unnamed rows still say "The iPhone".
        rig.api->addPhone("P", {.name = std::string("Ann")});
        rig.api->addFolder("/DCIM");
        if (c.named) {
            // A trust check over USB learns the name.
            rig.api->attach("P", kInterfaceUsb);
            rig.settle("P");
            rig.api->detach("P", kInterfaceUsb);
        }
        rig.api->attach("P", kInterfaceWifi);
        rig.settle("P");
        c.script(*rig.api);
        const MethodReply reply = rig.call("iphone.children", kChildren);
        ASSERT_TRUE(reply.isError());
        EXPECT_EQ(reply.code, QStringLiteral("iphone"));
        EXPECT_EQ(reply.message, QString::fromUtf8(c.message));
        // Over Wi-Fi the pairing state is left as it was.
        EXPECT_TRUE(rig.bridge->phone("P")->paired());
        // Nothing is left connected, and the next request starts over.
        const bool connectFailed = std::string(c.name).rfind("connect", 0) == 0;
        // A refused connect leaves nothing to disconnect. In "connect, named" the trust check
        // connects and disconnects once and the request's connect fails, so 1 equals 2 - 1. In
        // "session, named" both counts are 2. The rfind() test is a "starts with" on the row's
        // name.
        EXPECT_EQ(rig.api->count(Op::Disconnect), rig.api->count(Op::Connect) - (connectFailed ? 1 : 0));
        // Only the "untrusted" row changes the phone itself and needs undoing; a failOn() failure
        // is used up by the first request.
        rig.api->updatePhone("P", [](Phone &p) { p.session.untrusted = false; });
        EXPECT_TRUE(rig.call("iphone.children", kChildren).isSuccess());
    }
}

TEST(IPhoneSessions, StatusTexts) {
    FakeMobileDeviceApi api;
    EXPECT_EQ(amdErrorText(api, 0), "error (0x0)");
    // The code doesn't fit a positive signed 32-bit number, hence the cast from unsigned; the text
    // shows the same bits again.
    EXPECT_EQ(amdErrorText(api, static_cast<Status>(0xe8000015u)), "error (0xe8000015)");
    EXPECT_EQ(amdErrorText(api, -8), "error (0xfffffff8)");
    EXPECT_EQ(afcErrorText(api, 8), "AFC error 8");
    // Once a text is known the two formats differ: the device text keeps the code in brackets, the
    // AFC text replaces the number altogether.
    api.setDeviceText(-8, "kAMDInvalidArgumentError");
    api.setAfcText(8, "Object not found");
    EXPECT_EQ(amdErrorText(api, -8), "kAMDInvalidArgumentError (0xfffffff8)");
    EXPECT_EQ(afcErrorText(api, 8), "Object not found");
    // Code 12 has no text set, so the numbered form is used, and the error adds its path after a
    // colon.
    EXPECT_EQ(AFCError(12, "/DCIM/x", afcErrorText(api, 12)).description(), "AFC error 12: /DCIM/x");
}

TEST(IPhoneLinkWait, LinkArrivesOrTimesOut) {
    IPhoneRig rig;
    rig.api->addPhone("P", {.name = std::string("Ann")});
    rig.api->addFolder("/DCIM");
    // Attaching and detaching leaves a phone that the bridge knows but can't reach, the state in
    // which a request waits for a link.
    rig.api->attach("P", kInterfaceWifi);
    rig.api->detach("P", kInterfaceWifi);
    rig.settle("P");

    // A link from another thread lets the waiting request go on.
    std::optional<MethodReply> reply;
    // Returns at once; `reply` is filled when the request ends.
    rig.callInto("iphone.children", Value(kChildren), &reply);
    // One pending timer shows that the request has reached its wait. Attaching earlier could let
    // it find the link straight away and not wait at all.
    ASSERT_TRUE(IPhoneRig::waitFor([&] { return rig.clock.pendingTimers() == 1; }));
    EXPECT_EQ(rig.log.containing("Murnavelle iPhone P: no link right now, waiting for it").size(), 1);
    std::thread([&] { rig.api->attach("P", kInterfaceWifi); }).join();
    ASSERT_TRUE(IPhoneRig::waitFor([&] { return reply.has_value(); }));
    EXPECT_TRUE(reply->isSuccess());
    EXPECT_EQ(rig.clock.pendingTimers(), 0) << "the wait's timer is cancelled";

    // 25 s on the clock: the request gives up, with the name it learned.
    rig.api->detach("P", kInterfaceWifi);
    rig.settle("P");
    // Emptied so that has_value() speaks of the second request and not of the first.
    reply.reset();
    rig.callInto("iphone.children", Value(kChildren), &reply);
    ASSERT_TRUE(IPhoneRig::waitFor([&] { return rig.clock.pendingTimers() == 1; }));
    // One millisecond short of the limit. Draining the events gives a reply sent too early the
    // chance to arrive before the check that there is none.
    rig.clock.advance(std::chrono::milliseconds(24'999));
    test::drainEvents();
    EXPECT_FALSE(reply.has_value());
    rig.clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(IPhoneRig::waitFor([&] { return reply.has_value(); }));
    // No USB link has existed here, so the name comes from the session that served the first
    // request.
    EXPECT_EQ(reply->message,
              QString::fromUtf8("Ann isn't answering over Wi-Fi. Wake it \u2014 turn its screen on \u2014 and try again."));
    // A link after the time-out signals the waiter that was left behind.
    rig.api->attach("P", kInterfaceUsb);
    rig.settle("P");
    EXPECT_TRUE(rig.call("iphone.children", kChildren).isSuccess());
}

TEST(IPhoneLinkWait, UnnamedPhoneGivesUp) {
    IPhoneRig rig;
    rig.api->addPhone("P");
    rig.api->attach("P", kInterfaceWifi);
    rig.api->detach("P", kInterfaceWifi);
    // No session has been opened, so no name is known and the sentence uses the general form. The
    // media request waits in the same way as the folder listing.
    const MethodReply reply = rig.callWhile("iphone.media", ValueMap{{"udid", "P"}}, rig.timeOutWaits());
    EXPECT_EQ(reply.message, QString::fromUtf8("The iPhone isn't answering over Wi-Fi. Wake it \u2014 turn its screen "
                                               "on \u2014 and try again."));
}

TEST(IPhoneLinkWait, BridgeGoesDuringAWait) {
    // Held by pointer so the test can destroy the rig while the request is still waiting.
    auto rig = std::make_unique<IPhoneRig>();
    rig->api->addPhone("P");
    rig->api->attach("P", kInterfaceWifi);
    rig->api->detach("P", kInterfaceWifi);
    rig->settle("P");
    std::optional<MethodReply> reply;
    rig->callInto("iphone.media", ValueMap{{"udid", "P"}}, &reply);
    ASSERT_TRUE(IPhoneRig::waitFor([&] { return rig->clock.pendingTimers() == 1; }));
    // Queued behind the waiting one: dropped.
    rig->callInto("iphone.media", ValueMap{{"udid", "P"}}, &reply);
    QElapsedTimer timer;
    timer.start();
    // Keeps the fake alive past the rig, so its calls can still be counted.
    auto api = rig->api;
    // Nothing moves the rig's clock on, so the wait can't time out by itself. Teardown has to wake
    // the waiting request and return promptly.
    rig.reset();
    EXPECT_LT(timer.elapsed(), IPhoneRig::kPromptMs);
    // Neither the waiting request nor the queued one may go on to the phone during teardown.
    EXPECT_EQ(api->count(Op::StartSession), 0);
}

TEST(IPhoneLinkWait, HeldPhoneDelaysNoOther) {
    IPhoneRig rig;
    rig.api->addPhone("SLOW");
    rig.api->addPhone("FAST");
    rig.api->attach("SLOW", kInterfaceWifi);
    rig.api->attach("FAST", kInterfaceWifi);
    rig.requests->hold("SLOW");
    int ticks = 0;
    // Ticks only while this thread's event loop runs, so a rising count shows that the held
    // request doesn't block this thread either.
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(10);
    std::optional<MethodReply> slow, fast;
    rig.callInto("iphone.thumbnail", ValueMap{{"udid", "SLOW"}}, &slow);
    // "SLOW" must really be held before "FAST" is sent, or the two might simply run one after the
    // other.
    ASSERT_TRUE(IPhoneRig::waitFor([&] { return rig.requests->holding(); }));
    rig.callInto("iphone.thumbnail", ValueMap{{"udid", "FAST"}}, &fast);
    ASSERT_TRUE(IPhoneRig::waitFor([&] { return fast.has_value() && ticks >= 3; }));
    EXPECT_TRUE(fast->isSuccess());
    EXPECT_FALSE(slow.has_value());
    // The held request is let go and its reply awaited, because that reply is written into a local
    // variable of this test.
    rig.requests->release();
    ASSERT_TRUE(IPhoneRig::waitFor([&] { return slow.has_value(); }));
    EXPECT_TRUE(slow->isSuccess());
}
