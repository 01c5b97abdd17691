// The core against b3sum: every mode, every length class, every SIMD path, one-shot,
// streaming and whole-file.

#include "b3sum_oracle.h"

#include "blake3/blake3.h"
#include "blake3/blake3_impl.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

namespace b3 = mv::blake3;
using mv::test::toHex;

namespace {

// 32 characters and a terminating null. The key is the 32 characters alone, which is why the
// length is given wherever a byte array is made from it.
const char kKey[] = "whats the Elvish word for friend";
const char kContext[] = "BLAKE3 2019-12-27 16:29:52 test vectors context";
// Two whole 64-byte output blocks and 3 bytes of a third, so extended output has to cross block
// edges and stop inside a block.
constexpr std::size_t kLongOut = 131;

// The order of this list is a contract: the fixture writes its files and stores b3sum's answers in
// the same order, and the tests look up both by index.
std::vector<qint64> standardLengths() {
    std::vector<qint64> lengths;
    for (qint64 n = 0; n <= 8; ++n)
        lengths.push_back(n);
    // Values on and just beside the edges of 64-byte blocks and 1024-byte chunks, such as 1023,
    // 1024 and 1025, and chunk counts that give trees of different shapes.
    for (qint64 n : {63, 64, 65, 127, 128, 129, 1023, 1024, 1025, 2048, 2049, 3072, 3073, 4096, 4097, 5120, 5121, 6144,
                     6145, 7168, 7169, 8192, 8193, 16384, 31744, 102400})
        lengths.push_back(n);
    // Around whole multiples of the file hash's parallel subtree.
    for (qint64 k : {1, 2, 3, 7, 8})
        for (qint64 d : {-1, 0, 1})
            lengths.push_back(k * qint64(b3::kFileSubtreeLen) + d);
    return lengths;
}

const std::vector<b3::SimdPath> kAllPaths = {b3::SimdPath::Portable, b3::SimdPath::Sse41, b3::SimdPath::Avx2,
                                             b3::SimdPath::Avx512};

// Restores the best path however a test ends.
struct PathGuard {
    // The forced path is global state, so without this a test that stops at a failed ASSERT would
    // leave its path to the tests after it.
    ~PathGuard() { b3::forceSimdPath(b3::bestSimdPath()); }
};

// The hasher is taken by value: the update changes a copy, so one keyed or derived hasher can
// serve many calls from its fresh state.
std::vector<std::uint8_t> digestOf(b3::Hasher hasher, const QByteArray &data, std::size_t outLen) {
    hasher.update(data.constData(), std::size_t(data.size()));
    std::vector<std::uint8_t> out(outLen);
    hasher.finalize(out.data(), outLen);
    return out;
}

// Feeds `data` in random pieces, finalizing now and then in between (finalize must
// leave the state usable).
std::vector<std::uint8_t> streamedDigest(b3::Hasher hasher, const QByteArray &data, std::size_t outLen,
                                         std::mt19937_64 &rng) {
    std::size_t done = 0;
    const auto size = std::size_t(data.size());
    while (done < size) {
        std::size_t piece;
        switch (rng() % 5) {
        case 0:
            piece = rng() % 3; // includes empty updates
            break;
        case 1:
            piece = rng() % 130;
            break;
        case 2:
            // 1023 to 4097 bytes: one to four chunks, give or take a byte. The smallest case is
            // 1024 + 0 - 1, so the unsigned sum can't wrap.
            piece = 1024 * (1 + rng() % 4) + (rng() % 3) - 1;
            break;
        case 3:
            // Whole power-of-two subtrees, as a reader of aligned blocks feeds them:
            // the input often ends exactly on a subtree's edge.
            piece = std::size_t(1024) << (rng() % 10);
            break;
        default:
            // The + 1 makes `size` itself possible, so the whole input can arrive in one update.
            piece = rng() % (size + 1);
            break;
        }
        // Keeps the update inside `data` and makes `done` end exactly at `size`, which is what
        // stops the loop.
        piece = std::min(piece, size - done);
        hasher.update(data.constData() + done, piece);
        done += piece;
        // On average one round in eight. The scratch output, 0 to 130 bytes long, is not compared;
        // damage done by finalize would show up in the last digest.
        if (rng() % 8 == 0) {
            std::uint8_t scratch[kLongOut];
            hasher.finalize(scratch, rng() % kLongOut);
        }
    }
    std::vector<std::uint8_t> out(outLen);
    hasher.finalize(out.data(), outLen);
    return out;
}

// b3sum runs once per mode for the whole suite, over files written before the first test. The
// tests read the shared lists and leave them unchanged.
class Blake3Vectors : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new QTemporaryDir;
        // A failed ASSERT returns from this function and leaves the answer lists empty, so the
        // tests compare list sizes with the lengths before they index.
        ASSERT_TRUE(s_dir->isValid());
        for (qint64 len : standardLengths()) {
            const QString path = s_dir->filePath(QString("in-%1").arg(len));
            mv::test::writePatternFile(path, len);
            s_files << path;
        }
        // Exactly 32 raw bytes, without the terminating null, since these go to b3sum's standard
        // input as the key.
        const QByteArray key(kKey, 32);
        s_plain = mv::test::b3sum({}, s_files);
        s_long = mv::test::b3sum({"-l", QString::number(kLongOut)}, s_files);
        s_keyed = mv::test::b3sum({"--keyed", "-l", QString::number(kLongOut)}, s_files, key);
        s_derived = mv::test::b3sum({"--derive-key", kContext, "-l", QString::number(kLongOut)}, s_files);
    }
    static void TearDownTestSuite() {
        // Deleting the QTemporaryDir removes the folder with all the input files.
        delete s_dir;
        s_dir = nullptr;
    }

    static inline QTemporaryDir *s_dir = nullptr;
    static inline QStringList s_files, s_plain, s_long, s_keyed, s_derived;
};

// Compares with digests written out here. In the other tests one pattern feeds both sides, so a
// mistake in the generator could go unnoticed. 1025 bytes is the shortest input that needs two
// chunks.
TEST(Blake3Oracle, PinnedAnswersCheckTheGenerator) {
    QTemporaryDir dir;
    mv::test::writePatternFile(dir.filePath("empty"), 0);
    mv::test::writePatternFile(dir.filePath("1025"), 1025);
    const QStringList got = mv::test::b3sum({}, {dir.filePath("empty"), dir.filePath("1025")});
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(got[0], "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
    EXPECT_EQ(got[1], "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444");
}

TEST_F(Blake3Vectors, EveryModeAndPathMatchesB3sum) {
    const auto lengths = standardLengths();
    ASSERT_EQ(s_plain.size(), qsizetype(lengths.size()));
    ASSERT_EQ(s_keyed.size(), qsizetype(lengths.size()));
    ASSERT_EQ(s_derived.size(), qsizetype(lengths.size()));
    PathGuard guard;
    for (b3::SimdPath path : kAllPaths)
        if (!b3::simdPathSupported(path))
            std::printf("[  SKIPPED ] SIMD path %s: this CPU lacks it\n", b3::simdPathName(path));
    // Made once, before a path is forced. The digests below work on copies, so the same starting
    // state is hashed on each path.
    const auto keyed = b3::Hasher::keyed(reinterpret_cast<const std::uint8_t *>(kKey));
    const auto derived = b3::Hasher::deriveKey(kContext);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const QByteArray data = mv::test::patternBytes(lengths[i]);
        for (b3::SimdPath path : kAllPaths) {
            // Unsupported paths were already reported above, so they are passed over quietly for
            // each length.
            if (!b3::forceSimdPath(path))
                continue;
            SCOPED_TRACE(testing::Message() << "length " << lengths[i] << ", path " << b3::simdPathName(path));
            EXPECT_EQ(toHex(digestOf(b3::Hasher(), data, b3::kOutLen)), s_plain[i].toStdString());
            EXPECT_EQ(toHex(digestOf(b3::Hasher(), data, kLongOut)), s_long[i].toStdString());
            EXPECT_EQ(toHex(digestOf(keyed, data, kLongOut)), s_keyed[i].toStdString());
            EXPECT_EQ(toHex(digestOf(derived, data, kLongOut)), s_derived[i].toStdString());
        }
    }
}

TEST_F(Blake3Vectors, StreamingWithRandomSplitsMatchesB3sum) {
    std::mt19937_64 rng(mv::test::splitSeed());
    const auto lengths = standardLengths();
    ASSERT_EQ(s_long.size(), qsizetype(lengths.size()));
    const auto keyed = b3::Hasher::keyed(reinterpret_cast<const std::uint8_t *>(kKey));
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "length " << lengths[i]);
        const QByteArray data = mv::test::patternBytes(lengths[i]);
        // The calls share one generator and draw from it in turn, so a seed repeats the same
        // splits only when the whole test runs with the calls in this order.
        EXPECT_EQ(toHex(streamedDigest(b3::Hasher(), data, b3::kOutLen, rng)), s_plain[i].toStdString());
        EXPECT_EQ(toHex(streamedDigest(b3::Hasher(), data, kLongOut, rng)), s_long[i].toStdString());
        EXPECT_EQ(toHex(streamedDigest(keyed, data, kLongOut, rng)), s_keyed[i].toStdString());
    }
}

TEST_F(Blake3Vectors, WholeFileBothOptionsMatchB3sum) {
    const auto lengths = standardLengths();
    ASSERT_EQ(s_plain.size(), qsizetype(lengths.size()));
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        for (int option : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "length " << lengths[i] << ", option " << option);
            std::uint8_t out[b3::kOutLen];
            std::int64_t size = -1;
            // The file at index i was written with lengths[i] bytes, so one index finds the path,
            // the digest and the expected size.
            ASSERT_EQ(b3::hashFile(QFile::encodeName(s_files[qsizetype(i)]).constData(), out, &size, option), 0);
            EXPECT_EQ(toHex(out, sizeof out), s_plain[i].toStdString());
            EXPECT_EQ(size, lengths[i]);
        }
    }
}

// Chunk counters above 2^32 need 4 TiB of input, so the lanes' high counter words
// are checked here against the portable path directly, across the carry.
TEST(Blake3Simd, BatchesAgreeWithPortableAcrossTheCounterCarry) {
    PathGuard guard;
    std::mt19937_64 rng(mv::test::splitSeed());
    // Large enough for the reads below: the last input starts at 35 * 1024 = 35840 and takes at
    // most 16 blocks of 64 bytes, so it ends by 36864 of 40967 bytes.
    const QByteArray data = mv::test::patternBytes(40 * 1024 + 7);
    const std::uint32_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<const std::uint8_t *> inputs;
    // Starts are 1024 bytes apart plus 0 to 6, so most are unaligned and the SIMD loads can't
    // count on alignment. 36 inputs also exceed twice the 16 lanes of AVX-512, leaving remainders.
    for (int i = 0; i < 36; ++i)
        inputs.push_back(reinterpret_cast<const std::uint8_t *>(data.constData()) + i * 1024 + (i % 7));
    for (int round = 0; round < 40; ++round) {
        const std::size_t count = 1 + rng() % inputs.size();
        const std::size_t blocks = 1 + rng() % 16;
        // Starts 0 to 19 below the last 32-bit value. With a draw of 5 it is 4294967290, and
        // counting up by one per input, the input at index 6 gets 2^32: low word 0, high word 1.
        const std::uint64_t counter = (std::uint64_t(1) << 32) - 1 - rng() % 20;
        const bool increment = rng() % 2;
        const auto flags = std::uint8_t(rng() % 128);
        SCOPED_TRACE(testing::Message() << count << " inputs of " << blocks << " blocks from counter " << counter);
        std::vector<std::uint8_t> expected(count * 32), got(count * 32);
        // Forced anew in each round, because the loop below leaves the last supported SIMD path in
        // effect and the reference must come from the portable code.
        b3::forceSimdPath(b3::SimdPath::Portable);
        b3::detail::hashMany(inputs.data(), count, blocks, key, counter, increment, flags, 1, 2, expected.data());
        for (b3::SimdPath path : {b3::SimdPath::Sse41, b3::SimdPath::Avx2, b3::SimdPath::Avx512}) {
            if (!b3::forceSimdPath(path))
                continue;
            b3::detail::hashMany(inputs.data(), count, blocks, key, counter, increment, flags, 1, 2, got.data());
            EXPECT_EQ(toHex(got), toHex(expected)) << b3::simdPathName(path);
        }
    }
}

} // namespace
