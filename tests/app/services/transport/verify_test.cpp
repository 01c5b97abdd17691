/*
 * Holds the copy checks to digests that the b3sum helper computes for the same files, and to plain
 * sizes where no hash is asked for. The expected digest and size go in through inputFor,
 * coroutines are run to their end with runSync, and the answer is compared as a VerifyResult of
 * outcome, method and detail. A mismatch has to come back as a result that is not ok, while a file
 * that cannot be read or a broken download or stream has to throw. The tests share no state.
 */
#include "app/core/errors.h"
#include "app/services/transport/verify.h"
#include "clock/clock.h"

#include "mv_test/async.h"
#include "mv_test/b3sum.h"
#include "test_files.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace mv;

namespace {

VerifyInput inputFor(const QString &hex, qint64 size, bool sizeOnly = false) {
    VerifyInput input{Blake3Digest::parse(hex), size, std::nullopt, sizeOnly};
    return input;
}

// BLAKE3 of no bytes, as the empty stream in VerifyStream confirms. In the size tests it just
// fills the digest field.
const QString kEmptyHex = QStringLiteral("af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");

} // namespace

TEST(VerifySize, Table) {
    struct Row {
        const char *name;
        std::optional<qint64> found;
        qint64 expected;
        bool ok;
        std::optional<QString> detail;
    };
    // Equality is not enough: -1 against -1 still fails, while 0 against 0 is a real match. The
    // detail is the found size as text even on failure, and is absent when nothing was found.
    const std::vector<Row> rows = {
        {"nothing found", std::nullopt, 10, false, std::nullopt},
        {"-1 found", -1, 10, false, QString("-1")},
        {"-1 expected and found", -1, -1, false, QString("-1")},
        {"-1 expected", 10, -1, false, QString("10")},
        {"equal", 4096, 4096, true, QString("4096")},
        {"equal empty", 0, 0, true, QString("0")},
        {"different", 4095, 4096, false, QString("4095")},
    };
    for (const Row &row : rows) {
        VerifyInput input = inputFor(kEmptyHex, row.expected);
        const VerifyResult result = verifySize(row.found, input);
        EXPECT_EQ(result, (VerifyResult{row.ok, VerifyMethod::size, row.detail})) << row.name;
    }
    EXPECT_EQ(toName(VerifyMethod::providerHash), QString("providerHash"));
    EXPECT_EQ(enumFromName<VerifyMethod>(u"size"), VerifyMethod::size);
    EXPECT_EQ(enumFromName<VerifyMethod>(u"sha1"), std::nullopt);
}

TEST(VerifyLocalFile, AgreesWithB3sum) {
    QTemporaryDir tmp;
    // BLAKE3 splits its input into chunks of 1024 bytes, so these sizes sit on the edges: nothing,
    // one byte, exactly one chunk, one byte into a second, and one byte past 1024 full chunks.
    for (const qint64 size : {qint64(0), qint64(1), qint64(1024), qint64(1025), qint64(1024 * 1024 + 1)}) {
        SCOPED_TRACE(size);
        const QString file = tmp.filePath(QString("f%1").arg(size));
        QByteArray data = test::writeRandomFile(file, size, quint32(size) + 7);
        const QString hex = test::b3sum(file);
        ASSERT_EQ(hex.size(), 64);

        const VerifyResult match = test::runSync(verifyLocalFile(file, inputFor(hex, size)));
        EXPECT_EQ(match, (VerifyResult{true, VerifyMethod::blake3, hex}));

        // The right digest with a wrong size is no match either.
        EXPECT_FALSE(test::runSync(verifyLocalFile(file, inputFor(hex, size + 1))).ok);

        // An empty file has no byte to flip. For 1025 bytes the flip is at index 512; the length
        // stays the same, so the digest alone can tell.
        if (size > 0) {
            data[size / 2] = char(data[size / 2] ^ 0x01);
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(data);
            // Closing flushes QFile's buffer; the check opens the file by its path and must find
            // every byte there.
            f.close();
            const VerifyResult flipped = test::runSync(verifyLocalFile(file, inputFor(hex, size)));
            EXPECT_FALSE(flipped.ok);
            EXPECT_EQ(flipped.method, VerifyMethod::blake3);
            EXPECT_EQ(flipped.detail, test::b3sum(file));

            // Size only: the flipped file has the right length, so it passes; no hash is reported.
            const VerifyResult bySize = test::runSync(verifyLocalFile(file, inputFor(hex, size, true)));
            EXPECT_EQ(bySize, (VerifyResult{true, VerifyMethod::size, QString::number(size)}));
            EXPECT_FALSE(test::runSync(verifyLocalFile(file, inputFor(hex, size - 1, true))).ok);
        }
    }
}

TEST(VerifyLocalFile, MissingFileThrowsPathNotFound) {
    QTemporaryDir tmp;
    for (const bool sizeOnly : {false, true}) {
        try {
            // Size 0 and the empty digest would match an empty file, so a missing file taken for
            // an empty one would pass unnoticed. Both modes must throw instead.
            test::runSync(verifyLocalFile(tmp.filePath("gone.jpg"), inputFor(kEmptyHex, 0, sizeOnly)));
            ADD_FAILURE() << "no error, sizeOnly=" << sizeOnly;
        } catch (const FileSystemError &e) {
            EXPECT_EQ(e.kind(), FileSystemError::Kind::PathNotFound);
            EXPECT_EQ(e.path(), tmp.filePath("gone.jpg"));
            EXPECT_EQ(e.message(), QString("Could not read the file to check it"));
        }
    }
}

TEST(VerifyViaTempFile, PrivateFolderRemovedInEveryCase) {
    QTemporaryDir tmp;
    const QString source = tmp.filePath("remote.bin");
    test::writeRandomFile(source, 70000, 3);
    const QString hex = test::b3sum(source);
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);

    QString seenFolder;
    int seenMode = 0;
    // Plays the download. QFile::copy refuses to overwrite, so this also requires that the path
    // handed over does not exist yet.
    auto copyDown = [&](QString file) -> QCoro::Task<> {
        seenFolder = QFileInfo(file).absolutePath();
        // Measured inside the callback because the folder is gone once the check returns. If stat
        // fails, the zeroed struct gives mode 0 and the 0700 comparison fails.
        struct stat st {};
        ::stat(QFile::encodeName(seenFolder).constData(), &st);
        seenMode = int(st.st_mode & 0777);
        EXPECT_EQ(QFileInfo(file).fileName(), QString("readback"));
        EXPECT_TRUE(QFile::copy(source, file));
        co_return;
    };
    const VerifyResult result = test::runSync(verifyViaTempFile(copyDown, inputFor(hex, 70000)));
    EXPECT_EQ(result, (VerifyResult{true, VerifyMethod::blake3, hex}));
    EXPECT_TRUE(seenFolder.startsWith(cache + "/murnavelle-verify")) << seenFolder.toStdString();
    EXPECT_EQ(seenMode, 0700);
    EXPECT_FALSE(QFileInfo::exists(seenFolder));

    // A download that fails after writing part of the file.
    auto failing = [&](QString file) -> QCoro::Task<> {
        seenFolder = QFileInfo(file).absolutePath();
        test::writeRandomFile(file, 100, 4);
        throw FileSystemError(QStringLiteral("Connection reset"), file, ECONNRESET);
        // Never reached, but a co_ keyword in the body is what makes this lambda a coroutine. The
        // exception is therefore kept in the task and surfaces when it is awaited.
        co_return;
    };
    try {
        test::runSync(verifyViaTempFile(failing, inputFor(hex, 70000)));
        ADD_FAILURE() << "the download error was swallowed";
    } catch (const FileSystemError &e) {
        EXPECT_EQ(e.message(), QString("Connection reset"));
    }
    EXPECT_FALSE(QFileInfo::exists(seenFolder));

    // A download that writes nothing: the check's own error reaches the caller.
    auto nothing = [&](QString file) -> QCoro::Task<> {
        seenFolder = QFileInfo(file).absolutePath();
        co_return;
    };
    EXPECT_THROW(test::runSync(verifyViaTempFile(nothing, inputFor(hex, 70000))), FileSystemError);
    EXPECT_FALSE(QFileInfo::exists(seenFolder));
    // Looks past the folders the callbacks saw: nothing with the prefix may be left in the cache.
    EXPECT_TRUE(QDir(cache).entryList({"murnavelle-verify*"}, QDir::AllEntries | QDir::Hidden).isEmpty());
}

namespace {
// The list is taken by value so that it lives in the generator's frame across suspensions. With
// failAfter 2, parts 0 and 1 come out and then it throws; the default -1 matches no index.
QCoro::AsyncGenerator<QByteArray> chunks(QList<QByteArray> parts, int failAfter = -1) {
    for (int i = 0; i < parts.size(); ++i) {
        if (i == failAfter)
            throw std::runtime_error("stream broke");
        co_await Clock::system().sleep(std::chrono::milliseconds(0));
        co_yield parts[i];
    }
}
} // namespace

TEST(VerifyStream, HashesAsItStreams) {
    const VerifyResult empty = test::runSync(verifyStream(chunks({}), inputFor(kEmptyHex, 0)));
    EXPECT_EQ(empty, (VerifyResult{true, VerifyMethod::blake3, kEmptyHex}));

    QTemporaryDir tmp;
    const QString file = tmp.filePath("whole.bin");
    const QByteArray data = test::writeRandomFile(file, 300000, 5);
    const QString hex = test::b3sum(file);
    // Uneven parts of 1, 65535, 0 and 234464 bytes. The empty one must not be taken for the end of
    // the stream.
    const QList<QByteArray> parts = {data.left(1), data.mid(1, 65535), QByteArray(), data.mid(65536)};
    EXPECT_EQ(test::runSync(verifyStream(chunks(parts), inputFor(hex, 300000))),
              (VerifyResult{true, VerifyMethod::blake3, hex}));
    // One byte short: not ok, with the digest of what came.
    const VerifyResult shortCopy =
        test::runSync(verifyStream(chunks({data.left(299999)}), inputFor(hex, 300000)));
    EXPECT_FALSE(shortCopy.ok);
    EXPECT_NE(shortCopy.detail, hex);

    try {
        // Breaks after 65536 bytes were delivered; a partial digest must not turn into an ordinary
        // mismatch.
        test::runSync(verifyStream(chunks(parts, 2), inputFor(hex, 300000)));
        ADD_FAILURE() << "the stream error was swallowed";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "stream broke");
    }
}
