// Whole-file hashing: what is not a readable regular file, and files that shrink
// while they are read.

#include "b3sum_oracle.h"

#include "blake3/blake3.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace b3 = mv::blake3;
using mv::test::toHex;

namespace {

// Gives back hashFile's result code unchanged. Callers that need nothing but the code leave `out`
// and `size` null, and the local scratch buffers stand in, so hashFile gets real output pointers
// through this helper.
int hashPath(const QString &path, int option, std::uint8_t *out = nullptr, std::int64_t *size = nullptr) {
    std::uint8_t scratch[b3::kOutLen];
    std::int64_t scratchSize = 0;
    return b3::hashFile(QFile::encodeName(path).constData(), out ? out : scratch, size ? size : &scratchSize, option);
}

TEST(Blake3File, WhatIsNotAReadableRegularFileFailsAtOnce) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString fifo = dir.filePath("fifo");
    // A blocking open of a FIFO for reading waits until a writer appears. No writer ever comes
    // here, so hashing has to refuse the path without getting stuck in the open.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString locked = dir.filePath("locked");
    mv::test::writePatternFile(locked, 10);
    ::chmod(QFile::encodeName(locked).constData(), 0);
    mv::test::writePatternFile(dir.filePath("file"), 10);

    struct Case {
        const char *what;
        QString path;
        int option;
        int expected;
    };
    // A result code is the errno value itself, compared directly. The FIFO is tried with both
    // options, so neither way of reading may wait on it.
    const Case cases[] = {
        {"missing", dir.filePath("missing"), 1, ENOENT},
        {"missing parent", dir.filePath("missing/file"), 1, ENOENT},
        {"below a file", dir.filePath("file/below"), 1, ENOTDIR},
        {"folder", dir.path(), 1, EISDIR},
        {"fifo without a writer", fifo, 1, EINVAL},
        {"fifo, one thread", fifo, 0, EINVAL},
        {"character device", "/dev/zero", 1, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(hashPath(c.path, c.option), c.expected);
        // Reading a FIFO or a device would not end: a ceiling on such a hang, not a speed.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    }
    // Permissions do not stop root.
    if (::geteuid() != 0) {
        EXPECT_EQ(hashPath(locked, 1), EACCES);
    }
    std::uint8_t out[b3::kOutLen];
    // The size pointer is null here as well, so the null path has to be turned down with EINVAL
    // before anything is written through `size`.
    EXPECT_EQ(b3::hashFile(nullptr, out, nullptr, 1), EINVAL);
}

TEST(Blake3File, ShrinkingFileGivesAnErrorOrTheDigestOfWhatRemained) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Sixteen whole subtrees plus 1000 bytes, so the file spans many units of parallel work and
    // ends in a partial one.
    const qint64 fullLen = 16 * qint64(b3::kFileSubtreeLen) + 1000;
    const QByteArray full = mv::test::patternBytes(fullLen);
    std::uint8_t fullDigest[b3::kOutLen];
    b3::hash(full.constData(), std::size_t(full.size()), fullDigest);
    const QString path = dir.filePath("shrinking");
    std::mt19937_64 rng(mv::test::splitSeed());
    int errors = 0, partial = 0, whole = 0;
    for (int run = 0; run < 40; ++run) {
        mv::test::writePatternFile(path, fullLen);
        // Lies in 0 to fullLen - 1, so the cut removes at least one byte and a reported size of
        // fullLen can't be mistaken for the shortened file.
        const qint64 newLen = qint64(rng() % std::uint64_t(fullLen));
        // 0 to 799 microseconds, which lets the cut land before, during or after the read from run
        // to run.
        const auto delay = std::chrono::microseconds(rng() % 800);
        std::thread truncator([&] {
            std::this_thread::sleep_for(delay);
            ASSERT_EQ(::truncate(QFile::encodeName(path).constData(), newLen), 0);
        });
        std::uint8_t out[b3::kOutLen];
        std::int64_t size = -1;
        const int rc = hashPath(path, 1, out, &size);
        // Join before the checks: a failing ASSERT below leaves the test, and destroying a thread
        // that is still joinable ends the process. The next run also rewrites the same path.
        truncator.join();
        SCOPED_TRACE(testing::Message() << "run " << run << ", truncated to " << newLen << ", rc " << rc);
        if (rc != 0) {
            EXPECT_EQ(rc, EIO);
            ++errors;
        } else if (size == fullLen) {
            EXPECT_EQ(toHex(out, sizeof out), toHex(fullDigest, sizeof fullDigest));
            ++whole;
        } else {
            ASSERT_EQ(size, newLen);
            std::uint8_t expected[b3::kOutLen];
            // Byte i of the pattern depends on i alone, so the first newLen bytes of `full` are
            // exactly what the cut file holds.
            b3::hash(full.constData(), std::size_t(newLen), expected);
            EXPECT_EQ(toHex(out, sizeof out), toHex(expected, sizeof expected));
            ++partial;
        }
    }
    // The counts are printed and not checked, because timing decides which outcome a run gets.
    std::printf("shrinking runs: %d errors, %d digests of what remained, %d whole digests\n", errors, partial, whole);
}

} // namespace
