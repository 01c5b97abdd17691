// App's BLAKE3 binding: digest text, the streaming hasher's life cycle and
// whole-file hashing through libmv_blake3.so.

#include "app/blake3_ffi/blake3.h"
#include "app/core/errors.h"
#include "blake3/blake3.h"
#include "mv_test/async.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include <sys/stat.h>

using mv::Blake3;
using mv::Blake3Digest;
using mv::Blake3Hasher;

namespace {

// The digest of zero bytes of input. As a literal it also pins the hex text itself, which
// reference() cannot do because it formats through Blake3Digest::hex().
const QString kEmpty = QStringLiteral("af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");

// Bytes count 0 to 250 and start again. 251 is prime, so the cycle never lines up with
// power-of-two blocks: byte 1024 is 1024 % 251 = 20, not 0, and a swapped or repeated block
// changes the digest.
QByteArray pattern(qint64 n) {
    QByteArray b(n, Qt::Uninitialized);
    for (qint64 i = 0; i < n; ++i)
        b[i] = char(i % 251);
    return b;
}

// The core library, itself checked against b3sum, as the reference.
QString reference(const QByteArray &data) {
    Blake3Digest::Bytes out;
    mv::blake3::hash(data.constData(), std::size_t(data.size()), out.data());
    return Blake3Digest(out).hex();
}

// The ASSERTs return from this helper only, so the calling test runs on after a failure here.
// QFile's destructor flushes and closes the file, so the data is readable once this returns.
void writeFile(const QString &path, const QByteArray &data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(data), data.size());
}

TEST(Blake3Digest, ParsesOnlyExactlySixtyFourHexDigits) {
    // 1025 bytes is one more than BLAKE3's 1024-byte chunk, so the digest comes from two chunks.
    const QString valid = reference(pattern(1025));
    EXPECT_EQ(Blake3Digest::parse(valid).hex(), valid);
    EXPECT_EQ(Blake3Digest::parse(valid).toString(), valid);
    // Upper case is read; the text form is always lower case.
    EXPECT_EQ(Blake3Digest::parse(valid.toUpper()).hex(), valid);
    EXPECT_EQ(Blake3Digest::parse(valid.toUpper()), Blake3Digest::parse(valid));
    EXPECT_FALSE(Blake3Digest::parse(valid) == Blake3Digest::parse(kEmpty));

    // The first three entries have the wrong length: 63, 65 and 0. The others keep 64 QChars with
    // one bad character, so a length check alone would let them through. A Unicode-aware digit
    // test would also accept the full-width zero.
    const QString bad[] = {
        valid.left(63),
        valid + QLatin1Char('0'),
        QString(),
        valid.left(63) + QLatin1Char('g'),
        QLatin1Char('x') + valid.mid(1),
        valid.left(31) + QLatin1Char(' ') + valid.mid(32),
        valid.left(40) + QChar(0x00e9) + valid.mid(41), // one character, not an ASCII digit
        valid.left(20) + QChar(0xff10) + valid.mid(21), // a full-width digit zero
        valid.left(10) + QChar(u'\0') + valid.mid(11),
    };
    for (const QString &text : bad) {
        SCOPED_TRACE(text.toStdString());
        // Caught by hand instead of with EXPECT_THROW so that the message and source can be read;
        // ADD_FAILURE lets the remaining cases run.
        try {
            Blake3Digest::parse(text);
            ADD_FAILURE() << "parsed";
        } catch (const mv::FormatError &e) {
            EXPECT_EQ(e.message(), "A BLAKE3 digest is 64 hex characters");
            EXPECT_EQ(e.source(), text);
        }
    }
}

TEST(Blake3Hasher, FollowsItsLifeCycle) {
    const QByteArray big = pattern(1 << 20);
    const QByteArray small = pattern(10);
    {
        Blake3Hasher h; // nothing fed
        EXPECT_EQ(h.finish().hex(), kEmpty);
        EXPECT_EQ(h.byteCount(), 0);
    }
    {
        Blake3Hasher h; // finish twice, finish -> add -> finish, a 1 MiB add then a small one
        h.add(big);
        const Blake3Digest first = h.finish();
        // finish() must leave the running state as it was, or this second call and the later add
        // would give another digest.
        EXPECT_EQ(h.finish(), first);
        EXPECT_EQ(first.hex(), reference(big));
        // An empty view is accepted and changes neither the digest nor the count.
        h.add(QByteArrayView());
        h.add(small.constData(), small.size());
        // The digest covers everything added since construction, not just what followed the last
        // finish().
        EXPECT_EQ(h.finish().hex(), reference(big + small));
        EXPECT_EQ(h.byteCount(), big.size() + small.size());
    }
    {
        Blake3Hasher h; // use after close, double close
        h.add(small);
        h.close();
        EXPECT_TRUE(h.isClosed());
        h.close();
        // The lambdas are wrapped explicitly because each has its own type and a braced list needs
        // a single one.
        for (const std::function<void()> &use :
             {std::function<void()>([&] { h.add(small); }), std::function<void()>([&] { (void)h.finish(); })}) {
            try {
                use();
                ADD_FAILURE() << "a closed hasher was used";
            } catch (const mv::StateError &e) {
                EXPECT_EQ(e.message(), "Hasher is closed");
            }
        }
        // close() keeps the count, and the refused add does not raise it: still 10.
        EXPECT_EQ(h.byteCount(), small.size());
    }
    {
        Blake3Hasher a; // a move hands the state over and closes the source
        a.add(small);
        Blake3Hasher b(std::move(a));
        EXPECT_TRUE(a.isClosed());
        EXPECT_THROW(a.add(small), mv::StateError);
        b.add(small);
        EXPECT_EQ(b.finish().hex(), reference(small + small));
        // Unlike b, c already holds a state of its own, which the move assignment has to replace.
        // The count travels too: 10 + 10 = 20.
        Blake3Hasher c;
        c = std::move(b);
        EXPECT_EQ(c.finish().hex(), reference(small + small));
        EXPECT_EQ(c.byteCount(), 20);
    }
}

TEST(Blake3HashFile, AnswersTheDigestAndSize) {
    QTemporaryDir dir;
    // An empty file, a single byte, and three whole subtrees with a 5-byte tail, so the last piece
    // is a partial one.
    for (qint64 n : {qint64(0), qint64(1), qint64(3 * mv::blake3::kFileSubtreeLen + 5)}) {
        SCOPED_TRACE(n);
        const QByteArray data = pattern(n);
        const QString path = dir.filePath(QString("f%1").arg(n));
        writeFile(path, data);
        const mv::Blake3FileHash h = mv::test::runSync(Blake3::hashFile(path));
        EXPECT_EQ(h.digest.hex(), reference(data));
        EXPECT_EQ(h.size, n);
    }
}

TEST(Blake3HashFile, FailsWithTheFileSystemError) {
    QTemporaryDir dir;
    const QString fifo = dir.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    writeFile(dir.filePath("real"), "abc");
    struct Case {
        const char *what;
        QString path;
        int code;
        mv::FileSystemError::Kind kind;
    };
    const Case cases[] = {
        {"missing", dir.filePath("missing"), ENOENT, mv::FileSystemError::Kind::PathNotFound},
        {"folder", dir.path(), EISDIR, mv::FileSystemError::Kind::Other},
        {"fifo", fifo, EINVAL, mv::FileSystemError::Kind::Other},
        {"device", "/dev/null", EINVAL, mv::FileSystemError::Kind::Other},
        // Without the check this would hash "real".
        {"NUL inside", dir.filePath("real") + QChar(u'\0') + "x", EINVAL, mv::FileSystemError::Kind::Other},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A FIFO opened for reading waits for a writer that never comes: the ceiling
        // ends such a hang.
        try {
            mv::test::runSync(Blake3::hashFile(c.path), std::chrono::seconds(60));
            ADD_FAILURE() << "hashed";
        } catch (const mv::FileSystemError &e) {
            EXPECT_EQ(e.message(), "Could not read the file to check it");
            // The path comes back whole, including whatever follows an embedded NUL.
            EXPECT_EQ(e.path(), c.path);
            EXPECT_EQ(e.osCode(), c.code);
            EXPECT_EQ(e.osMessage(), QString::fromLocal8Bit(strerror(c.code)));
            EXPECT_EQ(e.kind(), c.kind);
        }
    }
}

TEST(Blake3Library, IsLookedForBesideAppThenInTheTreesPrivateFolder) {
    const QString folder = QStringLiteral(MV_PRIVATE_LIBDIR);
    const QStringList forApp = Blake3::libraryCandidates("/opt/mv/" + folder + "/libmurnavelle-app.so");
    ASSERT_FALSE(forApp.isEmpty());
    EXPECT_EQ(forApp.first(), "/opt/mv/" + folder + "/libmv_blake3.so");
    // From here on only membership is checked, not position. The folder is found one level above
    // bin here, and two levels above tests/bin in the next case.
    EXPECT_TRUE(Blake3::libraryCandidates("/opt/mv/bin/murnavelle").contains("/opt/mv/" + folder + "/libmv_blake3.so"));
    EXPECT_TRUE(Blake3::libraryCandidates("/b/tests/bin/some_test").contains("/b/" + folder + "/libmv_blake3.so"));
    for (const QString &c : forApp)
        EXPECT_TRUE(QDir::isAbsolutePath(c)) << c.toStdString();
}

} // namespace
