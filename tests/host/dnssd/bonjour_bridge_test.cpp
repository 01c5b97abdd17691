// The service-discovery bridge against a real Avahi daemon (the avahi fixture: its
// instances are seen on lo and on mv0), driven through the channel layer as App
// drives it, with the daemon's own tools as the witness.

#include "bridge_rig.h"

#include <gtest/gtest.h>

using namespace mv;
using namespace mv::test;

namespace {

const char *const kFixture = "avahi";

// True when at least one interface lists the name, so a negated check holds only once the name is
// gone from lo and mv0 alike.
bool hasName(const QList<Browsed> &entries, const QString &name) {
    return std::any_of(entries.begin(), entries.end(), [&](const Browsed &b) { return b.name == name; });
}

} // namespace

TEST(BonjourBridge, OwnPublicationIsFoundWithHostPortAndTxt) {
    MV_REQUIRE_AVAHI(kFixture);
    BridgeRig rig;
    const QString name = uniqueName("Own");
    // The values hold a space, a pipe and a non-ASCII letter, so the comparison below also covers
    // how text is encoded on its way through the daemon.
    const ValueMap txt{{"id", "own1"}, {"name", "Desk | Ö"}, {"platform", "linux"}, {"pw", "1"}};
    const MethodReply published = rig.publish(name, 5581, Value(txt));
    ASSERT_TRUE(published.isSuccess());
    EXPECT_TRUE(published.value.isNull());
    rig.listen();
    // Reported once per interface, lo and mv0; our own instance is not left out.
    ASSERT_TRUE(rig.waitForFound(name, 2));
    // The last report is judged because both interfaces have been resolved by then; whichever came
    // second, the loopback address must win.
    const Value latest(rig.of("found", name).back());
    EXPECT_EQ(latest["host"], Value("127.0.0.1")) << "lo's address beats mv0's link-local one";
    EXPECT_EQ(latest["port"], Value(5581));
    EXPECT_EQ(latest["txt"], Value(txt)) << latest["txt"].debugString().toStdString();
    EXPECT_EQ(rig.bridge->publishedName(), name);
}

TEST(BonjourBridge, ForeignTxtIsReadAsTextsAndLeavingSendsOneLost) {
    MV_REQUIRE_AVAHI(kFixture);
    BridgeRig rig;
    rig.listen();
    const QString name = uniqueName("Foreign");
    // Three kinds of entry: a value whose bytes FF FE are not valid UTF-8, a key with no equals
    // sign, and a plain pair. The first is expected to be left out, the second to read as an empty
    // text.
    auto foreign = publishForeign(name, 6000, QStringLiteral("\"$(printf 'bad=\\xff\\xfe')\" bare id=f1"));
    ASSERT_TRUE(rig.waitForFound(name, 2));
    const Value found(rig.of("found", name).back());
    EXPECT_EQ(found["host"], Value("127.0.0.1"));
    EXPECT_EQ(found["port"], Value(6000));
    EXPECT_EQ(found["txt"], Value(ValueMap{{"bare", ""}, {"id", "f1"}})) << found.debugString().toStdString();

    // Killed by its pid: the daemon drops it on both interfaces, App hears it once.
    ASSERT_EQ(::kill(pid_t(foreign->pid()), SIGTERM), 0);
    // This proves only that one "lost" came. A second one, for the other interface, could still
    // follow, so the count is checked after the marker below.
    ASSERT_TRUE(rig.waitFor([&] { return !rig.of("lost", name).empty(); }));
    // Events arrive in order: once a later instance is found, no second "lost" is on its way.
    const QString marker = uniqueName("Marker");
    auto markerProcess = publishForeign(marker, 6001, QStringLiteral("id=m1"));
    ASSERT_TRUE(rig.waitForFound(marker, 2));
    EXPECT_EQ(rig.of("lost", name).size(), 1u);
}

TEST(BonjourBridge, APublicationReplacesTheLastAndUnpublishWithdrawsIt) {
    MV_REQUIRE_AVAHI(kFixture);
    BridgeRig rig;
    const QString first = uniqueName("First");
    const QString second = uniqueName("Second");
    ASSERT_TRUE(rig.publish(first, 5582, Value(ValueMap{{"id", "p1"}})).isSuccess());
    // The first name must be seen before it is replaced; otherwise its absence later could just
    // mean that it had never appeared.
    ASSERT_TRUE(browseUntil([&](const QList<Browsed> &all) { return hasName(all, first); }));
    // No TXT: published with an empty record.
    ASSERT_TRUE(rig.publish(second, 5583).isSuccess());
    QList<Browsed> seen;
    // Both halves must hold in the same listing, and that listing is kept in seen, so the port and
    // TXT checks below read the very state that ended the wait.
    ASSERT_TRUE(browseUntil([&](const QList<Browsed> &all) {
        seen = all;
        return hasName(all, second) && !hasName(all, first);
    }));
    for (const Browsed &b : seen) {
        if (b.name != second)
            continue;
        EXPECT_EQ(b.port, 5583);
        // An empty record may be printed with no quoted entry or with a single empty one;
        // browseOnce turns these into an empty list and a list of one empty string.
        EXPECT_TRUE(b.txt.isEmpty() || b.txt == QStringList{""}) << b.txt.join(' ').toStdString();
    }
    ASSERT_TRUE(rig.call("unpublish").isSuccess());
    EXPECT_TRUE(browseUntil([&](const QList<Browsed> &all) { return !hasName(all, second) && !hasName(all, first); }));
    EXPECT_TRUE(rig.bridge->publishedName().isEmpty());
    // Nothing published: still a plain answer.
    const MethodReply again = rig.call("unpublish", ValueMap{{"x", 1}});
    EXPECT_TRUE(again.isSuccess() && again.value.isNull());
}

TEST(BonjourBridge, ANameHeldElsewhereIsPublishedUnderTheNextOne) {
    MV_REQUIRE_AVAHI(kFixture);
    BridgeRig rig;
    const QString name = uniqueName("Held");
    auto holder = publishForeign(name, 6002, QStringLiteral("id=holder"));
    // The reply is a plain success even though the name is taken; the new name shows only in the
    // daemon's listing and in publishedName().
    ASSERT_TRUE(rig.publish(name, 5584, Value(ValueMap{{"id", "mine"}, {"name", "a|b"}})).isSuccess());
    const QString renamed = name + QStringLiteral(" #2");
    QList<Browsed> mine;
    ASSERT_TRUE(browseUntil([&](const QList<Browsed> &all) {
        // The condition runs once for each listing, so entries of an earlier poll are dropped
        // first.
        mine.clear();
        for (const Browsed &b : all)
            if (b.name == renamed)
                mine << b;
        return !mine.isEmpty();
    }));
    EXPECT_EQ(mine.first().port, 5584);
    QStringList txt = mine.first().txt;
    // Sorted because the order in which the daemon prints TXT entries is not part of what is
    // tested.
    txt.sort();
    EXPECT_EQ(txt, (QStringList{"id=mine", "name=a|b"}));
    EXPECT_EQ(rig.bridge->publishedName(), renamed);
    const QList<Browsed> held = browseNamed(name);
    ASSERT_FALSE(held.isEmpty());
    EXPECT_EQ(held.first().port, 6002) << "the holder keeps its name";
}

TEST(BonjourBridge, ListenAgainReportsEachResolutionOnceAndCancelStopsBrowsing) {
    MV_REQUIRE_AVAHI(kFixture);
    BridgeRig rig;
    const QString early = uniqueName("Early");
    auto earlyProcess = publishForeign(early, 6003, QStringLiteral("id=e1"));

    // A second listen right after the first: one browser, one report per interface.
    rig.listen();
    rig.listen();
    ASSERT_TRUE(rig.waitForFound(early, 2));
    const QString marker = uniqueName("Marker");
    auto markerProcess = publishForeign(marker, 6004, QStringLiteral("id=m2"));
    ASSERT_TRUE(rig.waitForFound(marker, 2));
    // One browser gives two reports, one for each interface; a second browser left by the repeated
    // listen would make four. The marker's arrival shows that earlier reports are already in.
    EXPECT_EQ(rig.of("found", early).size(), 2u);
    EXPECT_EQ(rig.of("found", marker).size(), 2u);

    // Cancelled: the browser and its resolutions are gone.
    rig.subscription.reset();
    drainEvents();
    // The late instance is published only after browsing has ended, so that only the new listen
    // can report it.
    ASSERT_TRUE(processEventsUntil([&] { return !rig.bridge->browsing(); }));
    const QString late = uniqueName("Late");
    auto lateProcess = publishForeign(late, 6005, QStringLiteral("id=l1"));

    // Listening again reports every instance present, old and new.
    rig.events.clear();
    // With the old events cleared, the counts below start at zero; the two earlier reports of each
    // old instance would otherwise satisfy the wait at once.
    rig.listen();
    ASSERT_TRUE(rig.waitFor([&] {
        return rig.of("found", early).size() >= 2 && rig.of("found", late).size() >= 2 &&
               rig.of("found", marker).size() >= 2;
    }));
}

TEST(BonjourBridge, BadArgumentsAreRefusedAndLeaveThePublication) {
    MV_REQUIRE_AVAHI(kFixture);
    BridgeRig rig;
    // Installed before the first publish, so the exact comparison at the end covers every publish
    // failure logged during the test.
    HostLog log;
    const QString name = uniqueName("Kept");
    ASSERT_TRUE(rig.publish(name, 5590, Value(ValueMap{{"id", "k1"}})).isSuccess());
    ASSERT_TRUE(browseUntil([&](const QList<Browsed> &all) { return hasName(all, name); }));

    struct Case {
        const char *what;
        Value arguments;
    };
    // The port must be an integer as well as in range: 5580.0 is refused although its value is
    // whole, and 70000 does not fit in 16 bits.
    const Case cases[] = {
        {"port as text", ValueMap{{"name", "X"}, {"port", "5580"}}},
        {"no arguments", Value()},
        {"a list", ValueList{Value("X"), Value(5580)}},
        {"no name", ValueMap{{"port", 5580}}},
        {"name not a text", ValueMap{{"name", 7}, {"port", 5580}}},
        {"port above 65535", ValueMap{{"name", "X"}, {"port", 70000}}},
        {"port below 0", ValueMap{{"name", "X"}, {"port", -1}}},
        {"port a double", ValueMap{{"name", "X"}, {"port", 5580.0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const MethodReply reply = rig.call("publish", c.arguments);
        ASSERT_TRUE(reply.isError());
        EXPECT_EQ(reply.code, "args");
        EXPECT_EQ(reply.message, "name and port are required");
        EXPECT_TRUE(reply.details.isNull());
    }
    // The arguments are valid here, so it is the capital letter alone that makes the method
    // unknown.
    EXPECT_TRUE(rig.call("Publish", ValueMap{{"name", "X"}, {"port", 1}}).isNotImplemented());
    EXPECT_TRUE(rig.call("resolve").isNotImplemented());
    // Asked of the daemon after all the refusals: the first publication must still stand with its
    // own port and TXT.
    const QList<Browsed> kept = browseNamed(name);
    ASSERT_FALSE(kept.isEmpty());
    EXPECT_EQ(kept.first().port, 5590);
    EXPECT_EQ(kept.first().txt, QStringList{"id=k1"});

    // A TXT that cannot be published whole is published empty.
    const QString empty = uniqueName("EmptyTxt");
    // The first is a list where a map is needed. In the second, "name=" and 295 letters make 300
    // bytes, over the 255 that one TXT string can hold; the short id is not published without it.
    const Value unpublishable[] = {Value(ValueList{Value("id=x")}),
                                   Value(ValueMap{{"id", "x"}, {"name", QString(295, QLatin1Char('n'))}})};
    for (const Value &txt : unpublishable) {
        SCOPED_TRACE(txt.debugString().toStdString());
        ASSERT_TRUE(rig.publish(empty, 5591, txt).isSuccess());
        QList<Browsed> seen;
        ASSERT_TRUE(browseUntil([&](const QList<Browsed> &all) {
            seen.clear();
            for (const Browsed &b : all)
                if (b.name == empty && b.port == 5591)
                    seen << b;
            return !seen.isEmpty();
        }));
        EXPECT_TRUE(seen.first().txt.isEmpty() || seen.first().txt == QStringList{""})
            << seen.first().txt.join(' ').toStdString();
        // Both rounds use the same name and port, so the first publication is withdrawn before the
        // next is made.
        ASSERT_TRUE(rig.call("unpublish").isSuccess());
    }

    // A name the daemon refuses is logged, not answered.
    const MethodReply refused = rig.publish(QString(), 5592);
    EXPECT_TRUE(refused.isSuccess());
    EXPECT_TRUE(processEventsUntil([&] { return !log.matching("Murnavelle: Bonjour publish failed: ").isEmpty(); }));
    // Comparing the whole list also requires that the failure is logged just once.
    EXPECT_EQ(log.matching("Murnavelle: Bonjour publish failed: "),
              QStringList{"Murnavelle: Bonjour publish failed: Invalid service name"});
}
