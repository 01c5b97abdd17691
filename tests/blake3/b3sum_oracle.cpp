/*
 * Test support for BLAKE3: it makes inputs with repeatable content, in memory or on disk, and gets
 * reference digests for them by running b3sum. Problems are recorded as non-fatal gtest failures,
 * so a caller carries on with a missing or partial file or whatever digests came back.
 */
#include "b3sum_oracle.h"

#include "mv_test/b3sum_run.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

namespace mv::test {

// The period 251 is prime, so power-of-two blocks start at different phases: offset 1024 holds
// 1024 % 251 = 20, not 0, and swapped neighbouring blocks show up.
QByteArray patternBytes(qint64 length) {
    QByteArray bytes(length, Qt::Uninitialized);
    for (qint64 i = 0; i < length; ++i)
        bytes[i] = char(i % 251);
    return bytes;
}

void writePatternFile(const QString &path, qint64 length) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        ADD_FAILURE() << "cannot write " << path.toStdString();
        return;
    }
    // 251 * 4096 bytes: a whole number of pattern periods, so pieces join up.
    static const QByteArray piece = patternBytes(251 * 4096);
    // A length of 1028100 writes one full piece of 1028096 bytes, then 4; zero leaves an empty
    // file.
    for (qint64 done = 0; done < length;) {
        const qint64 n = std::min<qint64>(piece.size(), length - done);
        if (file.write(piece.constData(), n) != n) {
            ADD_FAILURE() << "short write to " << path.toStdString();
            return;
        }
        done += n;
    }
}

void writeRandomFile(const QString &path, qint64 length, std::uint32_t seed) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        ADD_FAILURE() << "cannot write " << path.toStdString();
        return;
    }
    std::mt19937_64 rng(seed);
    QByteArray piece(1 << 20, Qt::Uninitialized);
    for (qint64 done = 0; done < length;) {
        auto *words = reinterpret_cast<std::uint64_t *>(piece.data());
        // The generator runs on across pieces, so equal seeds give equal files and a longer file
        // extends a shorter one.
        for (qsizetype i = 0; i < piece.size() / 8; ++i)
            words[i] = rng();
        const qint64 n = std::min<qint64>(piece.size(), length - done);
        file.write(piece.constData(), n);
        done += n;
    }
}

QStringList b3sum(const QStringList &args, const QStringList &files, const QByteArray &input) {
    // "-l N" asks for N bytes of output, two hex digits each.
    qsizetype hexDigits = 64;
    // A trailing "-l" without a value keeps 64 digits; "-l 131" gives 262.
    if (const qsizetype at = args.indexOf(QStringLiteral("-l")); at >= 0 && at + 1 < args.size())
        hexDigits = 2 * args[at + 1].toLongLong();
    const B3sumRun run = runB3sum(files, input, args, hexDigits);
    if (!run.error.isEmpty())
        ADD_FAILURE() << run.error.toStdString();
    return run.digests;
}

std::string toHex(const std::uint8_t *bytes, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        s.push_back(digits[bytes[i] >> 4]);
        s.push_back(digits[bytes[i] & 15]);
    }
    return s;
}

std::uint64_t splitSeed() {
    // Initialised once per process, so later calls return the same seed and print nothing.
    static const std::uint64_t seed = [] {
        const QByteArray env = qgetenv("MV_BLAKE3_SEED");
        const std::uint64_t s = env.isEmpty() ? std::random_device{}() : env.toULongLong();
        std::printf("random split seed: %llu (set MV_BLAKE3_SEED to repeat)\n", static_cast<unsigned long long>(s));
        return s;
    }();
    return seed;
}

} // namespace mv::test
