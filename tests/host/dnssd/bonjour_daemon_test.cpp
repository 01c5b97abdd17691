// The bridge when the network or the daemon changes under it, on a daemon of its own
// (the avahi-restart fixture), which this test takes an interface from, kills and
// starts again.

#include "bridge_rig.h"

#include <QProcess>
#include <gtest/gtest.h>

using namespace mv;
using namespace mv::test;

namespace {

const char *const kFixture = "avahi-restart";

// Runs a command of the fixture script on this test's daemon.
bool fixture(const QStringList &arguments) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    const QString script = qEnvironmentVariable("MV_SOURCE_DIR") + QStringLiteral("/scripts/test-servers/avahi.sh");
    p.start(QStringLiteral("bash"), QStringList{script, arguments.first(), fixtureDir(kFixture)} + arguments.mid(1));
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

TEST(BonjourBridgeDaemon, InterfaceLossDaemonLossAndReturn) {
    MV_REQUIRE_AVAHI(kFixture);
    BridgeRig rig;
    HostLog log;
    const QString own = uniqueName("Own");
    const QString foreign = uniqueName("Foreign");
    ASSERT_TRUE(rig.publish(own, 5600, Value(ValueMap{{"id", "o1"}})).isSuccess());
    auto foreignProcess = publishForeign(foreign, 6100, QStringLiteral("id=f1"));
    rig.listen();
    ASSERT_TRUE(rig.waitFor([&] { return rig.of("found", own).size() >= 2 && rig.of("found", foreign).size() >= 2; }));

    // mv0 goes down: each instance is left on lo, and App is told nothing. It comes
    // back up however the test ends, so that a run after this one finds the daemon
    // as the fixture made it.
    struct LinkBack {
        ~LinkBack() { fixture({"link", "mv0", "up"}); }
    } linkBack;
    ASSERT_TRUE(fixture({"link", "mv0", "down"}));
    ASSERT_TRUE(browseUntil([&](const QList<Browsed> &all) {
        return std::count_if(all.begin(), all.end(), [&](const Browsed &b) { return b.name == own; }) == 1 &&
               std::count_if(all.begin(), all.end(), [&](const Browsed &b) { return b.name == foreign; }) == 1;
    }));
    processEventsUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(rig.of("lost", own).empty());
    EXPECT_TRUE(rig.of("lost", foreign).empty());

    // The daemon dies: everything it reported is lost.
    ASSERT_TRUE(fixture({"kill-daemon"}));
    ASSERT_TRUE(rig.waitFor([&] { return !rig.of("lost", own).empty() && !rig.of("lost", foreign).empty(); }));
    EXPECT_EQ(rig.of("lost", own).size(), 1u);
    EXPECT_EQ(rig.of("lost", foreign).size(), 1u);
    EXPECT_FALSE(rig.bridge->browsing());
    EXPECT_FALSE(log.matching("Murnavelle: Bonjour daemon lost: ").isEmpty());

    // It comes back: our publication is made again, and browsing resumes without a new listen.
    const std::size_t foundBefore = rig.of("found", own).size();
    ASSERT_TRUE(fixture({"start-daemon"}));
    ASSERT_TRUE(rig.waitFor([&] { return rig.of("found", own).size() > foundBefore; }, 30));
    const Value found(rig.of("found", own).back());
    EXPECT_EQ(found["host"], Value("127.0.0.1"));
    EXPECT_EQ(found["port"], Value(5600));
    EXPECT_EQ(found["txt"], Value(ValueMap{{"id", "o1"}}));
    EXPECT_TRUE(rig.bridge->browsing());
    EXPECT_FALSE(browseNamed(own).isEmpty());
}
