// 1 GiB + 1 byte against b3sum: one-shot on every SIMD path, streaming in random
// pieces and whole-file with both options.

#include "b3sum_oracle.h"

#include "blake3/blake3.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <random>

namespace b3 = mv::blake3;
using mv::test::toHex;

namespace {

TEST(Blake3Large, OneGibibytePlusOneMatchesB3sum) {
    // 1073741825 bytes: 1048576 full chunks of 1024 bytes, then a last chunk holding a single
    // byte.
    const qint64 length = (qint64(1) << 30) + 1;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("big");
    mv::test::writePatternFile(path, length);
    const QStringList expected = mv::test::b3sum({}, {path});
    ASSERT_EQ(expected.size(), 1);
    const std::string want = expected[0].toStdString();

    for (int option : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "option " << option);
        std::uint8_t out[b3::kOutLen];
        // No file has length -1, so the size check below also shows that hashFile stored a value.
        std::int64_t size = -1;
        ASSERT_EQ(b3::hashFile(QFile::encodeName(path).constData(), out, &size, option), 0);
        EXPECT_EQ(toHex(out, sizeof out), want);
        EXPECT_EQ(size, length);
    }

    const QByteArray data = mv::test::patternBytes(length);
    for (b3::SimdPath path : {b3::SimdPath::Portable, b3::SimdPath::Sse41, b3::SimdPath::Avx2, b3::SimdPath::Avx512}) {
        // A false result means the path can't run on this CPU; it is reported and passed over, so
        // the test still succeeds on older machines.
        if (!b3::forceSimdPath(path)) {
            std::printf("[  SKIPPED ] SIMD path %s: this CPU lacks it\n", b3::simdPathName(path));
            continue;
        }
        SCOPED_TRACE(b3::simdPathName(path));
        std::uint8_t out[b3::kOutLen];
        b3::hash(data.constData(), std::size_t(data.size()), out);
        EXPECT_EQ(toHex(out, sizeof out), want);
    }
    // The forced path stays in effect after the loop, so the best one is put back before the
    // streaming part hashes with it.
    b3::forceSimdPath(b3::bestSimdPath());

    std::mt19937_64 rng(mv::test::splitSeed());
    b3::Hasher hasher;
    for (qint64 done = 0; done < length;) {
        // Pieces run from 0 to 3 MiB - 1 bytes, clipped to what is left. An empty piece leaves
        // `done` where it was and the loop simply draws again.
        const qint64 piece = std::min<qint64>(length - done, qint64(rng() % (3 << 20)));
        hasher.update(data.constData() + done, std::size_t(piece));
        done += piece;
    }
    std::uint8_t out[b3::kOutLen];
    hasher.finalize(out);
    EXPECT_EQ(toHex(out, sizeof out), want);
}

} // namespace
