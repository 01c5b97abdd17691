/*
 * Runs a single Connection against real files and real system errors: uploads, folder creation,
 * existence checks, counting, cancelling and closing. The fixture gives each test a fresh root and
 * a source folder beside it, drives a call to its answer and then looks at what is on disk. A copy
 * is written under a partial name and moved to its final name at the end, which is why the failure
 * tests check both that the earlier file is unchanged and that no partial remains. The
 * afterChunkForTests hook steps into a running copy and stays set until it is cleared.
 */
#include "app/core/errors.h"
#include "app/core/launch.h"
#include "app/services/transport/local_copy.h"
#include "app/core/no_replace.h"
#include "app/services/transport/local_folder_connection.h"
#include "app/services/transport/remote_path.h"

#include "mv_test/async.h"
#include "mv_test/b3sum.h"
#include "test_files.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

using namespace mv;
using mv::localfolder::Connection;

namespace {

// The connection answers with this sentence word for word once its root is gone. The path in it is
// deliberately not the test's root, so a message built from the real path would not match.
const QString kGone = QStringLiteral("Card isn’t connected (/media/card/DCIM)");

// Sources and root are siblings under one temporary folder, so a snapshot of that folder also
// shows writes that land outside the root.
class LocalFolderConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.isValid());
        m_root = m_tmp.path() + "/dest";
        m_sources = m_tmp.path() + "/src";
        QDir().mkpath(m_root);
        QDir().mkpath(m_sources);
        // The root has to exist by now: the connection creates folders below it but does not bring
        // back the root itself.
        m_connection = std::make_shared<Connection>(m_root, kGone);
    }

    // Blocks until the upload has answered, so a test that needs a copy in flight launches its own
    // coroutine instead. Without `progress` the callback stays empty, which the upload accepts.
    Result<QString> upload(const QString &source, const QString &path, QList<QPair<qint64, qint64>> *progress = nullptr) {
        UploadRequest request;
        request.file = source;
        request.path = path;
        request.contentType = "image/jpeg";
        ProgressCallback onProgress;
        if (progress)
            onProgress = [progress](qint64 sent, qint64 total) { progress->append({sent, total}); };
        return test::runSync(m_connection->upload(request, onProgress));
    }

    // Different seeds give files of different content, which lets a test tell the old copy from
    // its replacement.
    QString source(const QString &name, qint64 size, quint32 seed = 1) {
        const QString path = m_sources + "/" + name;
        test::writeRandomFile(path, size, seed);
        return path;
    }

    // Declared first and so destroyed last: the fixture lets go of the connection before the
    // folder under it is deleted.
    QTemporaryDir m_tmp;
    QString m_root;
    QString m_sources;
    std::shared_ptr<Connection> m_connection;
};

} // namespace

// A partial is named by a dot, the file name, the number as eight hex digits and a fixed ending,
// so 0xabc becomes 00000abc.
TEST(PartialName, FitsTheNameLimit) {
    const QByteArray plain = durable::partialName("IMG_0001.jpg", 0xabcU);
    EXPECT_EQ(plain, QByteArray(".IMG_0001.jpg.00000abc.murnavelle-partial"));

    // The leading dot and the 28 bytes of the ending leave 226 of the 255 bytes for the name, so
    // 24 of the 250 are dropped. The ending must survive whole, or a partial could no longer be
    // told by its name.
    const QByteArray longName(250, 'x');
    const QByteArray cut = durable::partialName(longName, 1);
    EXPECT_EQ(cut.size(), 255);
    EXPECT_TRUE(cut.endsWith(".00000001.murnavelle-partial"));

    // 100 three-byte characters: the cut must not split one.
    const QByteArray wide = QString(100, QChar(0x5199)).toUtf8();
    // The name is 300 bytes long and 226 fit. That is 75 whole characters, or 225 bytes, so the
    // result may be a byte under the limit and the check is for at most 255.
    const QByteArray cutWide = durable::partialName(wide, 2);
    EXPECT_LE(cutWide.size(), 255);
    const QString decoded = QString::fromUtf8(cutWide);
    EXPECT_FALSE(decoded.contains(QChar::ReplacementCharacter));
    // Decoding and encoding again gives the same bytes only if the cut fell between two
    // characters.
    EXPECT_EQ(decoded.toUtf8(), cutWide);
}

TEST_F(LocalFolderConnectionTest, UploadCreatesParentsReportsOnceAndReplaces) {
    const QString first = source("a.jpg", 5 * 1024 * 1024 + 3, 1); // more than one chunk
    QList<QPair<qint64, qint64>> progress;
    const auto written = upload(first, "2024/05/a.jpg", &progress);
    ASSERT_TRUE(written.isOk()) << written.message().toStdString();
    EXPECT_EQ(written.value(), m_root + "/2024/05/a.jpg");
    EXPECT_EQ(test::readFile(written.value()), test::readFile(first));
    // Progress is reported once, with sent equal to total, even though the copy takes several
    // chunks.
    EXPECT_EQ(progress, (QList<QPair<qint64, qint64>>{{5 * 1024 * 1024 + 3, 5 * 1024 * 1024 + 3}}));

    const QString second = source("b.jpg", 1000, 2);
    progress.clear();
    // The 1000 bytes replace a file of over 5 MiB; comparing the whole content shows that no tail
    // of the longer file is left.
    const auto replaced = upload(second, "2024/05/a.jpg", &progress);
    ASSERT_TRUE(replaced.isOk()) << replaced.message().toStdString();
    EXPECT_EQ(test::readFile(m_root + "/2024/05/a.jpg"), test::readFile(second));
    EXPECT_EQ(progress.size(), 1);

    // An empty source has no chunk to write, yet it must still produce a file and a success.
    const QString empty = source("empty.jpg", 0);
    const auto zero = upload(empty, "zero.jpg");
    ASSERT_TRUE(zero.isOk());
    EXPECT_EQ(QFileInfo(m_root + "/zero.jpg").size(), 0);

    EXPECT_TRUE(test::partialsUnder(m_root).isEmpty());
    EXPECT_TRUE(test::runSync(m_connection->exists("2024/05/a.jpg")));
    EXPECT_TRUE(test::runSync(m_connection->exists("/2024")));
    EXPECT_FALSE(test::runSync(m_connection->exists("2024/05/b.jpg")));
    // Only the top level counts: a.jpg, two folders down, does not add to the number.
    const auto count = test::runSync(m_connection->countEntries());
    ASSERT_TRUE(count.isOk());
    EXPECT_EQ(count.value(), 2); // 2024, zero.jpg
}

// A copy hands its file off once every byte is written, before its syncs, and only
// its answer says it is complete; a copy that fails before that never hands off.
TEST_F(LocalFolderConnectionTest, ACopyHandsOffOnceBeforeItAnswersAndAFailedOneNever) {
    // Handoffs and answers go into one list, so comparing it checks their order as well as their
    // number.
    QStringList events;
    auto send = [&](const QString &file, const QString &path) {
        UploadRequest request;
        request.file = file;
        request.path = path;
        request.onHandoff = [&events, path] { events << QStringLiteral("handoff ") + path; };
        const Result<QString> answer = test::runSync(m_connection->upload(request, {}));
        events << QStringLiteral("answer ") + path + (answer.isOk() ? QStringLiteral(" ok") : QStringLiteral(" err"));
        // Lets events still queued run before the next send, so that a late or repeated handoff
        // would show up in the list.
        test::drainEvents();
    };
    send(source("a.jpg", 5 * 1024 * 1024 + 3, 1), QStringLiteral("2024/a.jpg"));
    // The source does not exist, so the copy fails before a byte is written and leaves only its
    // answer in the list.
    send(m_sources + QStringLiteral("/missing.jpg"), QStringLiteral("2024/b.jpg"));
    EXPECT_EQ(events, (QStringList{QStringLiteral("handoff 2024/a.jpg"), QStringLiteral("answer 2024/a.jpg ok"),
                                   QStringLiteral("answer 2024/b.jpg err")}));
}

TEST_F(LocalFolderConnectionTest, UploadedTreeMatchesSourceUnderB3sum) {
    // The names cover the root itself, nested folders, a space, letters outside ASCII and a file
    // larger than one chunk.
    const QStringList files = {"a.jpg", "2024/05/b.heic", "2024/06/c d.mov", "x/y/z/Ünï.png", "big.bin"};
    int seed = 10;
    for (const QString &f : files) {
        // The seed also sets the size: the first file gets 1000 + 10 * 37 = 1370 bytes, the second
        // 1407. No two files are alike, so a mix-up between them changes a digest.
        source("tree/" + f, f == "big.bin" ? 9 * 1024 * 1024 + 17 : 1000 + seed * 37, seed);
        ++seed;
    }
    for (const QString &f : files) {
        const auto result = upload(m_sources + "/tree/" + f, f);
        ASSERT_TRUE(result.isOk()) << result.message().toStdString();
    }
    // Both calls list the files in the same order, so the two sets of digests line up.
    auto under = [&](const QString &dir) {
        QStringList paths;
        for (const QString &f : files)
            paths << dir + '/' + f;
        return paths;
    };
    EXPECT_EQ(test::b3sums(under(m_root)), test::b3sums(under(m_sources + "/tree")));
}

// The snapshot is taken of the parent of the root, where a path that climbs out would land.
TEST_F(LocalFolderConnectionTest, RefusedPathsTouchNothingOutside) {
    const QString file = source("a.jpg", 2000);
    test::writeRandomFile(m_tmp.path() + "/x.jpg", 10, 9); // something outside the folder to find
    const auto before = test::snapshot(m_tmp.path());

    // The zero is added as a QChar because a C string literal would end at it.
    const QString nul = QString("a") + QChar(0) + QString("b.jpg");
    // Three reasons to refuse: the path climbs out of the root, it holds a control character, or
    // it names no file, as "a/" and "./" do.
    const QStringList refused = {"../x.jpg", "a/../../x.jpg", "a\nb.jpg", nul, "..", "a/", "", "/", "./"};
    for (const QString &path : refused) {
        const QString printed = printablePath(path);
        const auto result = upload(file, path);
        ASSERT_TRUE(result.isErr()) << printed.toStdString();
        EXPECT_EQ(result.message(), "Local copy failed: invalid path " + printed);
    }
    // The empty path and a trailing slash are left out here, because a folder path, unlike a file
    // path, is not refused for them.
    for (const QString &dir : {QString("../y"), QString("a/../../y"), QString("a\tb"), nul}) {
        const auto result = test::runSync(m_connection->ensureDirectory(dir));
        ASSERT_TRUE(result.isErr());
        EXPECT_EQ(result.message(), "Local copy failed: invalid path " + printablePath(dir));
    }
    // x.jpg does exist at that place, so false here means that the path was refused, not that
    // nothing was found. exists has no error to return.
    EXPECT_FALSE(test::runSync(m_connection->exists("../x.jpg")));
    EXPECT_FALSE(test::runSync(m_connection->exists("a/../../x.jpg")));
    // Equality also rules out folders made on the way, such as an "a" inside the root for
    // "a/../../x.jpg".
    EXPECT_EQ(test::snapshot(m_tmp.path()), before);

    // A leading "/" names the folder's root.
    const auto rooted = upload(file, "/a.jpg");
    ASSERT_TRUE(rooted.isOk());
    EXPECT_EQ(rooted.value(), m_root + "/a.jpg");
    EXPECT_TRUE(test::runSync(m_connection->ensureDirectory("/deep/er")).isOk());
    EXPECT_TRUE(QFileInfo(m_root + "/deep/er").isDir());
}

TEST_F(LocalFolderConnectionTest, FolderGoneAfterConnectRecreatesNothing) {
    const QString file = source("a.jpg", 100);
    // Moving the root away stands in for a card that is pulled out while the connection is open.
    ASSERT_TRUE(QDir().rename(m_root, m_tmp.path() + "/moved"));
    // One path needs a parent folder and the other lies directly in the root. Both must notice
    // that the root is gone, or making the parent would create it again.
    for (const QString &path : {QString("2024/a.jpg"), QString("a.jpg")}) {
        const auto result = upload(file, path);
        ASSERT_TRUE(result.isErr());
        EXPECT_EQ(result.message(), kGone);
    }
    const auto dir = test::runSync(m_connection->ensureDirectory("2024/05"));
    ASSERT_TRUE(dir.isErr());
    EXPECT_EQ(dir.message(), kGone);
    EXPECT_FALSE(QFileInfo::exists(m_root));
    EXPECT_TRUE(test::snapshot(m_tmp.path() + "/moved").isEmpty());
    const auto count = test::runSync(m_connection->countEntries());
    ASSERT_TRUE(count.isErr());
    // Counting answers with the path and the system's reason instead of the fixed sentence.
    EXPECT_TRUE(count.message().startsWith("Could not read " + m_root + ": ")) << count.message().toStdString();
}

// Each failing upload runs against the same 2024 folder, and the checks at the end cover them all:
// one damaged copy or forgotten partial fails the test.
TEST_F(LocalFolderConnectionTest, FailuresLeaveTheEarlierCopyAndNoPartial) {
    const QString good = source("good.jpg", 3000, 1);
    ASSERT_TRUE(upload(good, "2024/a.jpg").isOk());
    const QByteArray earlier = test::readFile(m_root + "/2024/a.jpg");
    const QString big = source("big.jpg", 9 * 1024 * 1024, 2);

    // A write error after the first chunk.
    m_connection->afterChunkForTests = [](qint64 written) {
        // A text returned by the hook makes the copy fail with that text; an empty string lets it
        // go on. `written` is the number of bytes copied so far.
        return written > 0 ? QStringLiteral("could not write: Input/output error") : QString();
    };
    const auto injected = upload(big, "2024/a.jpg");
    ASSERT_TRUE(injected.isErr());
    EXPECT_EQ(injected.message(), "Local copy failed: could not write: Input/output error");
    m_connection->afterChunkForTests = nullptr;

    // The source shrinks under the copy (a card pulled, a file rewritten): no copy of part of it.
    m_connection->afterChunkForTests = [big](qint64 written) {
        if (written <= localcopy::kChunkSize)
            ::truncate(QFile::encodeName(big).constData(), 5 * 1024 * 1024);
        return QString();
    };
    // The source has 9 MiB when the copy begins and is cut to 5 MiB after the first chunk. Reading
    // then ends early without a system error, so only a comparison with the expected size can
    // notice it.
    const auto shrunk = upload(big, "2024/a.jpg");
    ASSERT_TRUE(shrunk.isErr());
    EXPECT_EQ(shrunk.message(), "Local copy failed: " + big + " changed while it was copied");
    m_connection->afterChunkForTests = nullptr;

    // Missing source, a folder as source, a folder in the way of the name.
    const auto missing = upload(m_sources + "/nope.jpg", "2024/a.jpg");
    ASSERT_TRUE(missing.isErr());
    EXPECT_EQ(missing.message(),
              "Local copy failed: could not open " + m_sources + "/nope.jpg: No such file or directory");
    const auto folderSource = upload(m_sources, "2024/a.jpg");
    ASSERT_TRUE(folderSource.isErr());
    EXPECT_EQ(folderSource.message(), "Local copy failed: " + m_sources + " is not a regular file");
    // A file cannot be moved over a folder, so this upload fails at its very last step, when the
    // whole partial is already written and has to be removed again.
    QDir().mkpath(m_root + "/2024/dir.jpg");
    const auto ontoFolder = upload(good, "2024/dir.jpg");
    ASSERT_TRUE(ontoFolder.isErr());
    EXPECT_TRUE(ontoFolder.message().startsWith("Local copy failed: could not move the copy to"))
        << ontoFolder.message().toStdString();
    // A file where a folder should be.
    const auto fileInTheWay = upload(good, "2024/a.jpg/b.jpg");
    ASSERT_TRUE(fileInTheWay.isErr());
    // The message names the parent that could not be made, relative to the root, and not the file
    // that was to go into it.
    EXPECT_EQ(fileInTheWay.message(), "Could not create 2024/a.jpg: Not a directory");

    EXPECT_EQ(test::readFile(m_root + "/2024/a.jpg"), earlier);
    EXPECT_TRUE(test::partialsUnder(m_root).isEmpty()) << test::partialsUnder(m_root).join(",").toStdString();
}

TEST_F(LocalFolderConnectionTest, WriteLimitFailsMidwayWithoutDamage) {
    const QString good = source("good.jpg", 3000, 1);
    ASSERT_TRUE(upload(good, "a.jpg").isOk());
    const QByteArray earlier = test::readFile(m_root + "/a.jpg");
    // The source must be written before the limit is lowered, since the limit holds for the whole
    // process.
    const QString big = source("big.jpg", 12 * 1024 * 1024, 2);

    // The kernel refuses to grow any file past 6 MiB: the copy fails halfway.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default this signal ends the process. With it ignored, the write returns EFBIG, which the
    // copy can report.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old;
    // Only the soft limit is lowered. Without special rights a lowered hard limit could not be
    // raised again.
    limit.rlim_cur = 6 * 1024 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    // No assertion stands between setting the limit and restoring it: one that failed would return
    // early and leave the limit on for later tests.
    const auto result = upload(big, "a.jpg");
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    ASSERT_TRUE(result.isErr());
    // The text names the final path, although the write that failed went to the partial.
    EXPECT_EQ(result.message(), "Local copy failed: could not write " + m_root + "/a.jpg: File too large");
    // The caught failure travels along as the cause.
    try {
        // The cause keeps the error number and the path as values, so a caller need not parse the
        // message.
        std::rethrow_exception(result.cause());
    } catch (const FileSystemError &e) {
        EXPECT_EQ(e.osCode(), EFBIG);
        EXPECT_EQ(e.path(), m_root + "/a.jpg");
    } catch (...) {
        ADD_FAILURE() << "no FileSystemError as the cause";
    }
    EXPECT_EQ(test::readFile(m_root + "/a.jpg"), earlier);
    EXPECT_TRUE(test::partialsUnder(m_root).isEmpty());
}

TEST_F(LocalFolderConnectionTest, CloseCancelsACopyInFlight) {
    const QString good = source("good.jpg", 3000, 1);
    ASSERT_TRUE(upload(good, "a.jpg").isOk());
    const QByteArray earlier = test::readFile(m_root + "/a.jpg");
    const QString big = source("big.jpg", 40 * 1024 * 1024, 2);

    // Atomic because the hook sets it on the worker thread while the test reads it on its own.
    std::atomic<bool> started{false};
    m_connection->afterChunkForTests = [&started](qint64) {
        started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a slow disk
        return QString();
    };
    UploadRequest request;
    request.file = big;
    request.path = "a.jpg";
    std::optional<Result<QString>> result;
    auto connection = m_connection;
    // The lambda captures nothing and takes all it needs as parameters. Those are kept in the
    // coroutine frame, while captures would die with the temporary lambda at the end of the
    // statement, long before the upload answers.
    mv::launch([](std::shared_ptr<Connection> c, UploadRequest r, std::optional<Result<QString>> *out) -> QCoro::Task<> {
        QCoro::Task<Result<QString>> uploading = c->upload(r, {});
        out->emplace(co_await uploading);
    }(connection, request, &result));
    // Closing before the first chunk would test a copy that has not begun rather than one in
    // flight.
    ASSERT_TRUE(test::processEventsUntil([&] { return started.load(); }));
    test::runSync(m_connection->close());
    // The close has waited for the worker: the partial is already gone.
    EXPECT_TRUE(test::partialsUnder(m_root).isEmpty());
    ASSERT_TRUE(test::processEventsUntil([&] { return result.has_value(); }));
    ASSERT_TRUE(result->isErr());
    EXPECT_EQ(result->message(), "Local copy failed: Cancelled");
    EXPECT_EQ(test::readFile(m_root + "/a.jpg"), earlier);

    // Nothing more is written once closed.
    const auto late = upload(good, "b.jpg");
    ASSERT_TRUE(late.isErr());
    EXPECT_FALSE(QFileInfo::exists(m_root + "/b.jpg"));
}

namespace {
// Starts each upload before waiting for the first, so they overlap. The answers come back in the
// order of the requests, whichever copy ends first.
QCoro::Task<QList<Result<QString>>> uploadAll(std::shared_ptr<Connection> connection, QList<UploadRequest> requests) {
    // A std::vector, because a task can be moved but not copied.
    std::vector<QCoro::Task<Result<QString>>> running;
    for (const UploadRequest &request : requests)
        running.push_back(connection->upload(request, {}));
    QList<Result<QString>> out;
    for (auto &task : running)
        out.append(co_await task);
    co_return out;
}
} // namespace

TEST_F(LocalFolderConnectionTest, ConcurrentUploads) {
    QList<UploadRequest> requests;
    for (int i = 0; i < 6; ++i) {
        UploadRequest r;
        r.file = source(QString("f%1.jpg").arg(i), 2 * 1024 * 1024 + i, 100 + i);
        // Even numbers go to new/tree/0 and odd ones to new/tree/1, so three uploads at a time
        // need the same parent, which none of them finds in place.
        r.path = QString("new/tree/%1/f%2.jpg").arg(i % 2).arg(i);
        requests.append(r);
    }
    const auto results = test::runSync(uploadAll(m_connection, requests));
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(results[i].isOk()) << results[i].message().toStdString();
        EXPECT_EQ(test::readFile(results[i].value()), test::readFile(requests[i].file));
    }

    // Two different files to one path: one complete file equal to one of them.
    QList<UploadRequest> same;
    for (int i = 0; i < 2; ++i) {
        UploadRequest r;
        // The sizes differ by one byte and the contents by their seed, so a file mixed from both
        // would equal neither.
        r.file = source(QString("same%1.jpg").arg(i), 6 * 1024 * 1024 + i, 200 + i);
        r.path = "new/same.jpg";
        same.append(r);
    }
    const auto raced = test::runSync(uploadAll(m_connection, same));
    // Losing the race is no error: both copies complete, and the one moved last is the one that
    // stays.
    EXPECT_TRUE(raced[0].isOk() && raced[1].isOk());
    const QByteArray landed = test::readFile(m_root + "/new/same.jpg");
    EXPECT_TRUE(landed == test::readFile(same[0].file) || landed == test::readFile(same[1].file));
    EXPECT_TRUE(test::partialsUnder(m_root).isEmpty());
}
