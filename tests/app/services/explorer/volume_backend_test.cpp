#include "app/blake3_ffi/blake3.h"
#include "app/core/errors.h"
#include "app/core/unique_fd.h"
#include "app/services/explorer/volume_backend.h"

#include "mv_test/async.h"
#include "mv_test/b3sum.h"
#include "mv_test/host_rig.h"
#include "mv_test/loop_pace.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace mv;
using namespace std::chrono_literals;

namespace {

void writeFile(const QString &path, const QByteArray &bytes = {})
{
    // The parent folders are made first, so a test can name a deep file without preparing its
    // folders.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

void setMtime(const QString &path, std::int64_t seconds, long nanos = 0)
{
    // Sets access and modification time alike. A link's own time would be set, not that of its
    // target.
    const struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A symbolic link at `at` that leads to `target`.
void makeLink(const QString &target, const QString &at)
{
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()), 0)
        << at.toStdString();
}

// A file entry as a listing makes it.
ExplorerEntry fileEntry(const QString &path)
{
    // Size and time stay unset, and the kind comes from the name alone, so an entry can also name
    // a file that does not exist.
    ExplorerEntry e;
    e.path = path;
    e.name = path.section(QLatin1Char('/'), -1);
    e.kind = entryKindFor(e.name);
    return e;
}

QStringList pathsOf(const QList<ExplorerEntry> &entries)
{
    QStringList out;
    for (const ExplorerEntry &e : entries)
        out << e.path;
    return out;
}

// Gives 0 when the task succeeds; exceptions of other types pass through and fail the test. The
// task is run to its end in here, so a backend made as a temporary in the same expression lives
// long enough.
template <typename T> int errnoOf(QCoro::Task<T> task)
{
    try {
        test::runSync(std::move(task));
    } catch (const FileSystemError &e) {
        return e.osCode();
    }
    return 0;
}

// HOME and the XDG folders in a temporary folder for one test. Qt's test mode hides
// the user's folder names (user-dirs.dirs); here they are the test's own.
struct TempHome {
    QTemporaryDir dir;
    // Members are initialised before the constructor's body runs, so these hold the values from
    // before the change.
    QByteArray oldHome = qgetenv("HOME");
    QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    TempHome()
    {
        qputenv("HOME", QFile::encodeName(dir.path()));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(".config")));
        QStandardPaths::setTestModeEnabled(false);
    }
    ~TempHome()
    {
        qputenv("HOME", oldHome);
        qputenv("XDG_CONFIG_HOME", oldConfig);
        QStandardPaths::setTestModeEnabled(true);
    }
    QString path(const QString &rel) const { return dir.filePath(rel); }
};

} // namespace

TEST(VolumeBackendTest, ListShowsFoldersAndRegularFilesOnly) {
    QTemporaryDir root;
    writeFile(root.filePath("b.JPG"), "12345");
    writeFile(root.filePath("A/x.txt"));
    writeFile(root.filePath(".DS_Store"));
    QDir(root.path()).mkpath("System Volume Information");
    QDir(root.path()).mkpath("$RECYCLE.BIN");
    QDir(root.path()).mkpath(".Trashes");
    // Both links lead to things that would be listed under their own names, so it is the link that
    // is refused and not its target. The FIFO and the socket below end in ".jpg" for the same
    // reason: a picture's name is not enough.
    ASSERT_EQ(::symlink("b.JPG", QFile::encodeName(root.filePath("link.jpg")).constData()), 0);
    ASSERT_EQ(::symlink("A", QFile::encodeName(root.filePath("linkdir")).constData()), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(root.filePath("fifo.jpg")).constData(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray sockPath = QFile::encodeName(root.filePath("s.jpg"));
    // A socket address has room for only a short path; a long temporary folder fails here instead
    // of being written past the end of the field.
    ASSERT_LT(sockPath.size(), qsizetype(sizeof(addr.sun_path)));
    qstrcpy(addr.sun_path, sockPath.constData());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    // Set after the content, because writing would move the time again.
    setMtime(root.filePath("b.JPG"), 1700000000, 123456789);

    VolumeBackend backend(root.path());
    const QList<ExplorerEntry> top = test::runSync(backend.list(QString()));
    ::close(sock);
    // Ends the test on a mismatch, since the two entries are read by index below.
    ASSERT_EQ(pathsOf(top), (QStringList{"A", "b.JPG"}));
    EXPECT_TRUE(top[0].isDir);
    EXPECT_EQ(top[0].kind, EntryKind::folder);
    EXPECT_EQ(top[0].size, std::nullopt);
    EXPECT_EQ(top[1].kind, EntryKind::image);
    EXPECT_EQ(top[1].size, 5);
    // Nanoseconds are cut to microseconds, not rounded: 123456789 becomes 123456.
    EXPECT_EQ(top[1].modified, Timestamp::fromUs(1700000000123456LL));

    EXPECT_EQ(pathsOf(test::runSync(backend.list("A"))), (QStringList{"A/x.txt"}));

    EXPECT_EQ(errnoOf(backend.list("missing")), ENOENT);
    // A roll whose folder is gone fails rather than reading as empty.
    EXPECT_EQ(errnoOf(VolumeBackend(root.filePath("missing")).media()), ENOENT);
    EXPECT_EQ(errnoOf(backend.list("b.JPG")), ENOTDIR);
    // The form of the path is refused, whether or not something is there: "/etc" exists and still
    // gives EINVAL rather than a listing.
    for (const char *bad : {"../x", "/etc", "A//x", "A/..", "A/./x"})
        EXPECT_EQ(errnoOf(backend.list(QString::fromUtf8(bad))), EINVAL) << bad;
}

TEST(VolumeBackendTest, HomeWalkKeepsToPictureFoldersAndSkipsProjects) {
    TempHome home;
    // A German desktop: the pictures folder is "Bilder".
    writeFile(home.path(".config/user-dirs.dirs"), "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
    // No "Movies": the other folders are walked all the same. "elsewhere" lies outside
    // every walked folder; "outside" is reached only through a link.
    for (const char *file : {"Bilder/a.jpg", "Pictures/p.heic", "Videos/v.mp4", "Documents/app/package.json",
                             "Documents/app/assets/logo.png", "Documents/trip/d.cr3", "Documents/trip/notes.txt",
                             "Desktop/X.APP/icon.png", "Desktop/Photos Library.photoslibrary/m.jpg",
                             "Desktop/Final Cut.fcpbundle/f.mov", "Desktop/library/l.jpg", "Desktop/Library/L.jpg",
                             "Downloads/.hidden/h.jpg", "elsewhere/e.jpg", "outside/o.jpg"})
        writeFile(home.path(QString::fromUtf8(file)));
    // Placed inside a folder that is walked, so only the rule about links keeps o.jpg out.
    ASSERT_EQ(::symlink(QFile::encodeName(home.path("outside")).constData(),
                        QFile::encodeName(home.path("Desktop/linked")).constData()),
              0);

    VolumeBackend backend(home.dir.path());
    ASSERT_TRUE(backend.isHomeLike());
    QStringList found = pathsOf(test::runSync(backend.media()));
    found.sort();
    // Documents/app is left out as a whole because of its package.json, logo.png included. Bundles
    // are recognised in any case, as X.APP shows, while "Library" is matched exactly, so "library"
    // stays. Hidden folders are skipped, and so is a folder that is not one of the home's picture
    // folders.
    EXPECT_EQ(found, (QStringList{"Bilder/a.jpg", "Desktop/library/l.jpg", "Documents/trip/d.cr3", "Pictures/p.heic",
                                  "Videos/v.mp4"}));

    // Any other root is walked whole.
    VolumeBackend volume(home.path("Desktop"));
    QStringList whole = pathsOf(test::runSync(volume.media()));
    whole.sort();
    // The rules for bundles, "Library" and links hold for this root too; what falls away is only
    // the restriction to certain folders.
    EXPECT_EQ(whole, (QStringList{"library/l.jpg"}));
}

namespace {

// 30,000 empty JPEGs with distinct mtimes, 300 in each of 100 folders; made once.
class LargeTreeTest : public ::testing::Test {
protected:
    static constexpr int kFolders = 100;
    static constexpr int kFiles = 30000;

    // Runs once for the suite, so its tests share the tree and must leave it unchanged.
    static void SetUpTestSuite()
    {
        tree = new QTemporaryDir();
        for (int i = 0; i < kFiles; ++i) {
            const QString path = tree->filePath(QStringLiteral("%1/IMG_%2.JPG").arg(i % kFolders).arg(i));
            // The first 100 files fall into 100 different folders, 0 to 99, so each folder is made
            // exactly once. File 12345 goes to "45/IMG_12345.JPG".
            if (i < kFolders)
                QDir().mkpath(QFileInfo(path).path());
            const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            // One second apart, so no two files tie and the order by time is fully determined.
            const struct timespec times[2] = {{1600000000 + i, 0}, {1600000000 + i, 0}};
            ::futimens(fd, times);
            ::close(fd);
        }
    }
    static void TearDownTestSuite()
    {
        delete tree;
        tree = nullptr;
    }

    static QTemporaryDir *tree;
};

QTemporaryDir *LargeTreeTest::tree = nullptr;

// Whoever lists a source's media and cancels its listing when it goes, as a screen
// does; it holds the only reference to the backend.
struct MediaCaller {
    std::shared_ptr<ExplorerBackend> backend;
    std::shared_ptr<CancelToken> listing = CancelToken::create();
    // The body of a destructor runs before the members go, so the cancel is given while the
    // backend still exists.
    ~MediaCaller() { listing->cancel(); }
};

} // namespace

// 30,000 files are there and 20,000 come back. The strict comparison works because no two times
// are equal.
TEST_F(LargeTreeTest, WalkStopsAtTheLimitNewestFirst) {
    const QList<ExplorerEntry> media = test::runSync(VolumeBackend(tree->path()).media());
    ASSERT_EQ(media.size(), 20000);
    for (qsizetype i = 1; i < media.size(); ++i)
        ASSERT_GT(*media[i - 1].modified, *media[i].modified);
}

TEST_F(LargeTreeTest, WalkEndsWhenItsCallerGoesAway) {
    // Each folder the walk opens shows up here, so the folders it reached are counted.
    const int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watcher, 0);
    // The watches are set after the tree was made, so only the walk's own opens are counted. The
    // folders are named 0 to 99.
    for (int i = 0; i < kFolders; ++i)
        ASSERT_GE(::inotify_add_watch(watcher, QFile::encodeName(tree->filePath(QString::number(i))).constData(),
                                      IN_OPEN | IN_ONLYDIR),
                  0);

    // Declared outside the block so that the task can outlive the caller that started it.
    std::optional<QCoro::Task<QList<ExplorerEntry>>> walking;
    {
        // The caller owns the backend alone, so at the end of this block the listing is cancelled
        // and the backend released while the task is still pending. The walk must not depend on
        // either of them being around.
        MediaCaller caller{std::make_shared<VolumeBackend>(tree->path())};
        walking.emplace(caller.backend->media(caller.listing));
    } // the caller goes, and the backend with it, while the walk has barely begun

    // No list reaches whoever still awaits: a partial one would pass for the whole roll.
    EXPECT_THROW(test::runSync(std::move(*walking), 10s), CopyCancelled);
    int opened = 0;
    // Aligned because the events are read in place as structures.
    alignas(inotify_event) char buffer[64 * 1024];
    // The descriptor does not block, so read fails once the queue is empty, and that ends the
    // loop. Events vary in length: each step skips the fixed part plus the len bytes of name
    // behind it.
    for (ssize_t n; (n = ::read(watcher, buffer, sizeof buffer)) > 0;) {
        for (char *p = buffer; p < buffer + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event *>(p)->len)
            opened += (reinterpret_cast<inotify_event *>(p)->mask & IN_OPEN) ? 1 : 0;
    }
    ::close(watcher);
    EXPECT_LT(opened, kFolders / 2) << "folders walked after the cancel";

    // A token of its own: a later listing of the same tree is whole.
    MediaCaller next{std::make_shared<VolumeBackend>(tree->path())};
    // 20,000 is the walk's limit, so this is a full result and not one cut short by the earlier
    // cancel.
    EXPECT_EQ(test::runSync(next.backend->media(next.listing)).size(), 20000);
}

namespace {

struct CopyRun {
    QList<std::pair<std::int64_t, std::int64_t>> progress;
    qint64 tapped = 0;
    QString hex;
};

// Copies with a tap that hashes and a progress callback that keeps every report. The hasher is
// shared with the tap and read only after runSync has returned, when no further chunk can arrive.
CopyRun copyWithHash(VolumeBackend &backend, const QString &path, const QString &target,
                     std::shared_ptr<CancelToken> token = CancelToken::create())
{
    CopyRun run;
    auto hasher = std::make_shared<Blake3Hasher>();
    test::runSync(backend.copyFile(
        fileEntry(path), target,
        [&run](std::int64_t done, std::int64_t total) { run.progress << std::pair{done, total}; }, token,
        [hasher](QByteArrayView chunk) { hasher->add(chunk); }));
    run.tapped = hasher->byteCount();
    run.hex = hasher->finish().hex();
    return run;
}

using test::b3sum;

} // namespace

TEST(VolumeBackendTest, CopyIsExactWithTapProgressAndMtime) {
    QTemporaryDir root;
    VolumeBackend backend(root.path());
    // Nothing at all, one byte on either side of 65,536, and a file of many chunks.
    for (const qint64 size : {qint64(0), qint64(65535), qint64(65537), qint64(10 * 1000 * 1000)}) {
        QByteArray bytes(size, Qt::Uninitialized);
        // Seeded with the size, so a failure comes back with the same bytes on the next run.
        QRandomGenerator gen(size);
        for (qint64 i = 0; i < size; ++i)
            bytes[i] = char(gen.bounded(256));
        const QString name = QStringLiteral("src_%1.jpg").arg(size);
        writeFile(root.filePath(name), bytes);
        setMtime(root.filePath(name), 1650000000, 987654321);
        const QString target = root.filePath(QStringLiteral("out_%1").arg(size));

        const CopyRun run = copyWithHash(backend, name, target);
        QFile out(target);
        ASSERT_TRUE(out.open(QIODevice::ReadOnly));
        EXPECT_TRUE(out.readAll() == bytes) << size;
        EXPECT_EQ(run.tapped, size);
        // The hash gathered while copying must equal the one b3sum computes from the finished
        // target, which ties the tap to what was really written.
        EXPECT_EQ(run.hex, b3sum(target)) << size;
        // An empty file reports no progress, so a caller cannot wait for a last report to learn
        // that the copy is done.
        if (size == 0) {
            EXPECT_TRUE(run.progress.isEmpty());
        } else {
            ASSERT_FALSE(run.progress.isEmpty());
            EXPECT_EQ(run.progress.last(), (std::pair<std::int64_t, std::int64_t>{size, size}));
            // Each report must be larger than the one before, with no repeats.
            for (qsizetype i = 1; i < run.progress.size(); ++i)
                EXPECT_LT(run.progress[i - 1].first, run.progress[i].first);
        }
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1650000000);
        EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    }
}

TEST(VolumeBackendTest, CopyCancelsBetweenChunksAndRefusesOddSources) {
    QTemporaryDir root;
    VolumeBackend backend(root.path());
    // Four chunks, so that three are still to come when the first one cancels.
    writeFile(root.filePath("big.mov"), QByteArray(4 * VolumeBackend::kChunkSize, 'x'));
    auto token = CancelToken::create();
    const QString target = root.filePath("partial");
    // Cancelled from the reading thread after the first chunk: that chunk is written, no other.
    EXPECT_THROW(test::runSync(backend.copyFile(fileEntry("big.mov"), target, {}, token,
                                                [token](QByteArrayView) { token->cancel(); })),
                 CopyCancelled);
    EXPECT_EQ(QFileInfo(target).size(), VolumeBackend::kChunkSize);

    // One name for all refused sources: none of them may leave even an empty target behind.
    const QString never = root.filePath("never");
    EXPECT_EQ(errnoOf(backend.copyFile(fileEntry("gone.jpg"), never, {}, CancelToken::create(), {})),
              ENOENT);
    EXPECT_FALSE(QFileInfo::exists(never));

    // Nobody writes to this FIFO, so an ordinary open for reading would wait forever. The limit of
    // five seconds below turns such a hang into a failure.
    ASSERT_EQ(::mkfifo(QFile::encodeName(root.filePath("fifo.jpg")).constData(), 0600), 0);
    try {
        test::runSync(backend.copyFile(fileEntry("fifo.jpg"), never, {}, CancelToken::create(), {}),
                      5s);
        ADD_FAILURE() << "a FIFO was copied";
    } catch (const FileSystemError &e) {
        EXPECT_EQ(e.message(), "Not a regular file");
        EXPECT_EQ(e.path(), root.filePath("fifo.jpg"));
    }
    EXPECT_FALSE(QFileInfo::exists(never));

    for (const char *bad : {"../x.jpg", "/etc/passwd", ""})
        EXPECT_EQ(errnoOf(backend.copyFile(fileEntry(bad), never, {}, CancelToken::create(), {})), EINVAL)
            << bad;
}

TEST(VolumeBackendTest, EventLoopKeepsTurningDuringALargeCopy) {
    QTemporaryDir root;
    const QString source = root.filePath("huge.mp4");
    {
        const int fd = ::open(QFile::encodeName(source).constData(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 1LL << 30), 0); // sparse: reads are fast, nothing is stored
        ::close(fd);
    }
    VolumeBackend backend(root.path());
    test::LoopPace busy;
    busy.start();
    // Writing to /dev/null costs almost nothing and stores nothing, so the gigabyte needs no disk
    // space on either side.
    test::runSync(backend.copyFile(fileEntry("huge.mp4"), "/dev/null", {}, CancelToken::create(), {}),
                  120s);
    busy.stop();
    // A copy on the loop would hold back every tick until it ended; a copy faster than
    // a few ticks shows nothing either way.
    if (busy.pace().elapsedMs >= 200) {
        // Measured against an idle loop rather than a fixed number, so a slow machine does not
        // fail the test by itself.
        EXPECT_TRUE(test::keptPace(busy.pace(), test::idlePaceLike(busy.pace())));
    }
}

TEST(VolumeBackendTest, ThumbnailAsksTheHostForMediaOnly) {
    QTemporaryDir root;
    int calls = 0;
    Value asked;
    bool fail = false;
    test::HostRig rig([&](const MethodCall &call, const MethodResult &r) {
        if (call.method != "file.thumbnail")
            return false;
        // Counts only preview requests, which lets the test show further down that refused entries
        // never got this far.
        ++calls;
        asked = call.arguments;
        if (fail)
            r.error("EIO", "no preview");
        else
            r.success(QByteArray("\xff\xd8jpeg"));
        return true;
    });
    VolumeBackend backend(root.path(), *rig.system);
    const ExplorerEntry photo = fileEntry("DCIM/a.jpg");
    EXPECT_EQ(test::runSync(backend.thumbnail(photo, 320)), QByteArray("\xff\xd8jpeg"));
    // The host gets the full path, the root joined with the entry's relative one, and the pixel
    // size unchanged.
    EXPECT_EQ(asked, Value(ValueMap{{"path", root.filePath("DCIM/a.jpg")}, {"px", 320}}));

    EXPECT_EQ(test::runSync(backend.thumbnail(fileEntry("n.txt"), 320)), std::nullopt);
    // A path that would leave the root never reaches the host.
    for (const char *bad : {"../a.jpg", "/etc/a.jpg", "DCIM//a.jpg"})
        EXPECT_EQ(errnoOf(backend.thumbnail(fileEntry(bad), 320)), EINVAL) << bad;
    // Still the single call of the first preview: neither the text file nor the bad paths were
    // passed on.
    EXPECT_EQ(calls, 1);

    // A host that answers with an error means "no preview" and gives an empty result. A host that
    // does not answer the method at all, as below, makes the call throw.
    fail = true;
    EXPECT_EQ(test::runSync(backend.thumbnail(photo, 1600)), std::nullopt);

    test::HostRig none([](const MethodCall &, const MethodResult &) { return false; });
    VolumeBackend unanswered(root.path(), *none.system);
    EXPECT_ANY_THROW(test::runSync(unanswered.thumbnail(photo, 320)));
}

TEST(VolumeBackendTest, ALinkOnTheWayNeverLeavesTheTree) {
    QTemporaryDir root;
    QTemporaryDir outside;
    writeFile(root.filePath("inside/x.jpg"), "in");
    writeFile(outside.filePath("secret.jpg"), "out");
    writeFile(outside.filePath("sub/deeper.jpg"), "out");
    // One link directly below the root and one a folder deeper, so a check of the first path part
    // alone would not be enough.
    makeLink(outside.path(), root.filePath("link"));
    makeLink(outside.path(), root.filePath("inside/nested"));
    int hostCalls = 0;
    test::HostRig rig([&](const MethodCall &, const MethodResult &r) {
        ++hostCalls;
        r.success(QByteArray("jpeg"));
        return true;
    });
    VolumeBackend backend(root.path(), *rig.system);
    const QString target = root.filePath("copy");
    for (const char *path : {"link", "link/sub", "inside/nested"})
        EXPECT_EQ(errnoOf(backend.list(QString::fromUtf8(path))), ELOOP) << path;
    for (const char *path : {"link/secret.jpg", "link/sub/deeper.jpg", "inside/nested/secret.jpg"}) {
        EXPECT_EQ(errnoOf(backend.copyFile(fileEntry(QString::fromUtf8(path)), target, {}, CancelToken::create(), {})),
                  ELOOP)
            << path;
        EXPECT_EQ(errnoOf(backend.thumbnail(fileEntry(QString::fromUtf8(path)), 320)), ELOOP) << path;
    }
    // Checked before the allowed copy below, which writes to this same target.
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_EQ(hostCalls, 0);
    // A link as the file itself is refused too; the tree's own files still go.
    makeLink(QStringLiteral("x.jpg"), root.filePath("inside/alias.jpg"));
    EXPECT_EQ(errnoOf(backend.copyFile(fileEntry("inside/alias.jpg"), target, {}, CancelToken::create(), {})), ELOOP);
    test::runSync(backend.copyFile(fileEntry("inside/x.jpg"), target, {}, CancelToken::create(), {}));
    QFile copied(target);
    ASSERT_TRUE(copied.open(QIODevice::ReadOnly));
    EXPECT_EQ(copied.readAll(), "in");
    // Neither link adds anything to the roll, and the file made by the copy has no extension that
    // would count as media.
    EXPECT_EQ(pathsOf(test::runSync(backend.media())), QStringList{"inside/x.jpg"});
}

TEST(VolumeBackendTest, AHomePictureFolderKeptElsewhereIsFollowed) {
    TempHome home;
    QTemporaryDir elsewhere;
    writeFile(elsewhere.filePath("photos/2024/p.jpg"), "picture");
    writeFile(elsewhere.filePath("secret/s.jpg"), "not for the roll");
    writeFile(home.path("Documents/d.jpg"), "document");
    // The home's own picture folder is itself the link here, which is the one place where a link
    // is followed.
    makeLink(elsewhere.filePath("photos"), home.path("Pictures"));
    // Below the followed folder, links are not followed again.
    makeLink(elsewhere.filePath("secret"), elsewhere.filePath("photos/2024/more"));

    VolumeBackend backend(home.dir.path());
    ASSERT_TRUE(backend.isHomeLike());
    QStringList found = pathsOf(test::runSync(backend.media()));
    found.sort();
    EXPECT_EQ(found, (QStringList{"Documents/d.jpg", "Pictures/2024/p.jpg"}));

    const QList<ExplorerEntry> top = test::runSync(backend.list(QString()));
    // Pictures is listed as a folder although it is a link, while links elsewhere are left out of
    // listings.
    EXPECT_EQ(pathsOf(top), (QStringList{"Documents", "Pictures"}));
    EXPECT_TRUE(top[1].isDir);
    EXPECT_EQ(pathsOf(test::runSync(backend.list("Pictures/2024"))), QStringList{"Pictures/2024/p.jpg"});
    // Following the first link gives no right to the next one: "more" lies inside the followed
    // folder and is still refused, for listing and for copying.
    EXPECT_EQ(errnoOf(backend.list("Pictures/2024/more")), ELOOP);

    const QString target = home.path("copy");
    test::runSync(backend.copyFile(fileEntry("Pictures/2024/p.jpg"), target, {}, CancelToken::create(), {}));
    QFile copied(target);
    ASSERT_TRUE(copied.open(QIODevice::ReadOnly));
    EXPECT_EQ(copied.readAll(), "picture");
    EXPECT_EQ(errnoOf(backend.copyFile(fileEntry("Pictures/2024/more/s.jpg"), target, {}, CancelToken::create(), {})),
              ELOOP);
}

namespace {

// The soft limit on open files for one test.
class OpenFileLimit {
public:
    // Lowers only the soft limit. The hard one stays, so the destructor can raise the soft limit
    // again without special rights. Callers check set() before they rely on the limit.
    explicit OpenFileLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &m_old);
        rlimit lowered = m_old;
        lowered.rlim_cur = soft;
        m_set = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &m_old); }
    bool set() const { return m_set; }

private:
    rlimit m_old{};
    bool m_set = false;
};

} // namespace

TEST(VolumeBackendTest, ATreeDeeperThanTheOpenFileLimitIsWalkedWhole) {
    QTemporaryDir root;
    // 400 levels: "d/d/…/d/deep.jpg", made level by level beneath the one above.
    UniqueFd level(::open(QFile::encodeName(root.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    QString rel;
    for (int i = 0; i < 400; ++i) {
        ASSERT_EQ(::mkdirat(level.get(), "d", 0755), 0);
        // The new folder is opened through the old descriptor before reset closes that one, so
        // only one level is open at any time.
        level.reset(::openat(level.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(level.valid());
        rel += QStringLiteral("d/");
    }
    UniqueFd photo(::openat(level.get(), "deep.jpg", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::write(photo.get(), "deep", 4), 4);
    photo.reset();
    level.reset();
    writeFile(root.filePath("top.jpg"), "top");

    VolumeBackend backend(root.path());
    QStringList found;
    {
        // 256 descriptors for 400 levels: a walk that kept every folder on its way open would run
        // out. The limit ends with this block, so the checks after it run under the usual one.
        OpenFileLimit limit(256);
        ASSERT_TRUE(limit.set());
        // Taken before the copy, which puts out.jpg into the root, where a later walk would find
        // it too.
        found = pathsOf(test::runSync(backend.media()));
        // The deepest photo copies too, beneath the root one level at a time.
        test::runSync(backend.copyFile(fileEntry(rel + QStringLiteral("deep.jpg")), root.filePath("out.jpg"), {},
                                       CancelToken::create(), {}));
    }
    found.sort();
    EXPECT_EQ(found, (QStringList{rel + QStringLiteral("deep.jpg"), QStringLiteral("top.jpg")}));
    QFile out(root.filePath("out.jpg"));
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    EXPECT_EQ(out.readAll(), "deep");
}
