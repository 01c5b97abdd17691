// Peer discovery over real UDP sockets on loopback (broadcasts to 127.255.255.255 on a
// free port), its timers on a fake clock, and the DNS-SD side through the channel
// layer with a recording bridge where an event must be forced.

#include "discovery_rig.h"

#include "mv_test/peak_memory.h"

#include <gtest/gtest.h>

using namespace mv;
using namespace mv::test;
using namespace std::chrono_literals;

namespace {

// Puts together an announce from a fixed prefix, id, name, the platform "linux", port and password
// flag: announce("p1", "One", "6000", "1") gives "MURNAVELLE/1|p1|One|linux|6000|1". Port and flag
// are text so that cases can send values that are not numbers. Nothing is blanked or cut here,
// unlike in announceDatagram, so a case controls the exact bytes.
QByteArray announce(const QString &id, const QString &name = QStringLiteral("Peer"), const QString &port = "5580",
                    const QString &pw = "0") {
    return QStringLiteral("MURNAVELLE/1|%1|%2|linux|%3|%4").arg(id, name, port, pw).toUtf8();
}

// The log is one instance for the whole process, so it is cleared before each test; the exact log
// comparisons below rely on that. The clock moves only when a test advances it, which makes
// lastSeen comparable with == and lets seconds of silence pass at once.
class Discovery : public testing::Test {
protected:
    void SetUp() override { Log::instance().clear(); }
    FakeClock clock;
    // The socket that found this port is closed again by now: the number is free, not reserved,
    // and the nodes and wires of the test bind it themselves.
    const quint16 port = freeUdpPort();
};

} // namespace

TEST_F(Discovery, InstancesFindEachOtherAndASilentOneNeverAnswers) {
    // No host bridge on these engines: UDP alone, without a word about DNS-SD.
    Node alpha(port, clock), beta(port, clock), gamma(port, clock);
    // The clock stands still for this whole test, so what the nodes learn of each other comes from
    // starts and probes and not from a timer.
    alpha.start(true, false, "idA", "Alpha", 5581);
    // The whole list is compared, so a single extra line, such as a complaint about the absent
    // bridge, would fail. It has to be checked before Beta starts, since all nodes write to the
    // same log.
    EXPECT_EQ(logMessages("discovery"), QStringList{QStringLiteral("listening on UDP %1").arg(port)});
    beta.start(true, true, "idB", "Beta", 5582);
    gamma.start(false, false, "idC", "Gamma", 5583);

    // Alpha was listening when Beta announced; Beta learns of Alpha from its probe.
    ASSERT_TRUE(alpha.waitForPeer("idB"));
    beta.discovery.probe();
    ASSERT_TRUE(beta.waitForPeer("idA"));
    ASSERT_TRUE(gamma.waitForPeer("idA") && gamma.waitForPeer("idB"));

    const Peer a = *beta.peer("idA");
    EXPECT_EQ(a.name, "Alpha");
    EXPECT_EQ(a.platform, "linux");
    EXPECT_EQ(a.host, "127.0.0.1");
    EXPECT_EQ(a.port, 5581);
    EXPECT_FALSE(a.passwordRequired);
    // Exact equality holds because the clock was not advanced between the announce and this check.
    EXPECT_EQ(a.lastSeen, clock.now());
    EXPECT_TRUE(alpha.peer("idB")->passwordRequired);
    // Gamma listens without announcing: not even a probe makes it speak.
    EXPECT_FALSE(alpha.peer("idC"));
    EXPECT_FALSE(beta.peer("idC"));
    EXPECT_EQ(beta.discovery.current().size(), 1) << "its own announces come back and are not peers";
    EXPECT_TRUE(logMessages("discovery", LogLevel::warn).isEmpty());
    EXPECT_TRUE(logMessages("discovery", LogLevel::error).isEmpty());
    EXPECT_TRUE(logMessages("discovery").contains("found Alpha at 127.0.0.1"));
}

TEST_F(Discovery, DatagramsFromAnyoneAreReadAsTheProtocolSays) {
    Node node(port, clock);
    Wire wire(port);
    // Started announcing, because only such an instance answers the probe in the first case.
    node.start(true, false, "self", "Desk", 5580);
    // The announce of the start itself.
    ASSERT_TRUE(processEventsUntil([&] { return !wire.heardStarting("MURNAVELLE/1|self|Desk|").empty(); }));
    struct Case {
        const char *what;
        QByteArray datagram;
        std::optional<Peer> peer; // what the list holds under the peer's id afterwards
        int announces;            // announces of ours it made us send
    };
    // The wire sends from loopback, hence the fixed host. lastSeen stays empty here and is filled
    // in just before the comparison, when the clock's time is known.
    const auto peer = [](const char *id, const char *name, int port, bool pw) {
        return Peer{id, QString::fromUtf8(name), "linux", "127.0.0.1", port, pw, {}};
    };
    // Six fields are the least an announce needs, and further ones are ignored. An unreadable port
    // falls back to 5580 and only "1" means a password. The lone byte c3 begins a two-byte
    // character that never ends, so it is read as U+FFFD, which is ef bf bd in UTF-8.
    const Case cases[] = {
        {"probe", "MURNAVELLE/1|PROBE", std::nullopt, 1},
        {"probe with a third field", "MURNAVELLE/1|PROBE|x", std::nullopt, 0},
        {"announce", announce("p1", "One", "6000", "1"), peer("p1", "One", 6000, true), 0},
        {"seven fields", announce("p7", "Seven", "6001", "1") + "|extra", peer("p7", "Seven", 6001, true), 0},
        {"port not a number", announce("px", "Ex", "x"), peer("px", "Ex", 5580, false), 0},
        {"password flag other than 1", announce("pw", "Pw", "6002", "yes"), peer("pw", "Pw", 6002, false), 0},
        {"five fields", "MURNAVELLE/1|p5|Five|linux|6003", std::nullopt, 0},
        {"foreign prefix", "OTHERAPP/1|pf|Foreign|linux|6004|0", std::nullopt, 0},
        {"own id", announce("self", "Impostor"), std::nullopt, 0},
        {"bad UTF-8", "MURNAVELLE/1|pu|Caf\xc3|linux|6005|0", peer("pu", "Caf\xef\xbf\xbd", 6005, false), 0},
        {"blanks around", " \t" + announce("pb", "Blank", "6006", "1") + " \r\n", peer("pb", "Blank", 6006, true), 0},
        {"empty", "", std::nullopt, 0},
    };
    // Counts up so that every marker has an id not seen before; a repeated one would already be
    // listed and the wait for it would end at once.
    int sentinel = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied before sending, so that the announces counted below are those this case caused,
        // not the start's or an earlier case's.
        wire.heard.clear();
        wire.send(c.datagram);
        // Datagrams arrive in order: once the next one is in, this one was read.
        const QString mark = QStringLiteral("sentinel%1").arg(++sentinel);
        wire.send(announce(mark));
        ASSERT_TRUE(node.waitForPeer(mark));
        // The marker shows that the node has read the probe, but its answer still has to travel
        // back to the wire, so that is waited for separately.
        if (c.announces > 0) {
            ASSERT_TRUE(processEventsUntil([&] { return !wire.heardStarting("MURNAVELLE/1|self|Desk|").empty(); }));
        }
        // Lets anything still under way arrive, so that one announce too many is counted as well.
        drainEvents();
        // The wire hears its own datagrams too. The name in the prefix keeps the "own id" case out
        // of the count, as that one begins with "MURNAVELLE/1|self|Impostor|".
        const std::vector<QByteArray> ours = wire.heardStarting("MURNAVELLE/1|self|Desk|");
        EXPECT_EQ(int(ours.size()), c.announces);
        for (const QByteArray &d : ours)
            EXPECT_EQ(d, "MURNAVELLE/1|self|Desk|linux|5580|0");
        if (!c.peer)
            continue;
        const std::optional<Peer> got = node.peer(c.peer->id);
        ASSERT_TRUE(got);
        Peer expected = *c.peer;
        expected.lastSeen = clock.now();
        EXPECT_EQ(*got, expected) << got->name.toStdString();
    }
    // The ids carried by the datagrams that must be ignored. The loop skips those cases, so they
    // are looked up here; the probes and the empty datagram carry no id.
    for (const char *ignored : {"self", "p5", "pf"})
        EXPECT_FALSE(node.peer(ignored)) << ignored;
}

// A peer is dropped at a reap, not at the moment its time runs out. Announced at 0, it has been
// silent for exactly 12 s at the reap at 12, which is not more than 12, so it goes at 16.
// Announced at 1, it has 11 s at that reap and also goes at 16. Announced again at 10, it has 10 s
// at the reap at 20 and 14 s at 24.
TEST_F(Discovery, ASilentPeerGoesAtTheFirstReapMoreThan12sAfterItsLastAnnounce) {
    struct Case {
        const char *what;
        std::vector<int> announcedAt; // seconds after the start
        int goneAt;                   // the reap (every 4 s) that drops it
    };
    const Case cases[] = {
        {"announced once at the start", {0}, 16},
        {"announced just after a reap", {1}, 16},
        {"announced again", {0, 10}, 24},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture's clock runs on from case to case, so seconds are counted from the start of
        // this case's node, and a port of its own keeps the cases apart.
        const quint16 casePort = freeUdpPort();
        Node node(casePort, clock);
        Wire wire(casePort);
        node.start(false, false, "self", "Desk");
        int elapsed = 0;
        std::size_t next = 0;
        // Moves one second at a time and checks after each, so that a peer dropped a reap too
        // early or too late is noticed with the second it happened.
        for (int second = 0; second <= c.goneAt; ++second) {
            if (second > elapsed) {
                clock.advance(std::chrono::seconds(second - elapsed));
                elapsed = second;
            }
            // Sent after the clock has reached this second, so the announce carries the right time
            // of arrival.
            if (next < c.announcedAt.size() && c.announcedAt[next] == second) {
                ++next;
                wire.send(announce("quiet"));
                const Timestamp sent = clock.now();
                // Being listed is not enough to wait for: at the second announce the peer is
                // already there, and only the new lastSeen shows that the datagram was read.
                ASSERT_TRUE(node.waitForPeer("quiet", [&](const Peer &p) { return p.lastSeen == sent; }));
            }
            drainEvents();
            // Present from the first announce on, up to but not including the second of the reap
            // that drops it.
            const bool heard = second >= c.announcedAt.front();
            EXPECT_EQ(node.peer("quiet").has_value(), heard && second < c.goneAt) << "at " << second << " s";
        }
        // Its going was published, once.
        ASSERT_FALSE(node.published.empty());
        EXPECT_TRUE(node.published.back().isEmpty());
        node.stop();
    }
}

TEST_F(Discovery, UdpAndDnsSdAreMergedUdpFirst) {
    Node node(port, clock);
    // Registered before the start, because the start is what calls the bridge and opens the
    // listen.
    RecordingBonjour bonjour(node.engine.hostMessenger());
    Wire wire(port);
    node.start(false, false, "self", "Desk");
    // The listen reaches the bridge through the event loop, and send() fails while there is no
    // sink.
    ASSERT_TRUE(processEventsUntil([&] { return bonjour.sink.has_value(); }));

    const ValueMap txt{{"id", "both"}, {"name", "Bonjour Name"}, {"platform", "linux"}, {"pw", "1"}};
    bonjour.send(found("Murnavelle-both", "10.1.2.3", 7000, txt));
    ASSERT_TRUE(node.waitForPeer("both"));
    EXPECT_EQ(*node.peer("both"), (Peer{"both", "Bonjour Name", "linux", "10.1.2.3", 7000, true, clock.now()}));
    EXPECT_TRUE(logMessages("discovery").contains("found Bonjour Name at 10.1.2.3 (Bonjour)"));

    // Heard by UDP too: listed once, with what the announce says.
    wire.send(announce("both", "Udp Name", "6000", "0"));
    // The id is already listed from DNS-SD, so the wait looks for the address of the datagram;
    // waiting for the id alone would end before the datagram was read.
    ASSERT_TRUE(node.waitForPeer("both", [](const Peer &p) { return p.host == "127.0.0.1"; }));
    EXPECT_EQ(node.discovery.current().size(), 1);
    EXPECT_EQ(node.peer("both")->name, "Udp Name");
    EXPECT_EQ(node.peer("both")->port, 6000);

    // Silent on UDP: the DNS-SD entry remains.
    clock.advance(20s);
    drainEvents();
    // Twenty seconds take in a reap past the 12 s limit, so the UDP entry is gone. The DNS-SD
    // entry was kept behind it and does not age with it, which brings its address back.
    ASSERT_TRUE(node.peer("both"));
    EXPECT_EQ(node.peer("both")->host, "10.1.2.3");

    // Until the bridge reports it lost.
    bonjour.send(ValueMap{{"event", "lost"}, {"service", "Murnavelle-both"}});
    // The lost event names the service and not the id, so the peer is found by the service name
    // under which it was reported.
    ASSERT_TRUE(processEventsUntil([&] { return !node.peer("both"); }));
    EXPECT_TRUE(node.published.back().isEmpty());
}

TEST_F(Discovery, DnsSdEventsThatChangeNothingPublishNothing) {
    Node node(port, clock);
    RecordingBonjour bonjour(node.engine.hostMessenger());
    node.start(false, false, "self", "Desk");
    ASSERT_TRUE(processEventsUntil([&] { return bonjour.sink.has_value(); }));
    // The least a TXT must hold to be accepted. Entries that use it are refused for their one
    // other fault.
    const ValueMap ok{{"id", "x"}};
    // Each event has one thing wrong. An id of 65 is one longer than the longest allowed, and
    // ports 0 and 65536 lie just outside the valid range. found() leaves out a field given as a
    // null Value, which makes the events without host or TXT.
    const Value ignored[] = {
        Value(ValueMap{{"event", "lost"}, {"service", "Murnavelle-never-found"}}),
        Value(found("no-txt", "10.0.0.1", 5580, Value())),
        Value(found("no-id", "10.0.0.1", 5580, ValueMap{{"name", "Nameless"}})),
        Value(found("id-not-text", "10.0.0.1", 5580, ValueMap{{"id", 7}})),
        Value(found("own-id", "10.0.0.1", 5580, ValueMap{{"id", "self"}})),
        Value(found("no-host", Value(), 5580, ok)),
        Value(found("host-not-text", 17, 5580, ok)),
        Value(ValueMap{{"event", "found"}, {"service", 5}, {"host", "10.0.0.1"}, {"txt", ok}}),
        Value(ValueList{Value("found")}),
        Value("lost"),
        // Fields out of bounds.
        Value(found("long-id", "10.0.0.1", 5580, ValueMap{{"id", QString(65, u'i')}})),
        Value(found("port-0", "10.0.0.1", 0, ok)),
        Value(found("port-65536", "10.0.0.1", 65536, ok)),
        Value(found(QString(256, u's'), "10.0.0.1", 5580, ok)),
    };
    int sentinel = 0;
    for (const Value &event : ignored) {
        SCOPED_TRACE(event.debugString().toStdString());
        // Time for one more publication at the rate allowed.
        clock.advance(PeerDiscovery::kPublishInterval);
        // Counted after the clock has moved on, so that a publication released by the advance
        // itself is not put down to this event.
        const std::size_t before = node.published.size();
        // The event and the marker after it pass through the same sink in order, so once the
        // marker is listed the event has been dealt with.
        bonjour.send(event);
        const QString mark = QStringLiteral("mark%1").arg(++sentinel);
        // Each from an address of its own: one address may list only a few.
        bonjour.send(found(mark, QStringLiteral("10.0.1.%1").arg(sentinel), Value(), ValueMap{{"id", mark}}));
        ASSERT_TRUE(node.waitForPeer(mark));
        EXPECT_EQ(node.published.size(), before + 1) << "only the marker was published";
        EXPECT_EQ(node.peer(mark)->port, 5580) << "no port: the default";
        EXPECT_EQ(node.peer(mark)->name, mark) << "no name in the TXT: the instance name";
    }
    // One entry per marker and nothing else: fourteen events were ignored and fourteen markers
    // remain.
    EXPECT_EQ(node.discovery.current().size(), sentinel);
}

TEST_F(Discovery, AnnouncedFieldsAreBoundedAndMadeFitToShow) {
    Node node(port, clock);
    Wire wire(port);
    node.start(false, false, "self", "Desk");
    // Takes the place of each control character. The first case holds two, a newline and an
    // escape, so two of these are expected.
    const QString replaced(QChar::ReplacementCharacter);
    struct Case {
        const char *what;
        QByteArray datagram;
        QString id;
        std::optional<QString> name; // none: ignored
        QString platform = QStringLiteral("linux");
    };
    // A name or platform that is too long is cut, while an id that is too long or missing, or a
    // port outside 1 to 65535, drops the announce. The name limit counts characters, not UTF-16
    // units: 254 letters and the emoji make 255 characters in 256 units, and only the x after them
    // goes. The last case has a name that would merely be cut, but the datagram as a whole is too
    // big and is ignored.
    const Case cases[] = {
        // First: the address is not crowded yet, so its arrival is logged.
        {"control characters", announce("ctl", QStringLiteral("Evil\nfound x\x1b[2J")), "ctl",
         QStringLiteral("Evil") + replaced + QStringLiteral("found x") + replaced + QStringLiteral("[2J")},
        {"an id of 64", announce(QString(64, u'a')), QString(64, u'a'), QStringLiteral("Peer")},
        {"an id of 65", announce(QString(65, u'b')), QString(65, u'b'), std::nullopt},
        {"no id", "MURNAVELLE/1||Nobody|linux|5580|0", QString(), std::nullopt},
        {"a long name", announce("long", QString(300, u'n')), "long", QString(255, u'n')},
        {"a long name ends between characters", announce("pair", QString(254, u'n') + QStringLiteral("\U0001F600x")),
         "pair", QString(254, u'n') + QStringLiteral("\U0001F600")},
        {"a long platform", QStringLiteral("MURNAVELLE/1|plat|P|%1|5580|0").arg(QString(100, u'p')).toUtf8(), "plat",
         QStringLiteral("P"), QString(64, u'p')},
        {"port 0", announce("port0", "P", "0"), "port0", std::nullopt},
        {"port 65536", announce("port65536", "P", "65536"), "port65536", std::nullopt},
        {"port 65535", announce("port65535", "P", "65535"), "port65535", QStringLiteral("P")},
        {"a datagram above 1 KiB", announce("huge", QString(1100, u'h')), "huge", std::nullopt},
    };
    int sentinel = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        wire.send(c.datagram);
        const QString mark = QStringLiteral("sentinel%1").arg(++sentinel);
        wire.send(announce(mark));
        ASSERT_TRUE(node.waitForPeer(mark));
        const std::optional<Peer> got = node.peer(c.id);
        // Checks both ways at once: an expected name needs a listed peer, and none expected means
        // the id must be absent.
        ASSERT_EQ(got.has_value(), c.name.has_value());
        if (!got)
            continue;
        EXPECT_EQ(got->name, *c.name);
        EXPECT_EQ(got->platform, c.platform);
    }
    // The name is logged as it is shown: on one line.
    EXPECT_TRUE(logMessages("discovery").contains(QStringLiteral("found Evil") + replaced + QStringLiteral("found x") +
                                                  replaced + QStringLiteral("[2J at 127.0.0.1")));
}

TEST_F(Discovery, AFloodOfAnnouncesIsCappedAndPublishedAtARate) {
    Node node(port, clock);
    Wire wire(port);
    node.start(false, false, "self", "Desk");
    QUdpSocket genuine;
    // Another loopback address makes this a different host to the node, so its announces do not
    // count against the limit for the address that floods.
    ASSERT_TRUE(genuine.bind(QHostAddress("127.0.0.2"), 0));
    const QByteArray genuineAnnounce = announce("genuine", "Genuine");
    const std::size_t publishedBefore = node.published.size();
    PeakMemory memory;

    // 1,000 names at 200 a second from one address for 10 s; the genuine peer
    // announces from another address twice a second.
    int elapsedMs = 0;
    // Four datagrams to every 20 ms of the clock make 200 a second, so 2,000 take 10 s, and each
    // of the 1,000 names is sent twice. The genuine peer announces every 100 datagrams, which is
    // every 500 ms and well within the 12 s after which a silent peer goes.
    for (int i = 0; i < 2000; ++i) {
        wire.send(announce(QStringLiteral("spoof%1").arg(i % 1000), "Spoof"));
        if (i % 100 == 0)
            ASSERT_EQ(genuine.writeDatagram(genuineAnnounce, QHostAddress(kLoopbackBroadcast), port),
                      genuineAnnounce.size());
        if (i % 4 == 3) {
            clock.advance(20ms);
            elapsedMs += 20;
        }
        // Run every 20 datagrams, because the socket's buffer holds only so much and the system
        // drops what does not fit.
        if (i % 20 == 19)
            drainEvents();
    }
    wire.send(announce("last", "Last"));
    ASSERT_TRUE(node.waitForPeer("last"));

    const QList<Peer> peers = node.discovery.current();
    EXPECT_LE(std::size_t(peers.size()), PeerDiscovery::kMaxPeers);
    // Counts what is listed for the wire's address, which includes "last" besides the flood's
    // names.
    const auto fromWire = std::count_if(peers.begin(), peers.end(), [](const Peer &p) { return p.host == "127.0.0.1"; });
    EXPECT_LE(std::size_t(fromWire), PeerDiscovery::kMaxPeersPerHost);
    EXPECT_TRUE(node.peer("genuine")) << "the flood pushed out the genuine peer";
    EXPECT_TRUE(node.peer("last")) << "the newest one heard stays";
    const std::size_t publications = node.published.size() - publishedBefore;
    // The burst may go out at once, then one publication for each interval of the 10,000 ms that
    // passed; the one added covers an interval only partly over.
    EXPECT_LE(publications, std::size_t(PeerDiscovery::kPublishBurst + elapsedMs / PeerDiscovery::kPublishInterval.count() + 1));
    // The last list heard is published once the rate allows.
    clock.advance(PeerDiscovery::kPublishInterval);
    drainEvents();
    ASSERT_FALSE(node.published.empty());
    EXPECT_EQ(node.published.back(), node.discovery.current());
    // Hundreds of names are turned away, yet the log gets a single warning: a flood of datagrams
    // must not become a flood of lines.
    EXPECT_EQ(logMessages("discovery", LogLevel::warn).size(), 1) << logMessages("discovery", LogLevel::warn).join('\n').toStdString();
    if (memory.usable())
        EXPECT_LT(memory.risenMb(), 40.0);
}

TEST_F(Discovery, StopForgetsEverythingAndSaysSo) {
    Node node(port, clock);
    RecordingBonjour bonjour(node.engine.hostMessenger());
    node.start(true, true, "self", "Desk", 5590);
    ASSERT_TRUE(processEventsUntil([&] { return bonjour.sink.has_value(); }));
    // A second start while running changes the content, not the socket or the listen.
    const std::optional<quint16> bound = node.discovery.boundPort();
    // Started again without a stop between. Announcing is now off, so the bridge is told to
    // unpublish while socket and listen stay as they are.
    node.start(false, false, "self", "Desk");
    EXPECT_EQ(node.discovery.boundPort(), bound);
    EXPECT_EQ(bonjour.methods(), (QStringList{"publish", "unpublish"}));
    EXPECT_EQ(bonjour.listens, 1);

    node.stop();
    drainEvents();
    // The stop withdraws the service again although the second start already had, so the bridge
    // has to expect an unpublish with nothing published.
    EXPECT_EQ(bonjour.methods(), (QStringList{"publish", "unpublish", "unpublish"}));
    EXPECT_EQ(bonjour.cancels, 1);
    EXPECT_FALSE(node.discovery.boundPort());
    // Neither start published a list, so this single one comes from the stop.
    ASSERT_EQ(node.published.size(), 1u) << "an empty list, though nobody was known";
    EXPECT_TRUE(node.published.back().isEmpty());
    EXPECT_EQ(logMessages("discovery").last(), "stopped");
    // Timers went with it.
    const std::size_t published = node.published.size();
    // Long enough for several reaps, had their timer still been running.
    clock.advance(30s);
    drainEvents();
    EXPECT_EQ(node.published.size(), published);

    // And it starts again.
    node.start(false, false, "self", "Desk");
    EXPECT_TRUE(node.discovery.boundPort());
    // A stop cancels the listen, so this start has to open a second one.
    ASSERT_TRUE(processEventsUntil([&] { return bonjour.listens == 2; }));
}

TEST_F(Discovery, TheNameGoesOutWholeByUdpAndCutInTheTxt) {
    Node node(port, clock);
    RecordingBonjour bonjour(node.engine.hostMessenger());
    Wire wire(port);
    struct Case {
        QString name;
        QString inDatagram;
        QString inTxt;
    };
    // 404 bytes in UTF-8, but only 204 characters. A TXT string holds at most 255 bytes, "name="
    // takes 5 of them, and the 250 left hold 125 of the two-byte characters.
    const QString longName = QString(200, QChar(0x00e9)) + QStringLiteral("tail"); // é: two bytes
    // The bar separates the fields of a datagram and so becomes a blank there; the TXT has no such
    // separator and keeps it. The 300 letters go out whole, and it is the reader that cuts them to
    // its own limit.
    const Case cases[] = {
        {"a|b", "a b", "a|b"},
        {longName, longName, QString(125, QChar(0x00e9))},
        {QString(300, QLatin1Char('n')), QString(300, QLatin1Char('n')), QString(250, QLatin1Char('n'))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.left(20).toStdString());
        bonjour.calls.clear();
        wire.heard.clear();
        // The node keeps running from case to case, so from the second one on this also shows that
        // a new name is announced and published without a stop.
        node.start(true, false, "idN", c.name, 5599);
        ASSERT_TRUE(processEventsUntil([&] { return !wire.heardStarting("MURNAVELLE/1|idN|").empty(); }));
        EXPECT_EQ(wire.heardStarting("MURNAVELLE/1|idN|").front(),
                  QStringLiteral("MURNAVELLE/1|idN|%1|linux|5599|0").arg(c.inDatagram).toUtf8());
        // Just one publish, with no unpublish before it: the new content replaces the old.
        ASSERT_EQ(bonjour.methods(), QStringList{"publish"});
        const Value expected(ValueMap{
            {"name", "Murnavelle-idN"},
            {"port", 5599},
            {"txt", ValueMap{{"id", "idN"}, {"name", c.inTxt}, {"platform", "linux"}, {"pw", "0"}}}});
        EXPECT_EQ(bonjour.calls.front().arguments, expected);
    }
}

TEST_F(Discovery, AnAnnounceFromAnotherAddressMovesTheKnownPeer) {
    Node node(port, clock);
    Wire wire(port);
    node.start(false, false, "self", "Desk");
    wire.send(announce("victim", "Victim"));
    ASSERT_TRUE(node.waitForPeer("victim"));
    EXPECT_EQ(node.peer("victim")->host, "127.0.0.1");

    // Anyone may claim a known id: the peer is where the datagram came from, at once.
    QUdpSocket elsewhere;
    ASSERT_TRUE(elsewhere.bind(QHostAddress("127.0.0.2"), 0));
    const QByteArray claim = announce("victim", "Victim");
    ASSERT_EQ(elsewhere.writeDatagram(claim, QHostAddress(kLoopbackBroadcast), port), claim.size());
    // Looks at the published lists rather than the current one, so that a changed address has to
    // be reported to listeners as well as stored.
    ASSERT_TRUE(processEventsUntil([&] {
        return !node.published.empty() && !node.published.back().isEmpty() &&
               node.published.back().front().host == "127.0.0.2";
    }));
    // The entry was changed in place; a second one under the same id would make two.
    EXPECT_EQ(node.discovery.current().size(), 1);
}

TEST_F(Discovery, BroadcastTargetsComeFromTheInterfaces) {
    // Reads either kind of address despite its name: the IPv6 ones in the table pass through it
    // too.
    const auto v4 = [](const char *a) { return QHostAddress(QString::fromLatin1(a)); };
    // After the name come two flags, whether the interface is up and whether it is loopback. The
    // table mixes in the addresses that must make no target.
    const QList<NetInterface> interfaces{
        {"eth0", true, false, {v4("192.168.1.20"), v4("fe80::1"), v4("10.0.0.5"), v4("2001:db8::5")}},
        {"wlan0", true, false, {v4("192.168.1.21"), v4("169.254.7.7")}},
        {"lo", true, true, {v4("127.0.0.1")}},
        {"eth1", false, false, {v4("172.16.0.9")}},
    };
    // Every address, in order, duplicates kept; only IPv4 makes a target.
    EXPECT_EQ(broadcastAddresses(interfaces),
              (QStringList{"255.255.255.255", "192.168.1.255", "10.0.0.255", "192.168.1.255", "169.254.7.255",
                           "127.0.0.255", "172.16.0.255"}));
    // The general broadcast address comes first and does not depend on any interface.
    EXPECT_EQ(broadcastAddresses({}), QStringList{"255.255.255.255"});

    // What discovery reads leaves out loopback, link-local and interfaces that are down.
    Engine engine;
    PeerDiscovery::Options options;
    options.interfaces = [&] { return interfaces; };
    options.messenger = engine.appMessenger();
    PeerDiscovery discovery(options);
    // The interfaces are read by the refresh, so before it only the general broadcast address is
    // there.
    EXPECT_EQ(discovery.targets(), QStringList{"255.255.255.255"});
    runSync(discovery.refreshInterfaces());
    EXPECT_EQ(discovery.targets(), (QStringList{"255.255.255.255", "192.168.1.255", "10.0.0.255", "192.168.1.255"}));
    options.interfaces = []() -> QList<NetInterface> { throw std::runtime_error("no interfaces"); };
    PeerDiscovery failing(options);
    // The exception from the reader must not leave the refresh; the targets simply stay at the
    // general broadcast address.
    runSync(failing.refreshInterfaces());
    EXPECT_EQ(failing.targets(), QStringList{"255.255.255.255"});
}

TEST_F(Discovery, AnUnbindablePortLeavesDnsSdAloneUntilTheNextStart) {
    // A socket that shares nothing holds the port.
    QUdpSocket holder;
    // Discovery sockets share the port among themselves, so another of those would not be in the
    // way. Refusing to share is what makes the bind fail.
    ASSERT_TRUE(holder.bind(QHostAddress::AnyIPv4, port, QUdpSocket::DontShareAddress));
    Node node(port, clock);
    RecordingBonjour bonjour(node.engine.hostMessenger());
    node.start(true, false, "self", "Desk");
    EXPECT_FALSE(node.discovery.boundPort());
    EXPECT_EQ(logMessages("discovery", LogLevel::error),
              QStringList{QStringLiteral("could not bind UDP %1: Address already in use").arg(port)});
    EXPECT_EQ(bonjour.methods(), QStringList{"publish"});
    // Must return without doing anything while no socket is bound.
    node.discovery.probe(); // nothing to send with

    holder.close();
    // The node was never stopped: a start on a running instance tries the bind again if it has no
    // socket.
    node.start(true, false, "self", "Desk");
    EXPECT_EQ(node.discovery.boundPort(), port);
}

TEST_F(Discovery, BridgeFailuresAreWarnedAbout) {
    Node node(port, clock);
    RecordingBonjour bonjour(node.engine.hostMessenger());
    // Set before the start, so that the publish it makes is already answered with an error.
    bonjour.answer = [](const MethodCall &, MethodResult r) { r.error("busy", "the daemon is busy"); };
    node.start(true, false, "self", "Desk");
    // The failed publish does not keep discovery from listening for other instances.
    ASSERT_TRUE(processEventsUntil([&] { return bonjour.sink.has_value(); }));
    // An error on the event stream is a different path from the failed call above and has its own
    // warning, so two are expected, in this order.
    bonjour.sink->error("browse", "the browser failed");
    ASSERT_TRUE(processEventsUntil([&] { return logMessages("discovery", LogLevel::warn).size() == 2; }));
    EXPECT_EQ(logMessages("discovery", LogLevel::warn),
              (QStringList{"Bonjour unavailable: busy: the daemon is busy", "Bonjour browse failed: the browser failed"}));
    // Discovery goes on by UDP.
    EXPECT_TRUE(node.discovery.boundPort());
}

TEST(DiscoveryOptions, EnvironmentOverridesTargetsAndPort) {
    // Blanks around an entry are trimmed and empty entries dropped, so the two commas at the end
    // add no target.
    qputenv("MURNAVELLE_DISCOVERY_TARGETS", " 127.255.255.255, 10.0.0.255 ,,");
    qputenv("MURNAVELLE_DISCOVERY_PORT", "15533");
    const PeerDiscovery::Options set = PeerDiscovery::Options::fromEnvironment();
    EXPECT_EQ(set.targets, (QStringList{"127.255.255.255", "10.0.0.255"}));
    EXPECT_EQ(set.port, 15533);
    qunsetenv("MURNAVELLE_DISCOVERY_TARGETS");
    // Above 65535 and so no port: the default is used instead.
    qputenv("MURNAVELLE_DISCOVERY_PORT", "70000");
    const PeerDiscovery::Options unset = PeerDiscovery::Options::fromEnvironment();
    // Without the variable the option stays unset, which is not the same as an empty list of
    // targets.
    EXPECT_FALSE(unset.targets);
    EXPECT_EQ(unset.port, PeerDiscovery::kDefaultPort);
    // The environment belongs to the whole process, so the variable would otherwise reach the
    // tests that run after this one.
    qunsetenv("MURNAVELLE_DISCOVERY_PORT");
}

TEST(DiscoveryDatagrams, AnnounceBlanksTheSeparatorInNameAndPlatform) {
    EXPECT_EQ(announceDatagram("id1", "a|b", "li|nux", 5580, true), "MURNAVELLE/1|id1|a b|li nux|5580|1");
    // Read back, the name has a blank where the bar was. Left in, the bar would have split the
    // name, and "x" would have been read as the platform and "linux" as the port.
    const DiscoveryDatagram read = readDiscoveryDatagram(announceDatagram("id1", "Ü|x", "linux", 6000, false));
    EXPECT_EQ(read.kind, DiscoveryDatagram::Kind::announce);
    EXPECT_EQ(read.name, "Ü x");
    EXPECT_EQ(read.port, 6000);
    EXPECT_FALSE(read.passwordRequired);
}
