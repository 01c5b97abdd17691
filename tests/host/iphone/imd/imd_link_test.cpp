// Links, trust and sessions of the iPhone link on libimobiledevice, against the fake
// muxer's phones.

#include "imd_rig.h"
#include "mv_test/peak_memory.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace mv::test {
namespace {

// Drives the iPhone link end to end with fake phones: a test builds its own rig, starts it,
// attaches or detaches phones by udid over USB or Network, and judges by the log, the requests the
// fake recorded and the replies to iphone.* calls. The link works on other threads, so tests wait
// for a state with waitLinks or waitFor, and let the phone settle before they count requests.
// Attaching causes lockdown traffic of its own, so several counts are compared with a baseline
// taken just before the step. The quitting tests time the shutdown against kPromptMs.
const QString kWireless = QStringLiteral("com.apple.mobile.wireless_lockdown");

// A missing bridge, an unknown phone and a known phone without links all read as an empty list.
// Waiting for {} therefore proves a link went away only if the test saw that link before.
std::vector<std::string> linksNow(ImdRig &rig, const std::string &udid) {
    auto phone = rig.bridge ? rig.bridge->phone(udid) : nullptr;
    return phone ? phone->links() : std::vector<std::string>{};
}

// Compares the whole list, order included. The order is not that of arrival: in
// SessionRunsOverWifiWhileBothLinksExist USB joins after Wi-Fi and the list still reads usb, wifi.
bool waitLinks(ImdRig &rig, const std::string &udid, const std::vector<std::string> &want) {
    return ImdRig::waitFor([&] { return linksNow(rig, udid) == want; });
}

// Reads the session on the phone's own queue, where it can't change under the read. The lambda
// writes to a local by reference, so this relies on onQueue returning after the lambda has run.
// The result is 0 when no session is open.
host::iphone::DeviceRef sessionOf(ImdRig &rig, const std::string &udid) {
    host::iphone::DeviceRef session = 0;
    rig.onQueue(udid, [&](host::iphone::IPhone &p) { session = p.session(); });
    return session;
}

// Makes the one folder that a listing of the empty path answers with, "100APPLE". Trust is left
// out, so a caller sets it. The settings hold just the path, so the directory has to exist for as
// long as the phone is listed.
QJsonObject dcimFolder(const QTemporaryDir &dir) {
    QDir(dir.path()).mkpath(QStringLiteral("DCIM/100APPLE"));
    return {{"root", dir.path()}};
}

// A phone that trusts this computer, serving `dir`.
QJsonObject trustedPhone(const QTemporaryDir &dir) {
    QJsonObject settings = dcimFolder(dir);
    settings[QStringLiteral("trusted")] = true;
    return settings;
}

TEST(ImdLink, LinksComeAndGoWithEvents) {
    ImdRig rig;
    ASSERT_TRUE(rig.fake->ready());
    rig.start();
    rig.attach(QStringLiteral("phone-a"), QStringLiteral("USB"), {{"trusted", true}});
    ASSERT_TRUE(waitLinks(rig, "phone-a", {"usb"}));
    // The phone's first link must be announced by itself, before the second is attached, so that
    // the total at the end can be read as one event per change.
    ASSERT_TRUE(ImdRig::waitFor([&] { return rig.iphonesEvents() == 1; }));
    EXPECT_EQ(rig.log.containing(QStringLiteral("Murnavelle iPhone phone-a: USB attached")).size(), 1);
    EXPECT_EQ(rig.links(QStringLiteral("phone-a")), QStringList{QStringLiteral("usb")});

    rig.attach(QStringLiteral("phone-a"), QStringLiteral("Network"));
    ASSERT_TRUE(waitLinks(rig, "phone-a", {"usb", "wifi"}));
    EXPECT_EQ(rig.links(QStringLiteral("phone-a")), (QStringList{QStringLiteral("usb"), QStringLiteral("wifi")}));

    rig.detach(QStringLiteral("phone-a"), QStringLiteral("USB"));
    ASSERT_TRUE(waitLinks(rig, "phone-a", {"wifi"}));
    rig.detach(QStringLiteral("phone-a"), QStringLiteral("Network"));
    ASSERT_TRUE(waitLinks(rig, "phone-a", {}));
    // With its last link the phone leaves the answer altogether: no value, not an empty list of
    // links.
    EXPECT_EQ(rig.links(QStringLiteral("phone-a")), std::nullopt);
    // Two attaches and two detaches make 4. A change that went unannounced would leave the count
    // at 3 and the wait would fail.
    ASSERT_TRUE(ImdRig::waitFor([&] { return rig.iphonesEvents() == 4; }));
}

TEST(ImdLink, DaemonClosingListenDropsAndRestoresTheLinks) {
    ImdRig rig;
    QTemporaryDir root;
    rig.start();
    QJsonObject settings = dcimFolder(root);
    settings[QStringLiteral("trusted")] = true;
    rig.attach(QStringLiteral("phone-b"), QStringLiteral("USB"), settings);
    ASSERT_TRUE(waitLinks(rig, "phone-b", {"usb"}));
    rig.settle("phone-b");
    // This listing opens the session that the hang-up must end; without it the check for 0 further
    // down would prove nothing.
    const MethodReply first = rig.children(QStringLiteral("phone-b"));
    ASSERT_FALSE(first.isError()) << first.message.toStdString();
    EXPECT_EQ(first.value, Value(ValueList{QStringLiteral("100APPLE")}));
    ASSERT_NE(sessionOf(rig, "phone-b"), 0u);

    // Taken before the hang-up, so that the return shows as exactly one more line.
    const int attachedBefore = rig.log.containing(QStringLiteral("phone-b: USB attached")).size();
    rig.control({{"op", "close"}, {"what", "listen"}});
    // The library reports the phone gone when the muxer hangs up, and back when it
    // listens again.
    ASSERT_TRUE(ImdRig::waitFor([&] {
        // The log has to tell the steps apart: the links read {"usb"} both before the hang-up and
        // after the return, so waitLinks alone could pass before anything had happened.
        return rig.log.containing(QStringLiteral("phone-b: USB detached")).size() == 1 &&
               rig.log.containing(QStringLiteral("phone-b: USB attached")).size() == attachedBefore + 1;
    }));
    ASSERT_TRUE(waitLinks(rig, "phone-b", {"usb"}));
    rig.settle("phone-b");
    // The link is back but the session is not: the old one died with the link, and a new one is
    // opened by the next request that needs it.
    EXPECT_EQ(sessionOf(rig, "phone-b"), 0u);
    // Counted after the phone settled, so sessions started by the return itself are in the
    // baseline and the one more below belongs to the listing.
    const int sessions = rig.lockdown(QStringLiteral("StartSession"), QStringLiteral("phone-b")).size();
    const MethodReply again = rig.children(QStringLiteral("phone-b"));
    ASSERT_FALSE(again.isError()) << again.message.toStdString();
    EXPECT_EQ(again.value, first.value);
    EXPECT_EQ(rig.lockdown(QStringLiteral("StartSession"), QStringLiteral("phone-b")).size(), sessions + 1);
}

// What a phone plugged in over USB has stored for Wi-Fi sync, and what the trust check
// does about it with automatic Wi-Fi on.
TEST(ImdLink, TrustOverUsbSwitchesWifiSyncOn) {
    // One phone and its expected outcome. `stored` is the value the phone holds at first, as a
    // boolean or as the number 1, which must count as on; an empty `setError` lets the write
    // succeed; `enabled` is what the link must believe afterwards.
    struct Row {
        QString udid;
        QJsonValue stored;
        QString setError;
        bool enabled;
        QString logLine;  // empty: no "Wi-Fi turned" line
    };
    const std::vector<Row> rows = {
        {QStringLiteral("wifi-true"), true, {}, true, {}},
        {QStringLiteral("wifi-one"), 1, {}, true, {}},
        {QStringLiteral("wifi-false"), false, {}, true, QStringLiteral("Wi-Fi turned on, Success (0x0)")},
        {QStringLiteral("wifi-prohibited"), false, QStringLiteral("SetProhibited"), false,
         QStringLiteral("Wi-Fi turned off, Set value prohibited (0xfffffff2)")},
    };
    ImdRig rig;
    rig.start();
    // All four phones are attached before the first is checked, so their trust checks share one
    // bridge. The requests and log lines are therefore picked out by udid below.
    for (const Row &row : rows) {
        QJsonObject settings{{"trusted", true},
                             {"name", row.udid + QStringLiteral(" phone")},
                             {"values", QJsonObject{{kWireless, QJsonObject{{"EnableWifiConnections", row.stored}}}}}};
        if (!row.setError.isEmpty())
            settings[QStringLiteral("set_error")] = row.setError;
        rig.attach(row.udid, QStringLiteral("USB"), settings);
    }
    for (const Row &row : rows) {
        SCOPED_TRACE(row.udid.toStdString());
        const std::string udid = row.udid.toStdString();
        // wifiEnabled() has no value until the check has its answer. The wait accepts on and off
        // alike, so a wrong answer shows as a failed comparison and not as a timeout.
        ASSERT_TRUE(ImdRig::waitFor([&] {
            auto phone = rig.bridge->phone(udid);
            return phone && phone->wifiEnabled().has_value();
        }));
        rig.settle(udid);
        auto phone = rig.bridge->phone(udid);
        EXPECT_TRUE(phone->paired());
        // An optional without a value equals neither true nor false, so the prohibited row passes
        // only if the link knows that Wi-Fi is off.
        EXPECT_EQ(phone->wifiEnabled(), row.enabled);
        EXPECT_EQ(phone->name(), (row.udid + QStringLiteral(" phone")).toStdString());
        const QList<QJsonObject> sets = rig.lockdown(QStringLiteral("SetValue"), row.udid);
        const QStringList lines = rig.log.containing(QStringLiteral("Murnavelle iPhone %1: Wi-Fi turned").arg(row.udid));
        // The phone already had it on, as true or as 1: nothing may be written to it and nothing
        // logged.
        if (row.logLine.isEmpty()) {
            EXPECT_TRUE(sets.isEmpty());
            EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
            continue;
        }
        // One write holds for the prohibited row too: after the refusal the link reports Wi-Fi off
        // and does not try again.
        ASSERT_EQ(sets.size(), 1);
        const QJsonObject plist = sets[0][QStringLiteral("plist")].toObject();
        EXPECT_EQ(plist[QStringLiteral("Domain")], kWireless);
        EXPECT_EQ(plist[QStringLiteral("Key")], QStringLiteral("EnableWifiConnections"));
        // The value must go out as a boolean; a number 1 would not compare equal here.
        EXPECT_EQ(plist[QStringLiteral("Value")], QJsonValue(true));
        EXPECT_EQ(lines, QStringList{QStringLiteral("Murnavelle iPhone %1: %2").arg(row.udid, row.logLine)});
    }
}

TEST(ImdLink, UntrustedPhoneAsksOnceAndLearnsTrustWithoutReplug) {
    ImdRig rig;
    rig.start();
    const QString udid = QStringLiteral("phone-u");
    rig.attach(udid, QStringLiteral("USB"), {{"pair", "pending"}});
    ASSERT_TRUE(ImdRig::waitFor([&] {
        return !rig.log.containing(QStringLiteral("Murnavelle iPhone phone-u: pairing asked")).isEmpty();
    }));
    rig.settle("phone-u");
    EXPECT_EQ(rig.log.containing(QStringLiteral("Murnavelle iPhone phone-u: pairing asked")),
              QStringList{QStringLiteral(
                  "Murnavelle iPhone phone-u: pairing asked, Pairing dialog response pending (0xffffffed)")});
    EXPECT_FALSE(rig.bridge->phone("phone-u")->paired());
    // One request stands for one dialog on the phone, so a second Pair here would mean the user is
    // asked twice.
    EXPECT_EQ(rig.lockdown(QStringLiteral("Pair"), udid).size(), 1);

    // Over Wi-Fi the phone is only told it is not trusted: no pairing from there.
    rig.attach(udid, QStringLiteral("Network"));
    ASSERT_TRUE(waitLinks(rig, "phone-u", {"usb", "wifi"}));
    // Both links are up, and the listing is refused with the sentence for a pending dialog. The
    // check after it shows that no Pair went over the network on the way.
    const MethodReply refused = rig.children(udid);
    ASSERT_TRUE(refused.isError());
    EXPECT_EQ(refused.message,
              QStringLiteral("The iPhone is asking whether to trust this computer. Unlock it and tap Trust."));
    EXPECT_TRUE(rig.lockdown(QStringLiteral("Pair"), udid, QStringLiteral("Network")).isEmpty());

    // The user taps Trust; the next check pairs, the library saves the record, the
    // muxer reports the phone paired and the link learns it without a re-plug.
    rig.control({{"op", "phone"}, {"udid", udid}, {"pair", "accept"}});
    // The next Pair is due once kPairInterval has passed. The rig's clock is moved by hand, so the
    // test does not sit through it; the extra second puts the time clearly past the limit.
    rig.clock.advance(host::iphone::IPhone::kPairInterval + std::chrono::seconds(1));
    ASSERT_FALSE(rig.call(QStringLiteral("iphone.setAutoWifi"), ValueMap{{"on", true}}).isError());
    ASSERT_TRUE(ImdRig::waitFor([&] {
        auto phone = rig.bridge->phone("phone-u");
        // Comparing with true also rejects a value that is not known yet, so this waits for both
        // the pairing and the Wi-Fi switch that follows it.
        return phone->paired() && phone->wifiEnabled() == true;
    }));
    EXPECT_EQ(rig.fake->requests(QStringLiteral("SavePairRecord")).size(), 1);
    // The pending request and the accepted one. The setAutoWifi call and the paired report from
    // the muxer must not add a third.
    EXPECT_EQ(rig.lockdown(QStringLiteral("Pair"), udid).size(), 2);

    // The pair record holds this computer's keys: none of it reaches the log.
    const QString hostId = rig.lockdown(QStringLiteral("Pair"), udid)
                               .last()[QStringLiteral("plist")][QStringLiteral("PairRecord")][QStringLiteral("HostID")]
                               .toString();
    // Every string contains the empty string, so with an empty id each log line below would count
    // as a leak.
    ASSERT_FALSE(hostId.isEmpty());
    for (const QString &line : rig.log.lines()) {
        EXPECT_FALSE(line.contains(hostId)) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("-----BEGIN"))) << line.toStdString();
    }
}

TEST(ImdLink, SessionRunsOverWifiWhileBothLinksExist) {
    ImdRig rig;
    QTemporaryDir root;
    rig.start();
    const QString udid = QStringLiteral("phone-c");
    rig.attach(udid, QStringLiteral("USB"), trustedPhone(root));
    rig.attach(udid, QStringLiteral("Network"));
    ASSERT_TRUE(waitLinks(rig, "phone-c", {"usb", "wifi"}));
    rig.settle("phone-c");
    ASSERT_FALSE(rig.children(udid).isError());
    const QList<QJsonObject> overWifi = rig.lockdown(QStringLiteral("StartSession"), udid, QStringLiteral("Network"));
    // USB was attached first and is still there, yet the session is on the network link, and there
    // is just one.
    ASSERT_EQ(overWifi.size(), 1);
    EXPECT_EQ(overWifi[0][QStringLiteral("via")], QStringLiteral("tcp"));

    // Unplugging leaves the Wi-Fi session alone.
    rig.detach(udid, QStringLiteral("USB"));
    ASSERT_TRUE(waitLinks(rig, "phone-c", {"wifi"}));
    rig.settle("phone-c");
    ASSERT_FALSE(rig.children(udid).isError());
    // Still 1 after a further listing: the session was reused. Together with the missing
    // StopSession this shows that unplugging touched nothing.
    EXPECT_EQ(rig.lockdown(QStringLiteral("StartSession"), udid, QStringLiteral("Network")).size(), 1);
    EXPECT_TRUE(rig.lockdown(QStringLiteral("StopSession"), udid, QStringLiteral("Network")).isEmpty());

    // Losing Wi-Fi ends it; the next request goes through the muxer.
    rig.attach(udid, QStringLiteral("USB"));
    ASSERT_TRUE(waitLinks(rig, "phone-c", {"usb", "wifi"}));
    rig.detach(udid, QStringLiteral("Network"));
    ASSERT_TRUE(waitLinks(rig, "phone-c", {"usb"}));
    rig.settle("phone-c");
    // The session is closed with a StopSession on its own network connection, not just forgotten.
    EXPECT_EQ(rig.lockdown(QStringLiteral("StopSession"), udid, QStringLiteral("Network")).size(), 1);
    // USB has been attached twice by now and may have had sessions of its own, so both counts are
    // taken right before the listing.
    const int usbSessions = rig.lockdown(QStringLiteral("StartSession"), udid, QStringLiteral("USB")).size();
    const int connects = rig.fake->requests(QStringLiteral("Connect")).size();
    ASSERT_FALSE(rig.children(udid).isError());
    EXPECT_EQ(rig.lockdown(QStringLiteral("StartSession"), udid, QStringLiteral("USB")).size(), usbSessions + 1);
    // Drops the first `connects` entries, which leaves the Connect requests made since the
    // baseline. The first of them is the one checked, as a listing may open further connections
    // after it.
    const QList<QJsonObject> after = rig.fake->requests(QStringLiteral("Connect")).mid(connects);
    ASSERT_FALSE(after.isEmpty());
    EXPECT_EQ(after.first()[QStringLiteral("plist")][QStringLiteral("PortNumber")], 32498);
}

TEST(ImdLink, NoDaemonMeansNoPhonesAndQuickQuit) {
    ImdRig rig(ImdRig::Phones::None);
    QElapsedTimer timer;
    timer.start();
    rig.start();
    // start() must return without waiting for a muxer that isn't there.
    EXPECT_LT(timer.elapsed(), IPhoneRig::kPromptMs);
    // No muxer is not an error for the list: it answers with no phones. Asking for a certain phone
    // does fail, with a sentence the user can act on.
    EXPECT_EQ(rig.call(QStringLiteral("iphone.list")).value, Value(ValueList{}));
    const MethodReply reply = rig.children(QStringLiteral("phone-x"));
    ASSERT_TRUE(reply.isError());
    EXPECT_EQ(reply.message, QStringLiteral("The iPhone isn't on this network right now. Wake it, or plug it in once "
                                            "with Murnavelle open."));
    // Restarted so that the listing in between does not count towards the time of the quit.
    timer.restart();
    rig.shutDown();
    EXPECT_LT(timer.elapsed(), IPhoneRig::kPromptMs);
}

TEST(ImdLink, QuittingDuringALinkWaitIsQuick) {
    ImdRig rig;
    rig.start();
    rig.attach(QStringLiteral("phone-w"), QStringLiteral("USB"), {{"trusted", true}});
    ASSERT_TRUE(waitLinks(rig, "phone-w", {"usb"}));
    rig.detach(QStringLiteral("phone-w"), QStringLiteral("USB"));
    ASSERT_TRUE(waitLinks(rig, "phone-w", {}));
    std::optional<MethodReply> reply;
    // Invoked directly because rig.children() hands back a finished reply, and this one must still
    // be open when the rig shuts down.
    into(rig.macos.invokeMethod(QStringLiteral("iphone.children"), ValueMap{{"udid", "phone-w"}, {"path", ""}}),
         &reply);
    // The log line shows that the request has reached its wait. Without it the quit could come
    // first and the test would time an idle shutdown.
    ASSERT_TRUE(ImdRig::waitFor([&] {
        return !rig.log.containing(QStringLiteral("phone-w: no link right now, waiting for it")).isEmpty();
    }));
    QElapsedTimer timer;
    timer.start();
    rig.shutDown();
    EXPECT_LT(timer.elapsed(), IPhoneRig::kPromptMs);
}

// Lockdown answers no phone writes: nested far past any real answer, or a few bytes
// whose shared references stand for billions of nodes. Each fails its own request with
// one log line, quickly and in little memory; the program and other phones go on.
TEST(ImdLink, OutsizedLockdownAnswersFailOnlyTheirRequest) {
    // `width` is the number of references per level and `levels` the depth. Width 1 is a plain
    // chain, 200000 deep for ValidatePair. Width 2 over 40 levels doubles each time: 2^40, over a
    // thousand billion nodes if every reference were followed, from about 40 containers.
    struct Row {
        const char *request;
        int width;
        int levels;
        bool trusted;
    };
    for (const Row row : {Row{"ValidatePair", 1, 200000, true}, Row{"GetValue", 1, 100000, false},
                          Row{"GetValue", 2, 40, false}, Row{"StartSession", 2, 40, true}}) {
        SCOPED_TRACE(std::string(row.request) + " " + std::to_string(row.width));
        // A fresh rig per row, so refusals and the faulty phone of one row do not count in the
        // next.
        ImdRig rig;
        QTemporaryDir root;
        rig.start();
        QJsonObject settings = dcimFolder(root);
        settings[QStringLiteral("trusted")] = row.trusted;
        // Only phones before iOS 7 are asked to validate a pairing.
        if (std::string_view(row.request) == "ValidatePair")
            settings[QStringLiteral("ios")] = QStringLiteral("6.1.3");
        settings[QStringLiteral("lockdown_fault")] =
            QJsonObject{{"request", row.request}, {"nested", QJsonArray{row.width, row.levels}}};
        // Created before the attach, since the faulty answer can arrive as soon as the phone is
        // there and its memory has to fall within the measurement.
        const PeakMemory memory;
        QElapsedTimer timer;
        timer.start();
        rig.attach(QStringLiteral("phone-h"), QStringLiteral("USB"), settings);
        const QString refused = QStringLiteral("Murnavelle iPhone phone-h: lockdown answer refused");
        const auto refusals = [&] { return rig.log.containing(refused).size(); };
        // Untrusted rows meet the fault through the attach alone, so there the log line is all
        // there is to wait for. Trusted rows also send a listing, which must fail.
        if (row.trusted) {
            ASSERT_TRUE(waitLinks(rig, "phone-h", {"usb"}));
            EXPECT_TRUE(rig.children(QStringLiteral("phone-h")).isError());
        }
        ASSERT_TRUE(ImdRig::waitFor([&] { return refusals() > 0; }));
        EXPECT_LT(timer.elapsed(), 20000);
        rig.settle("phone-h");
        // Up to two, because the work done on attach and the listing can each run into the fault.
        // Asking again and again would go past it.
        EXPECT_LE(refusals(), 2);
        if (memory.usable()) {
            EXPECT_LT(memory.risenMb(), 512);
        }

        // Attached to the same rig while the faulty phone is still there: its refused answers must
        // not hold up a phone that answers properly.
        rig.attach(QStringLiteral("phone-ok"), QStringLiteral("USB"), trustedPhone(root));
        ASSERT_TRUE(waitLinks(rig, "phone-ok", {"usb"}));
        EXPECT_FALSE(rig.children(QStringLiteral("phone-ok")).isError());
    }
}

// A phone that left: the first request waits for it in vain, the ones after fail at
// once until a link comes again (a copy of many files does not wait once per file).
TEST(ImdLink, AfterAWaitInVainRequestsFailAtOnce) {
    ImdRig rig;
    QTemporaryDir root;
    rig.start();
    const QString udid = QStringLiteral("phone-g");
    rig.attach(udid, QStringLiteral("USB"), trustedPhone(root));
    ASSERT_TRUE(waitLinks(rig, "phone-g", {"usb"}));
    // With true the phone's connections end as well; with false it would only be announced gone
    // while they stay open.
    rig.detach(udid, QStringLiteral("USB"), true);
    ASSERT_TRUE(waitLinks(rig, "phone-g", {}));
    const QString waiting = QStringLiteral("phone-g: no link right now, waiting for it");
    std::optional<MethodReply> first;
    into(rig.macos.invokeMethod(QStringLiteral("iphone.children"), ValueMap{{"udid", udid}, {"path", ""}}), &first);
    ASSERT_TRUE(ImdRig::waitFor([&] { return !rig.log.containing(waiting).isEmpty(); }));
    // The wait's timer is set just after its log line: the clock runs on until it fires.
    ASSERT_TRUE(ImdRig::waitFor([&] {
        rig.clock.advance(host::iphone::IPhone::kLinkWait + std::chrono::seconds(1));
        return first.has_value();
    }));
    EXPECT_TRUE(first->isError());

    // The clock is no longer moved on, so these replies have to come without a wait running out,
    // and with the same sentence as the first.
    for (int i = 0; i < 3; ++i) {
        std::optional<MethodReply> next;
        into(rig.macos.invokeMethod(QStringLiteral("iphone.children"), ValueMap{{"udid", udid}, {"path", ""}}),
             &next);
        ASSERT_TRUE(ImdRig::waitFor([&] { return next.has_value(); }));
        EXPECT_EQ(next->message, first->message);
    }
    // Four requests but one waiting line: the three later ones never began a wait.
    EXPECT_EQ(rig.log.containing(waiting).size(), 1);

    // The phone comes back: requests reach it again.
    rig.attach(udid, QStringLiteral("USB"));
    ASSERT_TRUE(waitLinks(rig, "phone-g", {"usb"}));
    rig.settle("phone-g");
    // The second attach gave no settings, so the fake phone still has its trust and folder from
    // the first, and the new link has ended the failing at once.
    EXPECT_FALSE(rig.children(udid).isError());
}

// A phone that sends the length of an answer and then nothing: quitting cuts the wait.
TEST(ImdLink, QuittingWithASilentPhoneIsQuick) {
    // Held by pointer so that the whole teardown, destructors included, can be timed by one
    // reset().
    auto rig = std::make_unique<ImdRig>();
    rig->start();
    const QString udid = QStringLiteral("phone-s");
    // The old iOS version makes the link send ValidatePair. The fault then announces 100 bytes and
    // sends none of them, which leaves the reader waiting.
    rig->attach(udid, QStringLiteral("USB"),
                {{"trusted", true},
                 {"ios", "6.1.3"},
                 {"lockdown_fault", QJsonObject{{"request", "ValidatePair"}, {"length", 100}}}});
    ASSERT_TRUE(ImdRig::waitFor([&] { return !rig->lockdown(QStringLiteral("ValidatePair"), udid).isEmpty(); }));
    std::optional<MethodReply> reply;
    into(rig->macos.invokeMethod(QStringLiteral("iphone.children"), ValueMap{{"udid", udid}, {"path", ""}}), &reply);
    // The condition is never true, so this runs the event loop for the full 300 ms, time for the
    // listing to line up behind the stuck check. `reply` outlives the rig, so an answer given
    // during the teardown still has a place to land.
    processEventsUntil([] { return false; }, std::chrono::milliseconds(300));
    // Everything goes: the bridge, the phone's thread and the library's connections.
    QElapsedTimer timer;
    timer.start();
    rig.reset();
    EXPECT_LT(timer.elapsed(), IPhoneRig::kPromptMs);
}

} // namespace
} // namespace mv::test

namespace mv::test {
namespace {

TEST(ImdLateDaemon, PhoneOfAMuxerStartedLaterIsAnnounced) {
    // The test puts a link at /run/usbmuxd, which on a shared /run could collide with the real
    // muxer's socket.
    if (qEnvironmentVariable("MV_PRIVATE_RUN") != QLatin1String("1"))
        GTEST_SKIP() << "needs root and a private /run (private_run.sh)";
    ImdRig rig(ImdRig::Phones::None);
    // Without the variable the library uses its default socket path, the one that is linked
    // further down. This must come before start().
    qunsetenv("USBMUXD_SOCKET_ADDRESS");
    QElapsedTimer timer;
    timer.start();
    rig.start();
    EXPECT_LT(timer.elapsed(), IPhoneRig::kPromptMs);

    // A muxer of the test's own, begun after the bridge is running; the rig was built with none.
    FakeUsbmuxd fake("{}", FakeUsbmuxd::Phones::Plain);
    ASSERT_TRUE(fake.ready());
    // Linked once the fake is ready, so whoever notices the path finds a socket that already
    // answers.
    ASSERT_EQ(::symlink(fake.socketPath().toLocal8Bit().constData(), "/run/usbmuxd"), 0);
    // Sent to this fake directly, as it is not the rig's. A refusal comes back as an "error" field
    // in the answer, which the next check looks for.
    const QJsonObject attached = fake.control(
        {{"op", "attach"}, {"udid", "phone-l"}, {"link", "USB"}, {"trusted", true}});
    ASSERT_FALSE(attached.contains(QStringLiteral("error")));
    ASSERT_TRUE(waitLinks(rig, "phone-l", {"usb"}));
    // The late phone is announced as a change of its own, once, though the bridge had started with
    // no muxer.
    ASSERT_TRUE(ImdRig::waitFor([&] { return rig.iphonesEvents() == 1; }));
    ::unlink("/run/usbmuxd");
}

} // namespace
} // namespace mv::test
