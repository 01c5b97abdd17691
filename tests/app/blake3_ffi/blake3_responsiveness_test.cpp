// The event loop keeps running while hashFile hashes 1 GiB.

#include "../../blake3/b3sum_oracle.h"

#include "app/blake3_ffi/blake3.h"
#include "mv_test/async.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

TEST(Blake3Responsiveness, TimerKeepsFiringWhileAGibibyteIsHashed) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const qint64 length = qint64(1) << 30;
    const QString path = dir.filePath("big");
    mv::test::writePatternFile(path, length);
    const QStringList expected = mv::test::b3sum({}, {path}); // also brings it into the page cache
    ASSERT_EQ(expected.size(), 1);

    bool hashing = false;
    int ticksWhileHashing = 0;
    qint64 lastTick = 0, longestGap = 0;
    QElapsedTimer clock;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (!hashing)
            return;
        ++ticksWhileHashing;
        longestGap = std::max(longestGap, clock.elapsed() - lastTick);
        lastTick = clock.elapsed();
    });
    timer.start(10);
    auto hashAndMark = [&]() -> QCoro::Task<mv::Blake3FileHash> {
        clock.start();
        hashing = true;
        auto task = mv::Blake3::hashFile(path);
        const mv::Blake3FileHash h = co_await task;
        hashing = false;
        longestGap = std::max(longestGap, clock.elapsed() - lastTick);
        co_return h;
    };
    const mv::Blake3FileHash hash = mv::test::runSync(hashAndMark(), std::chrono::minutes(5));
    const qint64 took = clock.elapsed();
    timer.stop();
    std::printf("hashed 1 GiB in %lld ms; %d ticks meanwhile, longest gap %lld ms\n", static_cast<long long>(took),
                ticksWhileHashing, static_cast<long long>(longestGap));

    EXPECT_EQ(hash.digest.hex(), expected[0]);
    EXPECT_EQ(hash.size, length);
    // A blocked loop would fire at most once, after the hash; generous bounds for busy machines.
    EXPECT_GE(ticksWhileHashing, std::min<qint64>(3, took / 30));
    EXPECT_LT(longestGap, 500);
}

} // namespace
