// App's end of a phone reached only over Wi-Fi: the muxer's listing and the iPhone
// link on one fake muxer, the real library below the link, and App's source list and
// iPhone source above it.

#include "imd_rig.h"
#include "mv_test/b3sum.h"

#include "app/services/explorer/cancel_token.h"
#include "app/services/explorer/iphone_wifi_backend.h"
#include "app/services/platform/mac_system.h"
#include "app/state/devices/source_registry.h"
#include "clock/clock.h"
#include "host/iphone/media_requests.h"
#include "host/usbmux/usbmux_lister.h"

#include <QFile>

#include <gtest/gtest.h>

namespace mv::test {
namespace {

// Each stage feeds the next: the attached phone becomes a source, the source's backend lists the
// folder, and the listed entry is copied twice, once to the end and once cancelled.
TEST(ImdApp, WifiOnlyPhoneIsASourceThatCopies) {
    FakeUsbmuxd fake("{}", FakeUsbmuxd::Phones::Plain);
    ASSERT_TRUE(fake.ready());
    // Set before the link and the lister are built, so that both reach the fake's socket and not
    // the machine's own usbmuxd.
    qputenv("USBMUXD_SOCKET_ADDRESS", "UNIX:" + fake.socketPath().toLocal8Bit());
    QTemporaryDir root, work;
    QDir(root.path()).mkpath(QStringLiteral("DCIM/100APPLE"));
    // 12582917 bytes: the odd 5 keep the size off every power-of-two block, so the copy has to
    // handle a short last piece.
    QByteArray big(12 * 1024 * 1024 + 5, Qt::Uninitialized);
    // The i / 4096 term shifts the pattern by one per 4096-byte block (byte 0 is 0, byte 4096 is
    // 1), so swapped or repeated neighbouring blocks fail the comparison. The pattern repeats only
    // after 1 MiB.
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    {
        // The inner scope closes the file, which flushes it to disk before the phone serves it.
        QFile f(root.filePath(QStringLiteral("DCIM/100APPLE/IMG_0001.MOV")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(big);
    }

    // The host as the program builds it, with its bodies' files in a folder of ours.
    auto media = std::make_shared<host::iphone::MediaRequests>(
        Clock::system(), host::iphone::MediaRequests::Options{work.filePath(QStringLiteral("iphone-files")), {}});
    auto bridge = std::make_shared<host::iphone::MobileDeviceBridge>(
        std::make_shared<host::iphone::ImdMobileDeviceApi>(), media, Clock::system());
    Engine engine;
    host::SystemBridges b;
    b.iphone = bridge;
    b.appleDevices = std::make_shared<host::UsbmuxLister>();
    // Registered on the host messenger while MacSystem calls on the app messenger, so the requests
    // below pass through the engine.
    auto system = host::MacSystemBridge::registerBridge(engine.hostMessenger(), b);
    MacSystem mac(engine.appMessenger(), Clock::system());

    const QJsonObject attached = fake.control({{"op", "attach"},
                                               {"udid", "phone-e"},
                                               {"link", "Network"},
                                               {"trusted", true},
                                               {"name", "Field Phone"},
                                               {"root", root.path()}});
    ASSERT_FALSE(attached.contains(QStringLiteral("error")));
    // The fake's answer to the attach doesn't mean the bridge has noticed the phone yet, so this
    // polls. The match is exact: a "usb" link beside "wifi" would not pass.
    ASSERT_TRUE(ImdRig::waitFor([&] {
        auto phone = bridge->phone("phone-e");
        return phone && phone->links() == std::vector<std::string>{"wifi"};
    }));

    const std::optional<QList<AppleDevice>> devices = runSync(mac.appleDevices());
    ASSERT_TRUE(devices);
    SourceInputs in;
    in.appleDevices = *devices;
    BackendMakers makers;
    // Captures mac by reference; mac is declared before the cache and the backends, so it outlives
    // them.
    makers.wifi = [&mac](const QString &udid) { return std::make_shared<IPhoneWifiBackend>(udid, mac); };
    BackendCache cache(makers);
    const QList<ExplorerSource> sources = buildSources(in, cache);
    ASSERT_EQ(sources.size(), 1);
    EXPECT_EQ(sources[0].id, QStringLiteral("wifi:phone-e"));
    EXPECT_EQ(sources[0].name, QStringLiteral("Field Phone"));
    const std::shared_ptr<ExplorerBackend> backend = sources[0].backend;
    ASSERT_TRUE(backend);

    // An empty path lists what is inside DCIM, so the first entry is 100APPLE and not DCIM itself.
    const QList<ExplorerEntry> top = runSync(backend->list(QString()));
    ASSERT_EQ(top.size(), 1);
    EXPECT_EQ(top[0].name, QStringLiteral("100APPLE"));
    EXPECT_TRUE(top[0].isDir);
    const QList<ExplorerEntry> folder = runSync(backend->list(QStringLiteral("100APPLE")));
    ASSERT_EQ(folder.size(), 1);

    const QString target = work.filePath(QStringLiteral("IMG_0001.MOV"));
    std::int64_t lastDone = -1;
    int progressCalls = 0;
    std::vector<std::pair<QString, std::int64_t>> digests;
    runSync(backend->copyFile(
        folder[0], target,
        [&](std::int64_t done, std::int64_t) {
            lastDone = done;
            ++progressCalls;
        },
        std::make_shared<CancelToken>(), {},
        [&](const QString &hex, std::int64_t bytes) { digests.emplace_back(hex, bytes); }));
    QFile landed(target);
    ASSERT_TRUE(landed.open(QIODevice::ReadOnly));
    EXPECT_TRUE(landed.readAll() == big);
    // The last report must be the full size, and at least two reports are needed, so a single one
    // at the end would fail.
    EXPECT_EQ(lastDone, static_cast<std::int64_t>(big.size()));
    EXPECT_GE(progressCalls, 2);
    ASSERT_EQ(digests.size(), 1u);
    // The digest reported by the copy is checked against one computed from the landed file.
    EXPECT_EQ(digests[0].first, b3sum(target));
    EXPECT_EQ(digests[0].second, static_cast<std::int64_t>(big.size()));

    // Cancel mid-copy: the copy says so and leaves no target.
    fake.control({{"op", "phone"}, {"udid", "phone-e"}, {"short_read", 65536}, {"latency", 0.005}});
    const QString cancelled = work.filePath(QStringLiteral("cancelled.MOV"));
    auto token = std::make_shared<CancelToken>();
    bool threw = false;
    try {
        // The first progress report cancels. At 65536 bytes a read the file takes at least 193
        // reads, so much of it is still to come then.
        runSync(backend->copyFile(
            folder[0], cancelled, [&](std::int64_t, std::int64_t) { token->cancel(); }, token, {}, {}));
    } catch (const CopyCancelled &) {
        threw = true;
    }
    EXPECT_TRUE(threw);
    // Polls because the partial file may go only after the exception has arrived.
    ASSERT_TRUE(ImdRig::waitFor([&] { return !QFile::exists(cancelled); }));
    // The registration goes while the bridge is still held; b.iphone keeps its own reference until
    // the test ends.
    system.reset();
    bridge.reset();
}

} // namespace
} // namespace mv::test
