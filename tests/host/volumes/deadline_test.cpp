#include "host/volumes/deadline.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <semaphore>

using namespace mv::host::volumes;
using namespace std::chrono_literals;

TEST(Deadline, AShareThatStopsAnsweringCostsTheLimitOnce) {
    // Limits far beyond what any call here takes when it is not held, so that on a
    // busy machine only a call that waits for its limit can miss the bounds below.
    EXPECT_EQ(Deadline::run<int>("/mnt/quick", 30s, [] { return 7; }), 7);

    // A stat on a dead share: blocks until the share comes back.
    auto share = std::make_shared<std::binary_semaphore>(0);
    std::atomic<int> started{0};
    auto hang = [share, &started] {
        ++started;
        share->acquire();
        share->release();
        return 1;
    };
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(Deadline::run<int>("/mnt/dead", 200ms, hang), std::nullopt);
    EXPECT_GE(timer.elapsed(), 200);
    EXPECT_TRUE(Deadline::stuck("/mnt/dead"));
    // While it is stuck, more calls there answer at once and start nothing; other
    // mounts are not held up.
    timer.restart();
    EXPECT_EQ(Deadline::run<int>("/mnt/dead", 30s, hang), std::nullopt);
    EXPECT_LT(timer.elapsed(), 10000);
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(Deadline::run<int>("/mnt/quick", 30s, [] { return 8; }), 8);

    // The share answers again: the stuck call ends and the mount is usable.
    share->release();
    QElapsedTimer wait;
    wait.start();
    while (Deadline::stuck("/mnt/dead") && wait.elapsed() < 30000)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(Deadline::stuck("/mnt/dead"));
    EXPECT_EQ(Deadline::run<int>("/mnt/dead", 30s, [] { return 9; }), 9);
}
