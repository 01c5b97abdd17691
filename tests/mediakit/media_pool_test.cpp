#include "mediakit/media_pool.h"

#include <QSemaphore>
#include <QThread>
#include <gtest/gtest.h>

using namespace mv::mediakit;

TEST(MediaPool, HungNetworkJobsLeaveLocalWorkRunning) {
    EXPECT_EQ(MediaPool::shared().localThreads(), QThread::idealThreadCount());
    EXPECT_EQ(MediaPool::shared().networkThreads(), 2);

    MediaPool pool(1);
    QSemaphore share; // a network mount that does not answer
    QSemaphore started;
    for (int i = 0; i < 5; ++i)
        pool.start([&] {
            started.release();
            share.acquire();
        }, true);
    // Two of them hang; the others wait behind them, never on the local thread.
    ASSERT_TRUE(started.tryAcquire(2, 60000));
    QSemaphore local;
    for (int i = 0; i < 3; ++i)
        pool.start([&] { local.release(); }, false);
    EXPECT_TRUE(local.tryAcquire(3, 60000));
    EXPECT_FALSE(started.tryAcquire(1, 100));
    share.release(5);
    EXPECT_TRUE(pool.waitForDone(60000));
}
