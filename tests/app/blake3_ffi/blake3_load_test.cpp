// Whole-file hashing under load: concurrent calls share one bounded native pool,
// and App's event loop keeps running while a large file is hashed.

#include "../../blake3/b3sum_oracle.h"

#include "app/blake3_ffi/blake3.h"
#include "blake3/blake3.h"
#include "mv_test/async.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Threads of this process named like the native hashing pool's.
int nativeHashingThreads() {
    int n = 0;
    const QStringList tasks = QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks) {
        QFile comm("/proc/self/task/" + task + "/comm");
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith(mv::blake3::kPoolThreadPrefix))
            ++n;
    }
    return n;
}

QCoro::Task<std::vector<mv::Blake3FileHash>> hashAll(QStringList paths) {
    // Tasks start at once, so every call is in flight before the first is awaited.
    std::vector<QCoro::Task<mv::Blake3FileHash>> tasks;
    for (const QString &path : paths)
        tasks.push_back(mv::Blake3::hashFile(path));
    std::vector<mv::Blake3FileHash> hashes;
    for (auto &task : tasks) {
        const mv::Blake3FileHash hash = co_await task;
        hashes.push_back(hash);
    }
    co_return hashes;
}

TEST(Blake3Load, EightConcurrentFilesShareOneBoundedPool) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const qint64 length = 64 << 20;
    QStringList paths;
    for (int i = 0; i < 8; ++i) {
        paths << dir.filePath(QString("file%1").arg(i));
        mv::test::writeRandomFile(paths.back(), length, std::uint32_t(i + 1));
    }
    const QStringList expected = mv::test::b3sum({}, paths);
    ASSERT_EQ(expected.size(), 8);

    int most = 0;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { most = std::max(most, nativeHashingThreads()); });
    sampler.start(1);
    const std::vector<mv::Blake3FileHash> hashes = mv::test::runSync(hashAll(paths), std::chrono::minutes(5));
    sampler.stop();
    most = std::max(most, nativeHashingThreads());

    ASSERT_EQ(hashes.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(hashes[std::size_t(i)].digest.hex(), expected[i]) << "file " << i;
        EXPECT_EQ(hashes[std::size_t(i)].size, length);
    }
    EXPECT_GT(most, 0) << "the native pool was never seen";
    EXPECT_LE(most, int(std::max(1u, std::thread::hardware_concurrency())));
}

} // namespace
