// The volume bridge on the system channel without real mounts: methods and bad input,
// thumbnails, look-ups on this machine's own folders, the listing of a fixture mount
// table and the tools an eject runs.
#include "volume_rig.h"

#include "fake_devices.h"
#include "media_fixtures.h"
#include "tree.h"

#include "host/volumes/deadline.h"
#include "mediakit/media_pool.h"
#include "mv_test/peak_memory.h"

#include <QDBusConnection>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <semaphore>

#include <sys/stat.h>
#include <sys/statvfs.h>

using namespace mv;
using namespace mv::host::volumes;
using mv::test::VolumeRig;

namespace {

// Records the tools an eject runs and answers as told.
class RecordingTools : public ToolRunner {
public:
    // Finishes without ever suspending, so an eject gets its answer at once and no process is
    // started.
    QCoro::Task<Outcome> run(QString program, QStringList arguments) override {
        // The program goes in front of its arguments, so one list holds the whole command line and
        // can be compared in one step.
        runs.append(QStringList{program} + arguments);
        Outcome o = answer;
        co_return o;
    }
    QList<QStringList> runs;
    // Whether the tool started, its exit code and its output. The default is a tool that ran and
    // succeeded; a test sets another answer before the call.
    Outcome answer{true, 0, {}};
};

// A bus that is never there: UDisks2 does not answer.
QDBusConnection noBus() { return QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), "mv-no-bus"); }

// A system that takes its mounts from the given file and its devices from a fake, so the result
// does not depend on what this machine has mounted.
VolumeSystem fixtureSystem(const QString &mountInfo) {
    VolumeSystem s;
    s.mountInfoPath = QFile::encodeName(mountInfo);
    s.devices = std::make_shared<test::FakeDevices>();
    return s;
}

// Gives an invalid QSize when the value holds no bytes, which equals no expected size, so a null
// reply fails the comparison instead of crashing.
QSize jpegSize(const Value &v) {
    const QByteArray *bytes = v.bytes();
    return bytes ? test::fixtures::decode(*bytes).size() : QSize();
}

} // namespace

TEST(VolumeBridge, SevenMethodsByExactNameAndNullForABadPath) {
    VolumeRig rig(VolumeRig::parts(VolumeSystem{}));
    // The counter belongs to the engine class and not to this rig, so the test compares it with
    // its value at the start and not with zero.
    const int duplicates = Engine::duplicateReplies();
    // Names that differ only in case, and one that does not exist, must be left untaken.
    for (const char *name : {"Volume.list", "volume.List", "file.Thumbnail", "FILE.REVEAL", "volume.unmount"}) {
        SCOPED_TRACE(name);
        const MethodReply reply = rig.call(QString::fromUtf8(name));
        EXPECT_FALSE(rig.lastTaken());
        EXPECT_TRUE(reply.isNotImplemented()); // the dispatcher's answer: the bridge sent none
    }
    // No arguments, no path, a number, bytes, a list in place of a map, and a text with a NUL
    // inside. The last matters because a C call would stop at the NUL and act on "/tmp/a", a
    // different file.
    const Value badPaths[] = {Value(), ValueMap{}, ValueMap{{"path", 5}}, ValueMap{{"path", QByteArray("/tmp")}},
                              ValueList{Value("/tmp")}, ValueMap{{"path", QString("/tmp/a") + QChar(0) + "b"}}};
    for (const char *name : {"volume.eject", "file.thumbnail", "file.volumeInfo", "file.freeSpace", "file.reveal"}) {
        for (const Value &args : badPaths) {
            SCOPED_TRACE(std::string(name) + " " + args.debugString().toStdString());
            const MethodReply reply = rig.call(QString::fromUtf8(name), args);
            // The bridge takes the call and answers null: a bad path is neither an error nor an
            // unknown method.
            EXPECT_TRUE(rig.lastTaken());
            ASSERT_TRUE(reply.isSuccess());
            EXPECT_TRUE(reply.value.isNull());
        }
    }
    // A second reply could still be waiting in the event queue, so it is let through before the
    // counter is compared.
    test::drainEvents();
    EXPECT_EQ(Engine::duplicateReplies(), duplicates);
}

TEST(VolumeBridge, Thumbnails) {
    QTemporaryDir dir;
    const QString photo = dir.filePath("photo.jpg");
    test::fixtures::writeFile(photo, test::fixtures::markedJpeg(1000, 750, QColor(20, 40, 220)));
    const QString clip = dir.filePath("CLIP.MOV");
    test::MediaMaker::turnedVideo(clip, 160, 120, 90);
    const QString fifo = dir.filePath("x.jpg");
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here.
    // The thumbnail code has to turn it down by its file type, not by its name.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString text = dir.filePath("notes.txt");
    test::fixtures::writeFile(text, "plain text\n");
    const QString cut = dir.filePath("x.mov");
    {
        // The first 400 bytes keep the .mov name but not a whole video, so decoding has to fail
        // and end in a null answer.
        QFile whole(clip);
        ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
        test::fixtures::writeFile(cut, whole.read(400));
    }

    VolumeRig rig(VolumeRig::parts(VolumeSystem{}));
    struct Case {
        const char *what;
        QString path;
        Value px; // null: not given
        QSize size; // empty: null answer
    };
    // The longer side is brought to px and the other follows: 1000 x 750 at 300 gives 300 x 225,
    // and at the default 256 gives 256 x 192. Only an integer counts as px, so a text or a double
    // falls back to 256, while an integer of 0 or less gives no picture. The 160 x 120 clip turned
    // by 90 degrees comes out as 120 x 160, since smaller pictures are not enlarged.
    const Case cases[] = {
        {"no px: 256", photo, Value(), {256, 192}},
        {"px as text: 256", photo, Value("300"), {256, 192}},
        {"px as a double: 256", photo, Value(300.0), {256, 192}},
        {"px 300", photo, Value(300), {300, 225}},
        {"px 0", photo, Value(0), {}},
        {"px below 0", photo, Value(-5), {}},
        {"video by its upper-case extension, turned upright", clip, Value(), {120, 160}},
        {"a FIFO named like a photo", fifo, Value(), {}},
        {"a text file", text, Value(), {}},
        {"a cut-off video", cut, Value(), {}},
        {"no such file", dir.filePath("missing.jpg"), Value(), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ValueMap args{{"path", c.path}};
        // A null px in the table means the key is left out altogether, not sent as null.
        if (!c.px.isNull())
            args.set("px", c.px);
        const MethodReply reply = rig.call("file.thumbnail", args);
        ASSERT_TRUE(reply.isSuccess());
        if (c.size.isEmpty()) {
            EXPECT_TRUE(reply.value.isNull());
            continue;
        }
        EXPECT_EQ(jpegSize(reply.value), c.size);
    }
}

TEST(VolumeBridge, VolumeInfoAndFreeSpaceHere) {
    QTemporaryDir dir;
    VolumeRig rig(VolumeRig::parts(VolumeSystem{}));
    // The path itself, never its parent: a missing one has no volume.
    EXPECT_EQ(rig.call("file.volumeInfo", ValueMap{{"path", dir.filePath("missing")}}).value, Value(ValueMap{}));
    const Value info = rig.call("file.volumeInfo", ValueMap{{"path", dir.path()}}).value;
    const QString *root = info["root"].string();
    ASSERT_NE(root, nullptr) << info.debugString().toStdString();
    // The slash is added before comparing so that a root such as "/tm" would not pass for a folder
    // under "/tmp".
    EXPECT_TRUE(*root == "/" || dir.path().startsWith(*root + "/")) << root->toStdString();

    // A folder yet to be made answers for the nearest one that exists.
    struct statvfs st {};
    // Measured on the temporary folder itself, the nearest existing parent of "new/deeper". The
    // figure below uses f_bavail, the blocks open to ordinary users, which can be fewer than all
    // the free ones.
    ASSERT_EQ(::statvfs(QFile::encodeName(dir.path()).constData(), &st), 0);
    const Value free = rig.call("file.freeSpace", ValueMap{{"path", dir.filePath("new/deeper")}}).value;
    ASSERT_TRUE(free.integer().has_value()) << free.debugString().toStdString();
    // Other programs write to this disk meanwhile: the same figure within 256 MB.
    EXPECT_NEAR(double(*free.integer()), double(st.f_bavail) * st.f_frsize, 256.0 * 1024 * 1024);
}

TEST(VolumeBridge, LookUpsFollowLinksAndHoldTheShareTheyLeadToToItsLimit) {
    QTemporaryDir dir;
    // A share mounted beside this folder, and a link to it from a folder on the disk.
    const QString share = QFileInfo(dir.path()).canonicalFilePath() + "/share";
    // The share is a plain folder on the local disk; only the fixture table calls it an sshfs
    // mount. That makes the look-ups treat it as a network share while it can still answer.
    ASSERT_TRUE(QDir().mkpath(share + "/photos"));
    ASSERT_TRUE(QDir().mkpath(dir.filePath("home")));
    const QString link = dir.filePath("home/photos");
    ASSERT_TRUE(QFile::link(share + "/photos", link));
    const QString table = dir.filePath("mountinfo");
    test::fixtures::writeFile(table, QStringLiteral("21 1 0:32 / / rw - overlay overlay rw\n"
                                                    "30 21 0:41 / %1 rw - fuse.sshfs owner@nas:/p rw\n")
                                         .arg(share)
                                         .toUtf8());
    VolumeSystem system = fixtureSystem(table);
    // Far beyond what a look at this folder takes, however busy the machine: only a
    // call that waits for the limit can miss the bound below.
    system.networkLimit = std::chrono::seconds(30);
    VolumeRig rig(VolumeRig::parts(system));

    // Answering: the link leads onto the share, and the share is what answers.
    EXPECT_EQ(rig.call("file.volumeInfo", ValueMap{{"path", link}}).value["root"], Value(share));
    // The link has to be followed before the missing "new/deeper" is dropped, otherwise the disk
    // and not the share would be asked.
    EXPECT_TRUE(rig.call("file.freeSpace", ValueMap{{"path", link + "/new/deeper"}}).value.integer().has_value());

    // The share stops answering: a look that is still stuck there holds the mount.
    auto share_ = std::make_shared<std::binary_semaphore>(0);
    // The work waits on a semaphore nobody has released, so the 10 ms run out and no result comes
    // back. It goes on blocking after that, which is why the lambda holds its own shared_ptr to
    // the semaphore.
    EXPECT_FALSE(Deadline::run<int>(QFile::encodeName(share), std::chrono::milliseconds(10), [share_] {
        share_->acquire();
        return 0;
    }));
    // Without a stuck look the calls below would simply succeed, so the test stops here if the
    // mount is not held.
    ASSERT_TRUE(Deadline::stuck(QFile::encodeName(share)));
    QElapsedTimer timer;
    timer.start();
    // With the share held, volumeInfo gives an empty map and freeSpace gives null, the same empty
    // answers as for a path they cannot look up.
    EXPECT_EQ(rig.call("file.volumeInfo", ValueMap{{"path", link}}).value, Value(ValueMap{}));
    EXPECT_TRUE(rig.call("file.freeSpace", ValueMap{{"path", link + "/new"}}).value.isNull());
    // Two calls that each waited for the 30 s limit would take about 60 s. Staying under 10 s
    // shows that they gave up at once because the mount was already stuck.
    EXPECT_LT(timer.elapsed(), 10000);
    // Paths that do not lead there still answer.
    EXPECT_EQ(rig.call("file.volumeInfo", ValueMap{{"path", dir.filePath("home")}}).value["root"], Value("/"));
    share_->release();
    QElapsedTimer wait;
    wait.start();
    // The blocked work ends on its own thread some time after the release, so the test polls for
    // it, for 30 s at most.
    while (Deadline::stuck(QFile::encodeName(share)) && wait.elapsed() < 30000)
        QThread::msleep(10);
    // Being stuck is not permanent: once the old look has returned, the share answers again.
    EXPECT_EQ(rig.call("file.volumeInfo", ValueMap{{"path", link}}).value["root"], Value(share));
}

TEST(VolumeBridge, ThumbnailsOf4KVideosAskedAtOnceStayWithinTheDecodeBudget) {
    QTemporaryDir dir;
    const QString clip = dir.filePath("clip0.mp4");
    test::MediaMaker::uhdVideo(clip, 0.6);
    constexpr int kClips = 8;
    // The clip is encoded once and copied, which gives each request a path of its own without the
    // cost of eight encodings.
    for (int i = 1; i < kClips; ++i)
        ASSERT_TRUE(QFile::copy(clip, dir.filePath(QStringLiteral("clip%1.mp4").arg(i))));
    // As many decodes at once as a large machine's pool runs.
    mediakit::MediaPool pool(kClips);
    VolumeBridge::Parts parts = VolumeRig::parts(VolumeSystem{});
    // The bridge gets a bare pointer, so the pool is declared before the rig and therefore
    // destroyed after it.
    parts.pool = &pool;
    VolumeRig rig(std::move(parts));
    test::PeakMemory memory;
    std::vector<QCoro::Task<MethodReply>> asked;
    // All the requests are made before any answer is awaited; awaiting inside this loop would run
    // the decodes one after another and never test the budget.
    for (int i = 0; i < kClips; ++i)
        asked.push_back(rig.macos.invokeMethod("file.thumbnail",
                                               ValueMap{{"path", dir.filePath(QStringLiteral("clip%1.mp4").arg(i))}}));
    for (auto &task : asked) {
        const MethodReply reply = test::runSync(std::move(task), std::chrono::seconds(120));
        ASSERT_TRUE(reply.isSuccess());
        // A 16:9 frame with its longer side at 256 is 256 * 9 / 16 = 144 high.
        EXPECT_EQ(jpegSize(reply.value), QSize(256, 144));
    }
    // Checked after the answers, so the thumbnails are still verified where memory cannot be
    // measured.
    if (!memory.usable())
        GTEST_SKIP() << "the peak of this process's memory cannot be measured here";
    // Four decodes of about 130 MB at most, each thread's freed frames handed back:
    // eight at once without a budget reach 1 GB.
    EXPECT_LT(memory.risenMb(), 600.0);
}

TEST(VolumeBridge, ListsWhatTheMountTableShows) {
    QTemporaryDir dir;
    const QString table = dir.filePath("mountinfo");
    test::fixtures::writeFile(
        table, "21 1 0:32 / / rw - overlay overlay rw\n"
               "24 21 0:7 / /run rw - tmpfs tmpfs rw\n"
               "29 21 0:40 / /media/x rw - tmpfs tmpfs rw\n"
               "30 21 0:41 / /mnt/nas\\040share rw - cifs //nas/photos rw,vers=3.1.1,username=owner\n"
               "32 21 0:43 / /mnt/dav rw - davfs https://owner:pw@dav.example/p rw\n");
    VolumeRig rig(VolumeRig::parts(fixtureSystem(table)));
    const MethodReply reply = rig.call("volume.list");
    ASSERT_TRUE(reply.isSuccess());
    const ValueList *list = reply.value.list();
    ASSERT_NE(list, nullptr);
    // Of the five mounts the two tmpfs ones are left out. The size is asserted because the entries
    // are then read by index, in the order of the table.
    ASSERT_EQ(list->size(), 3u) << reply.value.debugString().toStdString();
    const Value &root = (*list)[0];
    EXPECT_EQ(root["path"], Value("/"));
    EXPECT_EQ(root["name"], Value("/"));
    EXPECT_EQ(root["root"], Value(true));
    // The table is a fixture but "/" is real, so its size can be read from the disk.
    EXPECT_TRUE(root["total"].integer().has_value());
    const Value &share = (*list)[1];
    // Keys in App's order; none is ever null.
    QStringList keys;
    for (const auto &[key, value] : *share.map()) {
        keys << *key.string();
        EXPECT_FALSE(value.isNull());
    }
    // Nothing is mounted at the share's path, so it has no size or UUID to give, and those keys
    // are missing instead of null.
    EXPECT_EQ(keys, (QStringList{"path", "name", "removable", "ejectable", "internal", "network", "root", "fs", "remote"}));
    EXPECT_EQ(share["path"], Value("/mnt/nas share"));
    EXPECT_EQ(share["name"], Value("nas share"));
    EXPECT_EQ(share["network"], Value(true));
    EXPECT_EQ(share["ejectable"], Value(false));
    EXPECT_EQ(share["fs"], Value("SMB"));
    EXPECT_EQ(share["remote"], Value("smb://nas/photos"));
    EXPECT_EQ((*list)[2]["remote"], Value("https://dav.example/p"));
    // Searches the printed form of the whole reply, so a login name left in any field of any entry
    // would be found.
    EXPECT_FALSE(reply.value.debugString().contains("owner"));
    EXPECT_FALSE(reply.value.debugString().contains("pw@"));
}

TEST(VolumeBridge, EjectRunsTheRightTool) {
    QTemporaryDir dir;
    const QString table = dir.filePath("mountinfo");
    test::fixtures::writeFile(table, "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                     "30 21 0:41 / /media/share rw - fuse.sshfs owner@nas:/p rw\n"
                                     "31 21 8:17 / /media/card rw - vfat /dev/sdb1 rw\n");
    auto tools = std::make_shared<RecordingTools>();
    VolumeBridge::Parts parts = VolumeRig::parts(fixtureSystem(table), tools);
    // With no bus to reach UDisks2, ejecting the card has to fall back to running umount.
    parts.systemBus = noBus;
    VolumeRig rig(std::move(parts));

    struct Case {
        const char *what;
        QString path;
        ToolRunner::Outcome answer;
        QStringList run; // empty: nothing run
        std::optional<QString> error;
    };
    // The trailing slash of "/media/share/" is gone in the command. A tool that ran and failed has
    // its output passed on word for word, while one that did not start gets a message that names
    // it first. The last two paths are refused before anything is run.
    const Case cases[] = {
        {"FUSE: fusermount3, the path as one argument", "/media/share/", {true, 0, {}},
         {"fusermount3", "-u", "/media/share"}, std::nullopt},
        {"a card without UDisks2: umount", "/media/card", {true, 0, {}}, {"umount", "/media/card"}, std::nullopt},
        {"the tool's own words", "/media/card",
         {true, 32, "umount: /media/card: target is busy."}, {"umount", "/media/card"},
         QString("umount: /media/card: target is busy.")},
        {"a tool that cannot start", "/media/card", {false, -1, "No such file or directory"},
         {"umount", "/media/card"}, QString("umount could not be run: No such file or directory")},
        {"a folder inside a volume is no volume", "/media/card/DCIM", {true, 0, {}}, {},
         QString("/media/card/DCIM is not a mounted volume.")},
        {"the root is never unmounted", "/", {true, 0, {}}, {}, QString("/ is not a mounted volume.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // One rig and one recorder serve all cases, so the runs of the case before are cleared.
        // The recorder unmounts nothing and the table stays the same, which lets "/media/card" be
        // ejected again and again.
        tools->runs.clear();
        tools->answer = c.answer;
        const MethodReply reply = rig.call("volume.eject", ValueMap{{"path", c.path}});
        if (c.run.isEmpty())
            EXPECT_TRUE(tools->runs.isEmpty());
        else
            EXPECT_EQ(tools->runs, QList<QStringList>{c.run});
        if (c.error) {
            ASSERT_TRUE(reply.isError());
            EXPECT_EQ(reply.code, "eject_failed");
            EXPECT_EQ(reply.message, *c.error);
            EXPECT_TRUE(reply.details.isNull());
        } else {
            ASSERT_TRUE(reply.isSuccess()) << reply.message.toStdString();
            EXPECT_TRUE(reply.value.isNull());
        }
    }
}
