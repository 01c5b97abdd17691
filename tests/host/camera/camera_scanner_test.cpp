/*
 * Checks when CameraScanner scans and what it hands on, with a scripted detector in place of real
 * hardware and a clock that moves only when told. The detector is called on the scanner's thread,
 * so its state sits behind a mutex; results land in `delivered` while a test processes events.
 * With no udev control path present, scans come from start(), the polling interval and rescan().
 */
#include "host/camera/camera_scanner.h"

#include "mv_test/async.h"
#include "mv_test/fake_clock.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace mv::host::camera;
using namespace std::chrono_literals;

namespace {

// Answers the scripted scans in turn (the last one again when they run out); a scan
// can be held until released, to catch requests that arrive meanwhile.
class ScriptedDetector : public CameraDetector {
public:
    // The call is counted and announced before the wait, so a test can tell that a scan is under
    // way while it is still held. The wait gives the mutex up, which lets the test change `hold`
    // meanwhile.
    std::optional<std::vector<DetectedCamera>> detect() override {
        std::unique_lock lock(mutex);
        ++calls;
        changed.notify_all();
        changed.wait(lock, [&] { return !hold; });
        if (scans.empty())
            return std::vector<DetectedCamera>{};
        auto next = scans.front();
        // The last entry stays, so later scans repeat it.
        if (scans.size() > 1)
            scans.erase(scans.begin());
        return next;
    }

    std::mutex mutex;
    // Signals both ways: the detector tells of a new call, the test of a released hold.
    std::condition_variable changed;
    std::vector<std::optional<std::vector<DetectedCamera>>> scans;
    int calls = 0;
    bool hold = false;
};

DetectedCamera scanned(const char *port) {
    DetectedCamera c;
    c.port = QString::fromLatin1(port);
    c.model = QStringLiteral("PTP Camera");
    return c;
}

struct ScannerRig {
    mv::test::FakeClock clock;
    // The scanner takes ownership in the constructor below; this pointer is for scripting and
    // inspecting, and is valid only while the scanner lives.
    ScriptedDetector *detector = new ScriptedDetector;
    std::vector<std::vector<DetectedCamera>> delivered;
    QTemporaryDir noUdev;
    // Declared last, so it is destroyed first, while the clock and the list its callback fills
    // still exist.
    std::unique_ptr<CameraScanner> scanner;

    ScannerRig() {
        CameraScanner::Options options;
        options.udevControl = noUdev.filePath("control"); // no udev daemon here
        scanner = std::make_unique<CameraScanner>(std::unique_ptr<CameraDetector>(detector), clock, options,
                                                  [this](const auto &scan) { delivered.push_back(scan); });
    }
    bool waitFor(std::size_t n) {
        return mv::test::processEventsUntil([&] { return delivered.size() >= n; });
    }
};

TEST(CameraScanner, WithoutUdevItPollsEveryThreeSecondsOnTheClock) {
    ScannerRig rig;
    rig.detector->scans = {std::vector{scanned("usb:001,002")}, std::nullopt, std::vector<DetectedCamera>{}};
    rig.scanner->start();
    EXPECT_FALSE(rig.scanner->watchingUdev());
    ASSERT_TRUE(rig.waitFor(1));
    EXPECT_EQ(rig.delivered[0], std::vector{scanned("usb:001,002")});

    // One millisecond short of the interval: 2999 ms starts nothing, and the 1 ms after it makes
    // 3000.
    rig.clock.advance(2999ms);
    mv::test::drainEvents();
    EXPECT_EQ(rig.detector->calls, 1);

    // A scan that could not ask the platform hands nothing on.
    rig.clock.advance(1ms);
    ASSERT_TRUE(mv::test::processEventsUntil([&] {
        std::lock_guard lock(rig.detector->mutex);
        return rig.detector->calls == 2;
    }));
    mv::test::drainEvents();
    EXPECT_EQ(rig.delivered.size(), 1u);

    // The failed scan did not stop the polling. This one found no cameras, which is a result and
    // is delivered, unlike nullopt.
    rig.clock.advance(3000ms);
    ASSERT_TRUE(rig.waitFor(2));
    mv::test::drainEvents();
    EXPECT_EQ(rig.delivered.size(), 2u);
    EXPECT_TRUE(rig.delivered[1].empty());
}

TEST(CameraScanner, RequestsDuringAScanRunOnceAfterIt) {
    ScannerRig rig;
    rig.detector->scans = {std::vector{scanned("usb:001,002")}, std::vector{scanned("usb:001,003")}};
    // Set before start(), so that the first scan is sure to block and the requests below arrive
    // during it.
    rig.detector->hold = true;
    rig.scanner->start();
    {
        std::unique_lock lock(rig.detector->mutex);
        rig.detector->changed.wait(lock, [&] { return rig.detector->calls == 1; });
    }
    // The clock stands still here, so the second scan can only come from these requests: five of
    // them make one scan, two in total.
    for (int i = 0; i < 5; ++i)
        rig.scanner->rescan();
    {
        std::lock_guard lock(rig.detector->mutex);
        rig.detector->hold = false;
    }
    rig.detector->changed.notify_all();
    ASSERT_TRUE(rig.waitFor(2));
    mv::test::drainEvents();
    EXPECT_EQ(rig.delivered.size(), 2u);
    EXPECT_EQ(rig.delivered[1], std::vector{scanned("usb:001,003")});
    std::lock_guard lock(rig.detector->mutex);
    EXPECT_EQ(rig.detector->calls, 2);
}

} // namespace
