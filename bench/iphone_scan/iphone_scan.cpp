// The first media scan of a large phone against the phone's own floor.
//
// A fake phone of 20,000 files in 100 folders answers each information request after
// 2 ms. Ours: the first "iphone.media" through the bridge (listings, up to 8 sizing
// connections, the stat cache written). Reference, in the same run: 8 plain threads
// each sending 2,500 information requests straight to the fake, the least time any
// client could take. Also shown: the rescan that the stat cache answers.

#include "fake_mobile_device_api.h"

#include "clock/clock.h"
#include "engine/messenger.h"
#include "engine/method_channel.h"
#include "host/iphone/media_requests.h"
#include "host/iphone/mobile_device_bridge.h"
#include "host/system_bridge.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>

#include <cstdio>
#include <thread>
#include <vector>

using namespace mv;
using namespace mv::host::iphone;

namespace {

// Times the same set of files twice: through the whole path from method channel to bridge to fake
// phone, then by threads calling the fake directly. main builds the phone and the wiring, call
// turns each asynchronous request into a blocking one, and floorSeconds gives the divisor. With
// 2,500 requests of 2 ms per thread the floor is at least 5 s, which allows the scan about 6.25 s.
constexpr int kFolders = 100;
constexpr int kPerFolder = 200;
// Has to divide the file count evenly, since floorSeconds gives each thread a whole share and
// would leave out a remainder.
constexpr int kThreads = 8;
constexpr auto kLatency = std::chrono::milliseconds(2);
constexpr double kBar = 1.25;

// Folder 0, file 7 gives /DCIM/100APPLE/IMG_0007.HEIC. The warm-up call in main names 100APPLE, so
// folder numbering must keep starting at 100.
std::string filePath(int folder, int file) {
    char path[64];
    std::snprintf(path, sizeof path, "/DCIM/%03dAPPLE/IMG_%04d.HEIC", 100 + folder, file);
    return path;
}

MethodReply call(MethodChannel &channel, const QString &method, Value args) {
    std::optional<MethodReply> reply;
    // The coroutine writes to reply through the closure, so both must outlive it; the loop below
    // ensures that by not leaving before the reply is there. It has no time limit.
    auto run = [&](QCoro::Task<MethodReply> task) -> QCoro::Task<> { reply = co_await std::move(task); };
    QCoro::Task<> running = run(channel.invokeMethod(method, std::move(args)));
    while (!reply)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return *reply;
}

double floorSeconds(test::FakeMobileDeviceApi &api) {
    QElapsedTimer timer;
    timer.start();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads run. Thread 3 takes
        // files 7,500 to 9,999, beginning at folder 37, file 100.
        threads.emplace_back([&api, t] {
            const int each = kFolders * kPerFolder / kThreads;
            for (int i = t * each; i < (t + 1) * each; ++i) {
                InfoRef info = 0;
                if (api.fileInfoOpen(0, filePath(i / kPerFolder, i % kPerFolder), &info) != 0)
                    continue;
                // Reads every pair, as a client has to; a successful read without a key marks the
                // end.
                for (;;) {
                    std::optional<std::string> key, value;
                    if (api.keyValueRead(info, &key, &value) != 0 || !key)
                        break;
                }
                api.keyValueClose(info);
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    return timer.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    auto api = std::make_shared<test::FakeMobileDeviceApi>();
    api->addPhone("BENCH-PHONE");
    for (int f = 0; f < kFolders; ++f)
        for (int i = 0; i < kPerFolder; ++i)
            api->addFile(filePath(f, i), std::string(16, 'x'), {{"st_birthtime", "1700000000000000000"}});

    // The folder is new for each process, so the first scan finds no stat cache from an earlier
    // run.
    auto media = std::make_shared<MediaRequests>(
        Clock::system(), MediaRequests::Options{home.path() + QStringLiteral("/iphone-files"), nullptr});
    auto bridge = std::make_shared<MobileDeviceBridge>(api, media, Clock::system());
    Engine engine;
    host::SystemBridges bridges;
    bridges.iphone = bridge;
    auto system = host::MacSystemBridge::registerBridge(engine.hostMessenger(), bridges);
    MethodChannel channel(QStringLiteral("murnavelle/macos"), engine.appMessenger());
    api->attach("BENCH-PHONE", kInterfaceWifi);
    // The session and the control connection open before the clock starts.
    call(channel, QStringLiteral("iphone.children"), ValueMap{{"udid", "BENCH-PHONE"}, {"path", "100APPLE"}});
    // Set only now, so the warm-up call stays quick. It remains in force for floorSeconds, so both
    // sides pay the same delay.
    api->setLatency(kLatency);

    QElapsedTimer timer;
    timer.start();
    const MethodReply first = call(channel, QStringLiteral("iphone.media"), ValueMap{{"udid", "BENCH-PHONE"}});
    const double ours = timer.nsecsElapsed() / 1e9;
    // Requires all 20,000 entries, since a scan that skipped files would look faster than it is.
    if (!first.isSuccess() || !first.value.list() || first.value.list()->size() != kFolders * kPerFolder) {
        std::fprintf(stderr, "iphone_scan: the scan failed: %s\n", qPrintable(first.message));
        return 2;
    }
    // This time is only printed and has no part in the exit status.
    timer.restart();
    call(channel, QStringLiteral("iphone.media"), ValueMap{{"udid", "BENCH-PHONE"}});
    const double rescan = timer.nsecsElapsed() / 1e9;

    // Runs after both scans, so its threads do not compete with them for the fake or the CPU.
    const double reference = floorSeconds(*api);
    const double ratio = ours / reference;
    std::printf("iphone_scan: %d files in %d folders, %lld ms per request\n", kFolders * kPerFolder, kFolders,
                static_cast<long long>(kLatency.count()));
    std::printf("  ours (first iphone.media):      %.3f s\n", ours);
    std::printf("  reference (8 threads, floor):   %.3f s\n", reference);
    std::printf("  ours / reference:               %.3f (bar <= %.2f)\n", ratio, kBar);
    std::printf("  cached rescan (no request):     %.3f s\n", rescan);
    system.reset();
    return ratio <= kBar ? 0 : 1;
}
