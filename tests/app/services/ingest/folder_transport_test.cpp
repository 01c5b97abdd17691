// Folders on this computer as ingest destinations: copies, their failures, the order
// of the durable-write calls, drives that are not plugged in, and plans found again.

#include "app/core/errors.h"
#include "app/services/ingest/checksum_file.h"
#include "app/services/ingest/folder_transport.h"

#include "../transport/test_files.h"
#include "../transport/transport_env.h"
#include "mv_test/async.h"
#include "mv_test/b3sum.h"
#include "mv_test/recording_file_ops.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace mv;
using namespace mv::ingest;
using test::runSync;

namespace {

// Writing truncates an existing file in place, and the data is flushed when `f` is destroyed on
// return. The folders above it are made on the way.
void writeBytes(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

struct timespec mtimeOf(const QString &path) {
    // The zeroed struct means that a failed stat yields time 0, which fails the comparisons
    // instead of comparing garbage.
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mtim;
}

// An exception_ptr can be examined only by rethrowing it. A null cause or an exception of another
// type gives 0, which equals no errno value, so the EFBIG and EEXIST checks then fail.
int osCodeOf(const std::exception_ptr &cause) {
    try {
        if (cause)
            std::rethrow_exception(cause);
    } catch (const FileSystemError &e) {
        return e.osCode();
    } catch (...) {
    }
    return 0;
}

// Sources go to src/ and copies to dest/ in the same temporary folder. SetUp only works out the
// name of dest; connecting is what makes the folder, so tests connect before they upload.
class FolderTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.isValid());
        m_dest = m_tmp.filePath("dest");
    }

    // The seed sets the content, so files made with different seeds can be told apart when a test
    // asks which one ended up at the destination.
    QString source(const QString &name, qint64 size, quint32 seed = 1) {
        const QString path = m_tmp.filePath("src/" + name);
        test::writeRandomFile(path, size, seed);
        return path;
    }

    static UploadRequest request(const QString &file, const QString &path) {
        UploadRequest r;
        r.file = file;
        r.path = path;
        return r;
    }

    // The callback keeps the raw `progress` pointer. That works because runSync returns only when
    // the upload has ended, while the caller's list is still alive. Without a list an empty
    // callback is passed, which the transport has to accept.
    static Result<QString> upload(FolderTransport &t, const QString &file, const QString &path,
                                  QList<QPair<qint64, qint64>> *progress = nullptr) {
        ProgressCallback onProgress;
        if (progress)
            onProgress = [progress](qint64 sent, qint64 total) { progress->append({sent, total}); };
        return runSync(t.upload(request(file, path), onProgress));
    }

    QTemporaryDir m_tmp;
    QString m_dest;
};

TEST_F(FolderTransportTest, UploadMakesFoldersKeepsTheTimeAndReplaces) {
    FolderTransport transport(m_dest);
    EXPECT_EQ(transport.target().kind(), TargetKind::localFolder);
    EXPECT_EQ(transport.target().name(), "dest");
    const Result<QString> ready = runSync(transport.test());
    ASSERT_TRUE(ready.isOk()) << ready.message().toStdString();
    EXPECT_EQ(ready.value(), m_dest + " is ready");
    ASSERT_TRUE(runSync(transport.connect()).isOk());

    // The odd size cannot end on the boundary of an even-sized chunk, so the tail of the file is
    // covered too.
    const QString file = source("a.jpg", 9 * 1024 * 1024 + 5);
    // The first entry leaves the access time alone and the second sets the modification time. Its
    // nanoseconds are not zero, so a copy that kept only whole seconds or milliseconds would fail
    // below.
    const struct timespec when[2] = {{0, UTIME_OMIT}, {1'500'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), when, 0), 0);
    QList<QPair<qint64, qint64>> progress;
    const Result<QString> written = upload(transport, file, "2024/05/a.jpg", &progress);
    ASSERT_TRUE(written.isOk()) << written.message().toStdString();
    EXPECT_EQ(written.value(), m_dest + "/2024/05/a.jpg");
    EXPECT_EQ(test::readFile(written.value()), test::readFile(file));
    EXPECT_EQ(mtimeOf(written.value()).tv_sec, 1'500'000'000);
    EXPECT_EQ(mtimeOf(written.value()).tv_nsec, 123'456'789);
    // After every chunk, rising, the last one whole.
    ASSERT_GE(progress.size(), 1);
    for (qsizetype i = 1; i < progress.size(); ++i)
        EXPECT_LT(progress[i - 1].first, progress[i].first);
    EXPECT_EQ(progress.last(), (QPair<qint64, qint64>{9 * 1024 * 1024 + 5, 9 * 1024 * 1024 + 5}));

    // The replacement is much shorter than the 9 MiB file, so old bytes left behind its end would
    // show in the comparison.
    const QString other = source("b.jpg", 3000, 2);
    ASSERT_TRUE(upload(transport, other, "2024/05/a.jpg").isOk());
    EXPECT_EQ(test::readFile(m_dest + "/2024/05/a.jpg"), test::readFile(other));
    EXPECT_TRUE(test::partialsUnder(m_dest).isEmpty());
    // The transport is still connected here, so it is the ".." in the path that makes this fail.
    EXPECT_FALSE(upload(transport, other, "../a.jpg").isOk());
    runSync(transport.close());
    EXPECT_EQ(upload(transport, other, "c.jpg").message(), "Not connected");
}

TEST_F(FolderTransportTest, AFailedCopyLeavesTheOldFileAndNoPartial) {
    FolderTransport transport(m_dest);
    ASSERT_TRUE(runSync(transport.connect()).isOk());
    ASSERT_TRUE(upload(transport, source("good.jpg", 3000), "a.jpg").isOk());
    const QByteArray earlier = test::readFile(m_dest + "/a.jpg");
    const QString big = source("big.jpg", 12 * 1024 * 1024, 2);

    // The kernel refuses to grow any file past 6 MiB: the copy fails halfway.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process. With the signal ignored, the write that crosses the
    // limit returns EFBIG instead, and the transport can report it.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again without privileges.
    limit.rlim_cur = 6 * 1024 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const Result<QString> result = upload(transport, big, "a.jpg");
    // The limit holds for the whole process, so it is put back before the first check. A fatal
    // assertion would otherwise return with later writes still capped.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    ASSERT_TRUE(result.isErr());
    // The message names the final file, a.jpg, although the bytes were going to its partial.
    EXPECT_EQ(result.message(), "Copy to " + m_dest + " failed: could not write " + m_dest + "/a.jpg: File too large");
    EXPECT_EQ(osCodeOf(result.cause()), EFBIG);
    EXPECT_EQ(test::readFile(m_dest + "/a.jpg"), earlier);
    EXPECT_TRUE(test::partialsUnder(m_dest).isEmpty());

    // A dead writer's partial is taken over; a live writer's is left alone.
    const QString partial = m_dest + "/b.jpg.murnavelle-partial";
    writeBytes(partial, "dead writer");
    // No one holds a lock on the leftover, so the upload may use that name. The partial is gone
    // afterwards because it became b.jpg.
    ASSERT_TRUE(upload(transport, source("b.jpg", 4000, 3), "b.jpg").isOk());
    EXPECT_FALSE(QFileInfo::exists(partial));
    writeBytes(partial, "live writer");
    // A lock from flock belongs to the open file description, so this one blocks the transport
    // even inside the same process. A read-only descriptor is enough to hold it, and closing it
    // lets go.
    const int held = ::open(QFile::encodeName(partial).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const QByteArray before = test::readFile(m_dest + "/b.jpg");
    // The upload has to fail rather than wait: the lock is released only on the next line, so
    // waiting would hang the test.
    EXPECT_TRUE(upload(transport, source("c.jpg", 5000, 4), "b.jpg").isErr());
    ::close(held);
    EXPECT_EQ(test::readFile(partial), "live writer");
    EXPECT_EQ(test::readFile(m_dest + "/b.jpg"), before);
}

TEST_F(FolderTransportTest, UploadNewNeverReplaces) {
    auto ops = std::make_shared<test::RecordingFileOps>();
    FolderTransport transport(m_dest, {}, ops);
    ASSERT_TRUE(runSync(transport.connect()).isOk());
    const QString file = source("a.jpg", 5000);

    // Another writer puts a file under the name just before ours would get it.
    ops->before = [](const test::RecordingFileOps::Call &c) -> std::optional<int> {
        if (c.op == QLatin1String("place") && c.to == QLatin1String("a.jpg"))
            writeBytes(c.path + "/a.jpg", "another writer's");
        return std::nullopt;
    };
    const Result<QString> taken = runSync(transport.uploadNew(request(file, "a.jpg"), {}));
    ASSERT_TRUE(taken.isErr());
    EXPECT_EQ(osCodeOf(taken.cause()), EEXIST);
    EXPECT_EQ(test::readFile(m_dest + "/a.jpg"), "another writer's");
    EXPECT_TRUE(test::partialsUnder(m_dest).isEmpty());

    // A name that is already taken fails at once; a free one is written.
    ops->before = {};
    EXPECT_EQ(osCodeOf(runSync(transport.uploadNew(request(file, "a.jpg"), {})).cause()), EEXIST);
    // The folder x does not exist yet, so this also shows that uploadNew makes the folders it
    // needs.
    const Result<QString> fresh = runSync(transport.uploadNew(request(file, "x/b.jpg"), {}));
    ASSERT_TRUE(fresh.isOk()) << fresh.message().toStdString();
    EXPECT_EQ(test::readFile(m_dest + "/x/b.jpg"), test::readFile(file));
}

TEST_F(FolderTransportTest, DataThenNameThenFolderAreSynced) {
    auto ops = std::make_shared<test::RecordingFileOps>();
    FolderTransport transport(m_dest, {}, ops);
    ASSERT_TRUE(runSync(transport.connect()).isOk());
    ASSERT_TRUE(upload(transport, source("a.jpg", 5000), "a.jpg").isOk());
    // The data must be on disk before the rename, or a power cut could leave the final name on a
    // file with missing content. Syncing the folder afterwards makes the rename itself last. The
    // cache is dropped only once the file has its final name.
    EXPECT_EQ(ops->lines(), (QStringList{"syncData a.jpg.murnavelle-partial", "renameOver a.jpg", "syncFolder dest",
                                         "dropCache a.jpg"}));

    // The recorder adds up calls, so the upload's four lines are cleared before the merge is
    // looked at.
    ops->clear();
    // The list is written in the same order as a copy, with ".tmp" as its temporary name and no
    // cache drop.
    runSync(mergeChecksumFile(m_dest + "/checksums.b3", {{"a.jpg", QString(64, 'a')}}, ops));
    EXPECT_EQ(ops->lines(), (QStringList{"syncData checksums.b3.tmp", "renameOver checksums.b3", "syncFolder dest"}));
}

TEST_F(FolderTransportTest, DrivesThatAreNotPluggedInAreNotMadeOnTheSystemDisk) {
    // The three mount roots are moved into the temporary folder, so the test neither depends on
    // nor touches the real ones.
    const MountRoots roots{m_tmp.filePath("media"), m_tmp.filePath("run/media"), m_tmp.filePath("mnt")};
    QDir().mkpath(roots.media + "/me");
    QDir().mkpath(roots.runMedia + "/me");
    // At this point only media/me and run/media/me exist; media/you and mnt do not.
    const QMap<QString, qint64> before = test::snapshot(m_tmp.path());
    struct Case {
        QString folder;
        QString mount;
    };
    // The folder named in the error depends on the root. Below media and run/media a drive sits
    // under a user's folder, so media/me/Drive/Photos/2024 gives media/me/Drive. Below mnt it is
    // the first folder, so mnt/Drive/Photos gives mnt/Drive. The path media/Drive has nothing
    // beneath it and stands for itself.
    const QList<Case> missing = {
        {roots.media + "/me/Drive/Photos/2024", roots.media + "/me/Drive"},
        {roots.media + "/you/Drive/Photos", roots.media + "/you/Drive"},
        {roots.media + "/Drive", roots.media + "/Drive"},
        {roots.runMedia + "/me/Drive/Photos", roots.runMedia + "/me/Drive"},
        {roots.mnt + "/Drive/Photos", roots.mnt + "/Drive"},
    };
    for (const Case &c : missing) {
        SCOPED_TRACE(c.folder.toStdString());
        FolderTransport transport(c.folder, roots);
        const Result<void> connected = runSync(transport.connect());
        ASSERT_TRUE(connected.isErr());
        EXPECT_EQ(connected.message(), "Could not open " + c.folder + ": " + c.mount + " isn’t connected");
        // Connecting, testing and making the folder all have to give the same answer, so the user
        // reads one message whichever comes first.
        EXPECT_EQ(runSync(transport.test()).message(), connected.message());
        EXPECT_EQ(runSync(makeIngestFolder(c.folder, roots)).message(), connected.message());
    }
    EXPECT_EQ(test::snapshot(m_tmp.path()), before) << "nothing was made";

    // A drive's folder left behind (its drive gone, the folder not a mount point): no
    // drive either, and nothing is made beneath it.
    for (const Case &c : missing)
        ASSERT_TRUE(QDir().mkpath(c.mount));
    // A second snapshot is needed because the loop above has just added the drive folders.
    const QMap<QString, qint64> left = test::snapshot(m_tmp.path());
    for (const Case &c : missing) {
        SCOPED_TRACE(c.folder.toStdString());
        FolderTransport transport(c.folder, roots);
        const Result<void> connected = runSync(transport.connect());
        ASSERT_TRUE(connected.isErr());
        EXPECT_EQ(connected.message(), "Could not open " + c.folder + ": " + c.mount + " isn’t connected");
        // Here the drive's folder itself is asked for. It exists, yet that does not count as
        // success, since nothing is mounted on it.
        EXPECT_EQ(runSync(makeIngestFolder(c.mount, roots)).message(),
                  "Could not open " + c.mount + ": " + c.mount + " isn’t connected");
    }
    EXPECT_EQ(test::snapshot(m_tmp.path()), left) << "nothing was made";

    // A folder elsewhere: the folders below it are made.
    const QString drive = m_tmp.filePath("disks/Drive");
    QDir().mkpath(drive);
    FolderTransport transport(drive + "/Photos/2024", roots);
    ASSERT_TRUE(runSync(transport.connect()).isOk());
    EXPECT_TRUE(QFileInfo(drive + "/Photos/2024").isDir());

    // Gone after connect: the upload fails and nothing is made again.
    ASSERT_TRUE(QDir().rename(drive, m_tmp.filePath("disks/Elsewhere")));
    // An upload makes folders such as 05 below the destination but must not make the destination
    // again, or the copy would land on the disk beneath the mount point.
    const Result<QString> written = upload(transport, source("a.jpg", 100), "05/a.jpg");
    EXPECT_TRUE(written.isErr());
    EXPECT_FALSE(QFileInfo::exists(drive));

    // A file where a folder should be is an error of its own.
    writeBytes(m_tmp.filePath("plain"), "x");
    EXPECT_EQ(runSync(makeIngestFolder(m_tmp.filePath("plain/sub"), roots)).message(),
              "Could not open " + m_tmp.filePath("plain/sub") + ": Not a directory");
}

TEST_F(FolderTransportTest, ExistsAndVerify) {
    FolderTransport transport(m_dest);
    ASSERT_TRUE(runSync(transport.connect()).isOk());
    const QString file = source("a.jpg", 70000);
    ASSERT_TRUE(upload(transport, file, "a.jpg").isOk());
    QDir().mkpath(m_dest + "/folder");
    // Only a regular file counts as existing, so both the folder and the fifo are expected to give
    // false.
    ASSERT_EQ(::mkfifo(QFile::encodeName(m_dest + "/fifo").constData(), 0600), 0);
    EXPECT_TRUE(runSync(transport.exists("a.jpg")));
    EXPECT_FALSE(runSync(transport.exists("folder")));
    EXPECT_FALSE(runSync(transport.exists("fifo")));
    EXPECT_FALSE(runSync(transport.exists("nothing.jpg")));
    // This path would lead to a.jpg, which does exist. The answer is still false because it
    // contains "..".
    EXPECT_FALSE(runSync(transport.exists("../dest/a.jpg")));

    const QString hex = test::b3sum(file);
    const VerifyInput input{Blake3Digest::parse(hex), 70000, std::nullopt, false};
    EXPECT_EQ(runSync(transport.verify("a.jpg", {}, input)), (VerifyResult{true, VerifyMethod::blake3, hex}));

    QByteArray flipped = test::readFile(m_dest + "/a.jpg");
    // One bit changes halfway through the 70000 bytes and the size stays equal, so only reading
    // the content can reveal it.
    flipped[35000] = char(flipped[35000] ^ 1);
    writeBytes(m_dest + "/a.jpg", flipped);
    // A mismatch is an ordinary result with `ok` false. A missing file is different and throws, as
    // the loop below checks.
    EXPECT_FALSE(runSync(transport.verify("a.jpg", {}, input))->ok);

    QFile::remove(m_dest + "/a.jpg");
    // A size-only check has to look at the file as well, so both modes must throw PathNotFound
    // once it is deleted.
    for (const bool sizeOnly : {false, true}) {
        SCOPED_TRACE(sizeOnly);
        VerifyInput in = input;
        in.sizeOnly = sizeOnly;
        try {
            runSync(transport.verify("a.jpg", {}, in));
            ADD_FAILURE() << "a deleted copy verified";
        } catch (const FileSystemError &e) {
            EXPECT_EQ(e.kind(), FileSystemError::Kind::PathNotFound);
        }
    }
}

TEST(ResolveMacFoldersTest, PlansOfPickedFoldersAreFoundOnTheirVolume) {
    using test::TransportEnv;
    QTemporaryDir tmp;
    // The card was picked at <tmp>/media/CARD and is now mounted at <tmp>/media/CARD1.
    const QString oldRoot = tmp.filePath("media/CARD");
    const QString newRoot = tmp.filePath("media/CARD1");
    // Only the new mount point is made. The path in the saved plan therefore does not exist, and
    // the volume's id is the one way to find it.
    QDir().mkpath(newRoot + "/DCIM");
    // The lambda holds newRoot by reference, so the handler must not outlive this test. Other
    // methods are answered with notImplemented.
    TransportEnv::get().setHostHandler([&](const MethodCall &call, MethodResult result) {
        if (call.method == "volume.list") {
            // The id is in lower case here and in upper case in the target below, so the match has
            // to ignore case.
            result.success(ValueList{ValueMap{{"path", newRoot}, {"uuid", "abcd-1234"}, {"name", "CARD"}}});
            return;
        }
        result.notImplemented();
    });
    // The last argument is the volume's root when the folder was picked. The part after it, /DCIM,
    // is what gets appended to the new root.
    const TransferTarget card = test::localTarget("Card", oldRoot + "/DCIM", "ABCD-1234", oldRoot);
    // No listed volume has this id, so the plan has to come back with its old folder.
    const TransferTarget lost = test::localTarget("Lost", tmp.filePath("gone/DCIM"), "FFFF-0000", tmp.filePath("gone"));
    const TransferTarget docs = test::localTarget("Docs", "Photos");
    TransferTarget::Changes sftp;
    sftp.kind = TargetKind::sftp;
    const QList<DestinationPlan> plans = {
        DestinationPlan::forTarget(card, "Ingest", true, 1),
        DestinationPlan::forTarget(lost, "", false),
        DestinationPlan::forTarget(docs, "", false),
        DestinationPlan::forTarget(TransferTarget("nas").copyWith(sftp), "", false),
        DestinationPlan::forFolder("/photos", "r"),
    };
    const QList<DestinationPlan> resolved = runSync(resolveMacFolders(plans));
    // The handler is removed before the first assertion, because a fatal one would return early
    // and leave it pointing at destroyed locals.
    TransportEnv::get().setHostHandler(nullptr);
    ASSERT_EQ(resolved.size(), plans.size());
    // Only the folder may change: media/CARD/DCIM becomes media/CARD1/DCIM, while the target's id
    // and the priority stay.
    EXPECT_EQ(resolved[0], plans[0].withFolder(newRoot + "/DCIM"));
    EXPECT_EQ(resolved[0].id(), card.id());
    EXPECT_EQ(resolved[0].priority(), 1);
    // The rest come back equal and in place: a volume that is not mounted, a local folder without
    // a volume, an SFTP target and a plain folder. The position matters, since callers can match
    // results to plans by index.
    for (int i = 1; i < plans.size(); ++i)
        EXPECT_EQ(resolved[i], plans[i]) << i;
}

} // namespace
