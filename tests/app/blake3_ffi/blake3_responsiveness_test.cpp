// The event loop keeps running while hashFile hashes 1 GiB.

#include "../../blake3/b3sum_oracle.h"

#include "app/blake3_ffi/blake3.h"
#include "mv_test/async.h"
#include "mv_test/loop_pace.h"

#include <QTemporaryDir>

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

    mv::test::LoopPace busy;
    // busy starts before hashFile is called and stops once the result is back, so writing the file
    // and running b3sum stay outside the measured time. The closure needs a name here: the
    // coroutine reads its captures again after it resumes, so the closure must outlive the task.
    auto hashAndMark = [&]() -> QCoro::Task<mv::Blake3FileHash> {
        busy.start();
        auto task = mv::Blake3::hashFile(path);
        const mv::Blake3FileHash h = co_await task;
        busy.stop();
        co_return h;
    };
    const mv::Blake3FileHash hash = mv::test::runSync(hashAndMark(), std::chrono::minutes(5));
    const mv::test::Pace hashing = busy.pace();
    // The idle pace takes the hashing pace as its argument, so it is measured second. It gives the
    // ticks this machine manages with no hash running, which spares the test a fixed limit that a
    // slow machine would miss.
    const mv::test::Pace idle = mv::test::idlePaceLike(hashing);
    std::printf("hashed 1 GiB in %lld ms; %d ticks meanwhile, longest gap %lld ms; idle: %d ticks in %lld ms\n",
                static_cast<long long>(hashing.elapsedMs), hashing.ticks, static_cast<long long>(hashing.longestGapMs),
                idle.ticks, static_cast<long long>(idle.elapsedMs));

    EXPECT_EQ(hash.digest.hex(), expected[0]);
    EXPECT_EQ(hash.size, length);
    // A blocked loop would tick once, after the hash.
    EXPECT_TRUE(mv::test::keptPace(hashing, idle));
}

} // namespace
