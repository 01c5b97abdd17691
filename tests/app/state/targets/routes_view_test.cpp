/*
 * Checks the texts, order and ids derived from plain peer, camera and device values. The tests
 * build their input by hand, call free functions and compare the results, with no window, store or
 * network involved and no state shared between them.
 */
#include "app/state/targets/routes_view.h"

#include <gtest/gtest.h>

// GoogleTest finds this by argument-dependent lookup, so it stands in the global namespace beside
// QString. With it a failed comparison prints readable text.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace mv {
namespace {

TEST(RoutesView, CountsAndSentMeta) {
    EXPECT_EQ(routeCountText(1), "1 route");
    EXPECT_EQ(routeCountText(2), "2 routes");
    EXPECT_EQ(deviceCountText(1), "1 device");
    EXPECT_EQ(deviceCountText(2), "2 devices");
    EXPECT_EQ(sentMetaText(QStringLiteral("SFTP"), 0), "SFTP");
    EXPECT_EQ(sentMetaText(QStringLiteral("SFTP"), 3), QStringLiteral("SFTP \u00B7 3 sent"));
}

TEST(RoutesView, PeersSortByNameIgnoringCaseThenId) {
    const auto peer = [](const char *id, const char *name) { return Peer{.id = id, .name = name}; };
    // "Anna" and "anna" tie once case is ignored, so the id decides and 1 comes before 2. The
    // input has them the other way round, so a sort that merely kept ties in place would fail.
    const QList<Peer> sorted = peersByName({peer("3", "zed"), peer("2", "Anna"), peer("9", "bob"), peer("1", "anna")});
    QStringList ids;
    for (const Peer &p : sorted)
        ids << p.id;
    EXPECT_EQ(ids, QStringList({"1", "2", "9", "3"}));
}

TEST(RoutesView, APeerBecomesAnUnsavedPeerDestination) {
    const Peer peer{.id = "p", .name = "Studio <b>Mac</b>", .platform = "linux", .host = "192.168.1.20", .port = 5580};
    const TransferTarget t = peerTarget(peer);
    EXPECT_EQ(t.kind(), TargetKind::peer);
    EXPECT_EQ(t.name(), "Studio <b>Mac</b>");
    EXPECT_EQ(t.host(), "192.168.1.20");
    EXPECT_EQ(t.port(), 5580);
    EXPECT_EQ(t.username(), "murnavelle");
    EXPECT_EQ(t.basePath(), "");
    EXPECT_FALSE(t.id().isEmpty());
    EXPECT_NE(peerTarget(peer).id(), t.id()) << "each is a new destination";
}

// The serial matches the udid once case and the leading zeros of each half are ignored: 00008101
// becomes 8101, and 000A1B2C3D4E001E becomes a1b2c3d4e001e.
TEST(RoutesView, AppleDeviceOpensAsItsCameraOrItsWifiSource) {
    AppleDevice phone;
    phone.udid = "00008101-000A1B2C3D4E001E";
    CameraDevice camera;
    camera.id = "cam-7";
    camera.serial = "8101-a1b2c3d4e001e";
    CameraDevice other;
    other.id = "cam-1";
    other.serial = "1234";
    // Its serial stays empty and it stands first in the list, so an empty serial taken as a match
    // would be chosen ahead of the right camera.
    CameraDevice noSerial;
    noSerial.id = "cam-0";
    const struct {
        const char *name;
        std::optional<QList<CameraDevice>> cameras;
        QString id;
    } cases[] = {
        {"listed as a camera", QList<CameraDevice>{noSerial, other, camera}, "cam:cam-7"},
        {"other cameras only", QList<CameraDevice>{other}, "wifi:00008101-000A1B2C3D4E001E"},
        {"no camera list yet", std::nullopt, "wifi:00008101-000A1B2C3D4E001E"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(appleDeviceSourceId(phone, c.cameras), c.id) << c.name;
}

} // namespace
} // namespace mv
