// The camera methods through the real system channel on a test folder that
// libgphoto2's folder driver serves as a camera: listing, downloads with their
// events and digests, cancels and thumbnails.
#include "camera_rig.h"

#include "b3sum_oracle.h"
#include "media_fixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace mv;
using namespace std::chrono_literals;
using mv::test::CameraRig;
using mv::test::CardFolder;

namespace {

// BLAKE3 of a file as the test oracle computes it, independent of the digest the bridge reports.
// Empty when the oracle returns no sums.
QString b3(const QString &path) {
    const QStringList sums = test::b3sum({}, {path});
    return sums.isEmpty() ? QString() : sums.first();
}

// Hidden and System bring in dot files, broken links and special files, so an empty result means
// that nothing at all was left behind, partial files included.
QStringList listing(const QString &dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden, QDir::Name);
}

// The marker keeps a file that can't be opened apart from one that is empty.
QByteArray fileBytes(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Names in the order of the reply. A value that is no list gives an empty result, but each item of
// a list must carry a text "name", as the pointer is dereferenced unchecked.
QStringList names(const Value &items) {
    QStringList out;
    if (const ValueList *list = items.list())
        for (const Value &i : *list)
            out << *i["name"].string();
    return out;
}

// A rig with the card folder attached and read.
struct ReadyCamera : ::testing::Test {
    // Declared before the rig so that it is destroyed after it: members go in reverse order, and
    // the folder must exist for as long as the rig serves it as a camera.
    CardFolder card;
    std::unique_ptr<CameraRig> rig;
    QString id;

    void SetUp() override {
        rig = std::make_unique<CameraRig>(
            [&](test::TestCameraPlatform &p) { p.setCameras({test::folderCamera(card.root.path())}); });
        id = rig->waitForCamera(true);
        // A fatal failure in SetUp makes googletest skip the test body, so the tests can rely on a
        // usable id.
        ASSERT_FALSE(id.isEmpty());
    }

    // Sends one complete download request for the fixture's camera and returns its reply. Tests
    // that need a missing field, "fill" or two overlapping downloads build their own arguments.
    MethodReply download(const QString &path, const QString &dir, const QString &name, const QString &token) {
        return rig->call("camera.download",
                         ValueMap{{"id", id}, {"path", path}, {"dir", dir}, {"name", name}, {"token", token}});
    }
};

TEST_F(ReadyCamera, Listing) {
    const std::optional<ValueMap> cam = rig->camera(id);
    ASSERT_TRUE(cam);
    const Value c(*cam);
    EXPECT_EQ(c["name"], Value("Directory Browse"));
    EXPECT_EQ(c["kind"], Value("Camera"));
    EXPECT_EQ(c["transport"], Value("other"));
    EXPECT_EQ(c["ready"], Value(true));
    EXPECT_EQ(c["locked"], Value(false));
    EXPECT_EQ(c["canEject"], Value(true));
    // The count covers files and not folders: the five names below, all in DCIM/100TEST, while
    // MISC is empty.
    EXPECT_EQ(c["count"], Value(5));

    // In QString's sort order, where capitals come before small letters, so "odd name" is last.
    // The sorted replies are compared with this list directly.
    const QStringList dcimFiles{"BAD_0002.JPG", "BIG_0001.JPG", "CLIP_0003.MOV", "CLIP_0003.THM",
                                QStringLiteral("odd name é.jpg")};
    struct Case {
        const char *what;
        Value args;
        QStringList names;  // sorted; the folder's items
        QString pathPrefix; // what each item's path starts with
    };
    // A path that is absent, empty or not text means the top of the card. Otherwise item paths
    // start with the path exactly as sent plus one slash, without tidying: "/DCIM//100TEST/" gives
    // "/DCIM//100TEST//BIG_0001.JPG".
    const Case cases[] = {
        {"empty path", ValueMap{{"id", id}, {"path", ""}}, {"DCIM", "MISC"}, ""},
        {"no path", ValueMap{{"id", id}}, {"DCIM", "MISC"}, ""},
        {"path not text", ValueMap{{"id", id}, {"path", 7}}, {"DCIM", "MISC"}, ""},
        {"plain", ValueMap{{"id", id}, {"path", "DCIM/100TEST"}}, dcimFiles, "DCIM/100TEST/"},
        {"extra slashes", ValueMap{{"id", id}, {"path", "/DCIM//100TEST/"}}, dcimFiles, "/DCIM//100TEST//"},
        {"empty folder", ValueMap{{"id", id}, {"path", "MISC"}}, {}, "MISC/"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const MethodReply r = rig->call("camera.children", k.args);
        ASSERT_TRUE(r.isSuccess()) << r.message.toStdString();
        QStringList got = names(r.value);
        // The order in which the camera lists its files isn't part of what is checked, so the
        // names are sorted first.
        got.sort();
        EXPECT_EQ(got, k.names);
        for (const Value &item : *r.value.list()) {
            EXPECT_EQ(*item["path"].string(), k.pathPrefix + *item["name"].string());
            const bool dir = item["dir"] == Value(true);
            // Files carry "size" and folders carry "count", never both. "created" is left out
            // altogether rather than sent as null.
            EXPECT_EQ(item.map()->contains(QStringLiteral("size")), !dir);
            EXPECT_EQ(item.map()->contains(QStringLiteral("count")), dir);
            EXPECT_FALSE(item.map()->contains(QStringLiteral("created")));
        }
    }
    const MethodReply top = rig->call("camera.children", ValueMap{{"id", id}});
    for (const Value &item : *top.value.list())
        if (item["name"] == Value("DCIM")) {
            // Counts direct children: DCIM holds the single folder 100TEST, not the five files
            // inside it.
            EXPECT_EQ(item["count"], Value(1LL));
        }

    struct Failure {
        const char *method;
        Value args;
        const char *code;
        QString message;
    };
    // An id that is missing, not text or unknown gives the same "gone". Paths are matched with
    // case, so "100test" isn't found, and a file asked for as a folder, or a folder asked for as a
    // file, counts as not found too. The messages quote the path as it was sent.
    const Failure failures[] = {
        {"camera.children", ValueMap{{"id", id}, {"path", "DCIM/100TEST/BIG_0001.JPG"}}, "not_found",
         "No folder DCIM/100TEST/BIG_0001.JPG on Directory Browse"},
        {"camera.children", ValueMap{{"id", id}, {"path", "DCIM/100test"}}, "not_found",
         "No folder DCIM/100test on Directory Browse"},
        {"camera.children", ValueMap{{"path", ""}}, "gone", "That device is no longer connected."},
        {"camera.children", ValueMap{{"id", 3}}, "gone", "That device is no longer connected."},
        {"camera.media", Value(), "gone", "That device is no longer connected."},
        {"camera.media", ValueMap{{"id", "nope"}}, "gone", "That device is no longer connected."},
        {"camera.thumbnail", ValueMap{{"id", id}, {"path", "DCIM/100TEST"}}, "not_found",
         "DCIM/100TEST is no longer on the device."},
        {"camera.download", ValueMap{{"id", id}, {"path", "DCIM/NOPE.JPG"}}, "not_found",
         "DCIM/NOPE.JPG is no longer on the device."},
    };
    for (const Failure &f : failures) {
        SCOPED_TRACE(std::string(f.method) + " " + f.args.debugString().toStdString());
        const MethodReply r = rig->call(QString::fromLatin1(f.method), f.args);
        ASSERT_TRUE(r.isError());
        EXPECT_EQ(r.code, QLatin1String(f.code));
        EXPECT_EQ(r.message, f.message);
    }

    // Unlike "camera.children", this gives one flat list of the files in all folders, with paths
    // from the top of the card. The corrupt JPEG and the THM file are listed like the others.
    const MethodReply media = rig->call("camera.media", ValueMap{{"id", id}});
    ASSERT_TRUE(media.isSuccess());
    QStringList paths;
    for (const Value &item : *media.value.list()) {
        paths << *item["path"].string();
        EXPECT_EQ(item["dir"], Value(false));
        if (item["name"] == Value("BIG_0001.JPG")) {
            EXPECT_EQ(item["size"], Value(static_cast<long long>(QFileInfo(card.big).size())));
        }
    }
    paths.sort();
    QStringList expected;
    for (const QString &n : dcimFiles)
        expected << "DCIM/100TEST/" + n;
    EXPECT_EQ(paths, expected);

    // Names outside the seven, "camera." ones included, are not the bridge's.
    for (const char *name : {"camera.foo", "camera.List", "Camera.list"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(rig->call(QString::fromLatin1(name), ValueMap{{"id", id}}).isNotImplemented());
        // Besides the reply, the rig must report that the bridge didn't take the call, which tells
        // a declined name from one taken and then answered as not implemented.
        EXPECT_FALSE(rig->lastTaken());
    }
}

TEST_F(ReadyCamera, DownloadsClaimANewNameAndReportTheDigestOfWhatWasWritten) {
    QTemporaryDir out;
    const QString src = "DCIM/100TEST/BIG_0001.JPG";
    const QString source = b3(card.big);
    const QByteArray before = "an earlier photo";

    struct Case {
        const char *what;
        std::function<QString(const QString &dir)> prepare; // answers the "dir" to send
        QString name;
        QString saved; // the name the file gets
    };
    // A name in use gets a number before its extension, so IMG.JPG becomes IMG-1.JPG. A symbolic
    // link counts as in use: writing through it would overwrite the file it points to.
    const Case cases[] = {
        {"empty folder", [](const QString &d) { return d; }, "IMG.JPG", "IMG.JPG"},
        {"trailing slash", [](const QString &d) { return d + "/"; }, "IMG.JPG", "IMG.JPG"},
        {"name taken",
         [&](const QString &d) {
             test::fixtures::writeFile(d + "/IMG.JPG", before);
             return d;
         },
         "IMG.JPG", "IMG-1.JPG"},
        {"link at the name",
         [&](const QString &d) {
             test::fixtures::writeFile(d + "/target", before);
             QFile::link(d + "/target", d + "/IMG.JPG");
             return d;
         },
         "IMG.JPG", "IMG-1.JPG"},
        {"odd name", [](const QString &d) { return d; }, QStringLiteral("odd name é.jpg"),
         QStringLiteral("odd name é.jpg")},
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // Each case gets its own folder, so files from one can't make a name taken in the next.
        // The increment happens here, so folder "0" goes with token "t1".
        const QString dir = out.filePath(QString::number(n++));
        ASSERT_TRUE(QDir().mkpath(dir));
        const QString sent = k.prepare(dir);
        const QString token = QStringLiteral("t") + QString::number(n);
        const MethodReply r = download(src, sent, k.name, token);
        ASSERT_TRUE(r.isSuccess()) << r.message.toStdString();
        // Built from `dir` and not from `sent`, so a trailing slash in the request must not show
        // up as a double slash in the reply.
        EXPECT_EQ(r.value, Value(dir + "/" + k.saved));
        EXPECT_EQ(b3(dir + "/" + k.saved), source);
        // Only the link case makes a "target" file. There the link must still be a link and its
        // target unchanged; in the plain taken case the earlier file must keep its bytes.
        if (QFileInfo::exists(dir + "/target")) {
            EXPECT_TRUE(QFileInfo(dir + "/IMG.JPG").isSymLink());
            EXPECT_EQ(fileBytes(dir + "/target"), before);
        } else if (k.saved != k.name) {
            EXPECT_EQ(fileBytes(dir + "/" + k.name), before);
        }
        // The reply can arrive before the last events have been delivered, so the queue is emptied
        // before they are read.
        test::drainEvents();
        const std::vector<ValueMap> events = rig->downloadEvents(token);
        ASSERT_FALSE(events.empty());
        const Value last(events.back());
        // The closing event carries the digest along with the final byte counts, which must equal
        // the size of the file on the card.
        EXPECT_EQ(last["blake3"], Value(source));
        EXPECT_EQ(last["done"], Value(static_cast<long long>(QFileInfo(card.big).size())));
        EXPECT_EQ(last["total"], last["done"]);
    }

    // A write that differs from what was hashed shows in the digest.
    rig->writeSeam = [](char *data, std::size_t size) {
        // Flips one bit in each piece longer than 100 bytes; the size check keeps the index in
        // range.
        if (size > 100)
            data[100] ^= 0x01;
    };
    const QString dir = out.filePath("tampered");
    ASSERT_TRUE(QDir().mkpath(dir));
    const MethodReply r = download(src, dir, "IMG.JPG", "tampered");
    // The altered write isn't noticed by the download itself, which still succeeds.
    ASSERT_TRUE(r.isSuccess()) << r.message.toStdString();
    test::drainEvents();
    const std::vector<ValueMap> events = rig->downloadEvents("tampered");
    ASSERT_FALSE(events.empty());
    // The digest is of the bytes as they came from the camera, taken before the seam changes them,
    // so it still matches the source. Comparing it with a fresh hash of the saved file is what
    // reveals the difference.
    EXPECT_EQ(Value(events.back())["blake3"], Value(source));
    EXPECT_NE(b3(dir + "/IMG.JPG"), source);
}

// App's copier makes a copy's partial first (a name as long as a name can be) and holds
// it locked, reached through its descriptor of the folder: with "fill" the download goes
// into that very file, so the lock keeps guarding the bytes until the copy lands.
TEST_F(ReadyCamera, FillWritesIntoTheCopiersLockedPartial) {
    QTemporaryDir out;
    const int folder = ::open(QFile::encodeName(out.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // 1 + 235 + 19 characters make 255, the longest file name common Linux file systems allow. Any
    // suffix added for a temporary file or a free name would make it too long.
    const QString partial = "." + QString(235, QChar('p')) + ".murnavelle-partial";
    // O_EXCL ensures that the file is made here, so `held` refers to the very inode the download
    // has to fill.
    const int held = ::openat(folder, QFile::encodeName(partial).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    // A path through the open descriptor names this folder even if it is renamed, but it holds
    // only inside this process while `folder` stays open.
    const QString through = "/proc/self/fd/" + QString::number(folder);

    const MethodReply r =
        rig->call("camera.download", ValueMap{{"id", id}, {"path", "DCIM/100TEST/BIG_0001.JPG"}, {"dir", through},
                                              {"name", partial}, {"token", "fill"}, {"fill", true}});
    ASSERT_TRUE(r.isSuccess()) << r.message.toStdString();
    EXPECT_EQ(r.value, Value(through + "/" + partial));
    // Exactly one entry: with "fill" an existing name is no reason for a "-1" file, and no
    // temporary file remains beside it.
    EXPECT_EQ(listing(out.path()), QStringList{partial});
    struct stat named {}, mine {};
    ASSERT_EQ(::fstatat(folder, QFile::encodeName(partial).constData(), &named, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(::fstat(held, &mine), 0);
    // The lock belongs to the open file, not to its name. Writing a new file and renaming it over
    // the partial would give the same bytes under another inode, one that isn't locked.
    EXPECT_EQ(named.st_ino, mine.st_ino);
    EXPECT_EQ(b3(out.filePath(partial)), b3(card.big));
    ::close(held);
    ::close(folder);
}

TEST_F(ReadyCamera, BadDownloadRequestsWriteNothing) {
    // The target folder lies in a private one, so "../x" would land where only this
    // test looks.
    QTemporaryDir out;
    const QString dir = out.filePath("target");
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString src = "DCIM/100TEST/BIG_0001.JPG";
    struct Case {
        const char *what;
        ValueMap args;
        QString message; // empty: any text
    };
    const QString required = "dir, name and token are required";
    const QString invalid = "Invalid file name";
    // An absent name or one that isn't text counts as missing, while an empty text is an invalid
    // name, so the two get different messages. The folder failures leave their wording open.
    std::vector<Case> cases = {
        {"no dir", {{"id", id}, {"path", src}, {"name", "a.jpg"}, {"token", "t"}}, required},
        {"no name", {{"id", id}, {"path", src}, {"dir", dir}, {"token", "t"}}, required},
        {"no token", {{"id", id}, {"path", src}, {"dir", dir}, {"name", "a.jpg"}}, required},
        {"name not text", {{"id", id}, {"path", src}, {"dir", dir}, {"name", 4}, {"token", "t"}}, required},
        {"relative dir", {{"id", id}, {"path", src}, {"dir", "out"}, {"name", "a.jpg"}, {"token", "t"}}, {}},
        {"missing dir", {{"id", id}, {"path", src}, {"dir", dir + "/nope"}, {"name", "a.jpg"}, {"token", "t"}}, {}},
    };
    // Besides separators and dot names, the list has a newline and an embedded NUL. The NUL is
    // appended as a QChar, since a C string literal would end there.
    for (const QString &bad : {QString(""), QString("."), QString(".."), QString("a/b"), QString("../x"),
                               QString("a\nb"), QString("x") + QChar(0) + "y", QString("/abs.jpg")})
        cases.push_back({"bad name", {{"id", id}, {"path", src}, {"dir", dir}, {"name", bad}, {"token", "t"}}, invalid});
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.what) + " " + Value(k.args).debugString().toStdString());
        const MethodReply r = rig->call("camera.download", k.args);
        ASSERT_TRUE(r.isError());
        EXPECT_EQ(r.code, "download_failed");
        if (!k.message.isEmpty()) {
            EXPECT_EQ(r.message, k.message);
        }
        // Checked after every request, so a leftover is blamed on the case that made it.
        EXPECT_TRUE(listing(dir).isEmpty());
    }
    // A target folder that doesn't exist must not be created on the way to the error.
    EXPECT_FALSE(QFileInfo::exists(dir + "/nope"));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(dir).path() + "/x"));
}

TEST_F(ReadyCamera, CancelsEndTheDownloadAndLeaveNoFile) {
    QTemporaryDir out;
    const QString clip = "DCIM/100TEST/CLIP_0003.MOV";
    const qint64 size = QFileInfo(card.clip).size();
    // Pieces of 64 KiB, rounded up: 100000 bytes give (100000 + 65535) / 65536 = 2.
    const qint64 chunks = (size + 65535) / 65536;

    // Unslowed, the whole clip: progress is thinned out and ends at the total.
    rig->writeSeam = [](char *, std::size_t) { QThread::msleep(2); };
    ASSERT_TRUE(download(clip, out.path(), "whole.MOV", "whole").isSuccess());
    test::drainEvents();
    std::vector<ValueMap> events = rig->downloadEvents("whole");
    // The last event is the one with the digest and the one before it is the final progress, so
    // two are needed before indexing from the end.
    ASSERT_GE(events.size(), 2u);
    // Fewer than one event for every two pieces shows that progress isn't sent for each write.
    EXPECT_LT(static_cast<qint64>(events.size()), chunks / 2);
    const Value lastProgress(events[events.size() - 2]);
    EXPECT_EQ(lastProgress["done"], Value(static_cast<long long>(size)));
    EXPECT_EQ(lastProgress["total"], Value(static_cast<long long>(size)));
    // Removed so that the folder must be empty after the cancelled downloads.
    ASSERT_TRUE(QFile::remove(out.filePath("whole.MOV")));

    // Mid-download: one failure, no file. The first piece is written and told; the
    // next waits until both cancels are in, so they find the download under way.
    auto cancelsIn = std::make_shared<std::atomic<bool>>(false);
    // Shared and captured by value, because the rig keeps the seam and outlives this body: a
    // failed assertion could return while a write is still waiting on these flags.
    auto writes = std::make_shared<std::atomic<int>>(0);
    rig->writeSeam = [cancelsIn, writes](char *, std::size_t) {
        // fetch_add returns the count before adding, so only the first write sees 0 and passes
        // straight through.
        if (writes->fetch_add(1) == 0)
            return;
        const auto bound = std::chrono::steady_clock::now() + 60s; // should the test stop early
        while (!cancelsIn->load() && std::chrono::steady_clock::now() < bound)
            QThread::msleep(1);
    };
    // Filled when the replies arrive; empty until then. Both starts return at once, which leaves
    // the second download waiting behind the first.
    std::optional<MethodReply> running, queued;
    rig->start("camera.download",
               ValueMap{{"id", id}, {"path", clip}, {"dir", out.path()}, {"name", "a.MOV"}, {"token", "run"}}, &running);
    rig->start("camera.download",
               ValueMap{{"id", id}, {"path", clip}, {"dir", out.path()}, {"name", "b.MOV"}, {"token", "queued"}},
               &queued);
    // The first event proves that "run" has begun, so its cancel can't arrive too early and test
    // the queued path instead.
    ASSERT_TRUE(test::processEventsUntil([&] { return !rig->downloadEvents("run").empty(); }));
    // The waiting download is cancelled first, while the running one is still held, so it has no
    // chance to start in between.
    for (const char *token : {"queued", "run"}) {
        const MethodReply r = rig->call("camera.cancel", ValueMap{{"token", token}});
        ASSERT_TRUE(r.isSuccess());
        EXPECT_TRUE(r.value.isNull());
    }
    // Released only after both cancels are answered, so the held write resumes with its cancel
    // already in place.
    cancelsIn->store(true);
    ASSERT_TRUE(test::processEventsUntil([&] { return running && queued; }, 30s));
    for (const std::optional<MethodReply> *r : {&running, &queued}) {
        ASSERT_TRUE((*r)->isError());
        EXPECT_EQ((*r)->code, "download_failed");
        EXPECT_EQ((*r)->message, "Cancelled");
    }
    // No events at all, since a download cancelled in the queue never gets to read or report
    // anything.
    EXPECT_TRUE(rig->downloadEvents("queued").empty());
    // Covers the piece of a.MOV that was already written as well as b.MOV, which was never begun.
    EXPECT_TRUE(listing(out.path()).isEmpty());

    // Unknown and missing tokens are no error.
    for (const Value &args : {Value(ValueMap{{"token", "never"}}), Value(ValueMap{}), Value()}) {
        const MethodReply r = rig->call("camera.cancel", args);
        ASSERT_TRUE(r.isSuccess());
        EXPECT_TRUE(r.value.isNull());
    }
}

TEST_F(ReadyCamera, Thumbnails) {
    struct Case {
        const char *what;
        Value px; // null: not sent
        QString path;
        int longer; // 0: the reply is null
    };
    // Without a usable integer the size falls back to 256. The requested size is an upper limit on
    // the longer side: an image of 64 stays at 64 when 400 is asked for. A size of 0 and an
    // undecodable file both give a successful null reply, not an error.
    const Case cases[] = {
        {"px 320", 320, "DCIM/100TEST/BIG_0001.JPG", 320},
        {"no px", Value(), "DCIM/100TEST/BIG_0001.JPG", 256},
        {"px not an integer", "big", "DCIM/100TEST/BIG_0001.JPG", 256},
        {"never enlarged", 400, QStringLiteral("DCIM/100TEST/odd name é.jpg"), 64},
        {"px 0", 0, "DCIM/100TEST/BIG_0001.JPG", 0},
        {"corrupt", 256, "DCIM/100TEST/BAD_0002.JPG", 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ValueMap args{{"id", id}, {"path", k.path}};
        // The key is left out altogether for a null, so this case tests an absent size and not one
        // sent as null.
        if (!k.px.isNull())
            args.push_back({"px", k.px});
        const MethodReply r = rig->call("camera.thumbnail", args);
        ASSERT_TRUE(r.isSuccess()) << r.message.toStdString();
        if (k.longer == 0) {
            EXPECT_TRUE(r.value.isNull());
            continue;
        }
        ASSERT_TRUE(r.value.bytes());
        const QImage image = test::fixtures::decode(*r.value.bytes());
        // Only the longer side is fixed by the request; the shorter one follows from the picture's
        // shape.
        EXPECT_EQ(std::max(image.width(), image.height()), k.longer);
    }
    // The copy made for decoding is gone again.
    EXPECT_TRUE(QDir::temp().entryList({"murnavelle-camera-*"}).isEmpty());
}

} // namespace
