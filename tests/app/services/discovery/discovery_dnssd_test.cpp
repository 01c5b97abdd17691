// Two instances that find each other by DNS-SD alone: each has its own engine with
// the host's real bridge on the private Avahi daemon, and its own UDP port, so that
// their broadcasts never meet.

#include "bridge_rig.h"
#include "discovery_rig.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace mv;
using namespace mv::test;

namespace {

// An instance with the host side as the program has it.
struct HostedNode : Node {
    std::shared_ptr<host::BonjourBridge> bridge = host::BonjourBridge::registerBridge(engine.hostMessenger());
    using Node::Node;
};

} // namespace

TEST(DiscoveryDnssd, AnInstanceIsFoundThroughTheBridgeWithItsNameCutToFit) {
    MV_REQUIRE_AVAHI("avahi");
    Log::instance().clear();
    FakeClock clock;
    HostedNode published(freeUdpPort(), clock), listening(freeUdpPort(), clock);
    const QString id = uniqueName("dnsA").remove(QLatin1Char('-'));
    const QString name = QString(150, QChar(0x00e9)); // 300 bytes of UTF-8
    const QString cut = QString(125, QChar(0x00e9));  // "name=" and 250 bytes

    listening.start(false, false, uniqueName("dnsB").remove(QLatin1Char('-')), "Listener");
    published.start(true, true, id, name, 5611);
    ASSERT_TRUE(processEventsUntil([&] { return listening.peer(id).has_value(); }, std::chrono::seconds(20)));
    const Peer peer = *listening.peer(id);
    EXPECT_EQ(peer.name, cut);
    EXPECT_EQ(peer.host, "127.0.0.1");
    EXPECT_EQ(peer.port, 5611);
    EXPECT_EQ(peer.platform, "linux");
    EXPECT_TRUE(peer.passwordRequired);
    EXPECT_TRUE(logMessages("discovery").contains(QStringLiteral("found %1 at 127.0.0.1 (Bonjour)").arg(cut)));
    // Its own instance, browsed like any other, is not a peer of its own.
    drainEvents();
    EXPECT_FALSE(published.peer(id));

    // Stopped: withdrawn, and the other instance hears it is gone.
    published.stop();
    ASSERT_TRUE(processEventsUntil([&] { return !listening.peer(id); }, std::chrono::seconds(20)));
    // Its going was published. (Other tests publish on the same daemon meanwhile: the
    // list need not be empty, and their comings and goings can use up the burst of
    // publications, so the clock moves on until the one that was held back is due.)
    EXPECT_TRUE(processEventsUntil(
        [&] {
            clock.advance(PeerDiscovery::kPublishInterval);
            const QList<Peer> &last = listening.published.back();
            return std::none_of(last.begin(), last.end(), [&](const Peer &p) { return p.id == id; });
        },
        std::chrono::seconds(20)));
}
