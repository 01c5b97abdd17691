/*
 * Runs the program's own bridges against a live usbmuxd and expects an empty device list, not an
 * error. The fixture folder supplies the daemon's socket, or a skip file whose text ends the test
 * early. Calls go from the engine's app side over the method channel to the bridge on its host
 * side.
 */
#include "engine/messenger.h"
#include "engine/method_channel.h"
#include "host/registrations.h"
#include "host/system_bridge.h"

#include "mv_test/async.h"
#include "mv_test/fixture.h"
#include "value_json.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace mv;
using namespace mv::host;

// The program's own bridges, pointed at the fixture's daemon the way the device
// libraries are: the daemon parses our header and plist itself.
TEST(UsbmuxdDaemon, ListsNoDevicesAsAnEmptyList) {
    const QString dir = test::fixtureDir("usbmuxd");
    ASSERT_FALSE(dir.isEmpty()) << "runs under the usbmuxd fixture";
    if (QFileInfo::exists(dir + QStringLiteral("/skip")))
        GTEST_SKIP() << test::fixtureValue("usbmuxd", QStringLiteral("skip")).toStdString();
    const QString socket = dir + QStringLiteral("/run/usbmuxd");
    ASSERT_TRUE(QFileInfo(socket).exists());
    // Set only around the registration and gone before the first call, so the address has to be
    // picked up while the bridges are built.
    qputenv("USBMUXD_SOCKET_ADDRESS", QByteArray("UNIX:") + QFile::encodeName(socket));

    Engine engine;
    auto bridge = MacSystemBridge::registerBridge(engine.hostMessenger(), defaultSystemBridges());
    qunsetenv("USBMUXD_SOCKET_ADDRESS");
    MethodChannel macos(QStringLiteral("murnavelle/macos"), engine.appMessenger());
    // The second round shows that one finished listing leaves the bridge able to answer again.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const MethodReply reply = test::runSync(macos.invokeMethod(QStringLiteral("listAppleDevices")));
        ASSERT_TRUE(reply.isSuccess());
        // An empty array is not equal to JSON null, so a reply without a value fails here.
        EXPECT_EQ(test::toJson(reply.value), QJsonValue(QJsonArray())) << test::show(test::toJson(reply.value));
    }
}
