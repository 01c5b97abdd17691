// App's iPhone source against the real link: what App sends arrives at the bodies.

#include "iphone_rig.h"

#include "app/services/explorer/iphone_wifi_backend.h"
#include "app/services/explorer/cancel_token.h"

#include "mv_test/host_rig.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace mv;
using namespace mv::test;
using namespace mv::host::iphone;

TEST(IPhoneAppCalls, BackendReachesTheBodies) {
    FakeClock clock;
    auto api = std::make_shared<FakeMobileDeviceApi>();
    auto requests = std::make_shared<RecordingRequests>();
    api->addPhone("00008120-000A1B2C3D4E5F6A");
    api->addFolder("/DCIM/100APPLE");
    // The bridge as the program makes it: replies posted to the main thread by Qt.
    auto bridge = std::make_shared<MobileDeviceBridge>(api, requests, clock);
    HostRig rig([bridge](const MethodCall &call, const MethodResult &result) { return bridge->handle(call, result); });
    bridge->start();
    api->attach("00008120-000A1B2C3D4E5F6A", kInterfaceWifi);

    IPhoneWifiBackend backend("00008120-000A1B2C3D4E5F6A", *rig.system);
    EXPECT_TRUE(runSync(backend.list("100APPLE")).isEmpty());

    ExplorerEntry entry;
    entry.path = QStringLiteral("100APPLE/IMG_0001.HEIC");
    entry.name = QStringLiteral("IMG_0001.HEIC");
    entry.kind = entryKindFor(entry.name);
    const std::optional<QByteArray> jpeg = runSync(backend.thumbnail(entry, 320));
    EXPECT_EQ(jpeg, std::optional<QByteArray>(QByteArray("jpeg")));

    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("IMG_0001.HEIC"));
    try {
        runSync(backend.copyFile(entry, target, {}, std::make_shared<CancelToken>(), {}));
    } catch (const std::exception &) {
        // The recording body writes nothing; what matters is what it was given.
    }

    const auto reqs = requests->requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "children");
    EXPECT_EQ(reqs[0].path, QStringLiteral("100APPLE"));
    EXPECT_EQ(reqs[1].method, "thumbnail");
    EXPECT_EQ(reqs[1].path, entry.path);
    EXPECT_EQ(reqs[1].px, 320);
    EXPECT_EQ(reqs[2].method, "download");
    EXPECT_EQ(reqs[2].udid, "00008120-000A1B2C3D4E5F6A");
    EXPECT_EQ(reqs[2].path, entry.path);
    EXPECT_EQ(reqs[2].target, target);
    EXPECT_FALSE(reqs[2].token.isEmpty());
}
