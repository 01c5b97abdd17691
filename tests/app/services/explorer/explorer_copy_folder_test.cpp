// Copies from a volume backend over temporary trees into a folder: names, whole
// trees, failures, cancels, and the order of the calls that make copies durable.

#include "app/services/explorer/explorer_copier.h"
#include "app/services/explorer/volume_backend.h"

#include "copy_rig.h"
#include "mv_test/fake_clock.h"
#include "mv_test/log_lines.h"

#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <mutex>

using namespace mv;
using namespace mv::test;
using namespace std::chrono_literals;

namespace {

class FolderCopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        src = tmp.path() + QStringLiteral("/src");
        dest = tmp.path() + QStringLiteral("/dest");
        QDir().mkpath(src);
        QDir().mkpath(dest);
        Log::instance().clear();
    }

    // The entries of a source folder ("" for the top), as the Devices tab lists them.
    QList<ExplorerEntry> listed(const QString &folder = QString()) { return runSync(backend->list(folder)); }
    ExplorerEntry entry(const QString &path) {
        const QString folder = path.contains('/') ? path.section('/', 0, -2) : QString();
        for (const ExplorerEntry &e : listed(folder))
            if (e.path == path)
                return e;
        ADD_FAILURE() << "no entry " << path.toStdString();
        return {};
    }
    ExplorerCopier::Options options(Clock *clock = nullptr, std::shared_ptr<explorercopy::CopyFileOps> ops = {}) {
        ExplorerCopier::Options o;
        o.clock = clock;
        o.fileOps = std::move(ops);
        o.stagingParent = tmp.path() + QStringLiteral("/cache");
        return o;
    }
    void copy(ExplorerCopier &copier, const QList<ExplorerEntry> &entries) {
        runSync(copier.start(entries, sourceWith(backend), FolderDestination{dest}));
        ASSERT_TRUE(copier.state() && copier.state()->finished);
    }

    QTemporaryDir tmp;
    QString src;
    QString dest;
    std::shared_ptr<VolumeBackend> backend = std::make_shared<VolumeBackend>(tmp.path() + QStringLiteral("/src"));
};

int diffTrees(const QString &a, const QString &b) {
    QProcess diff;
    diff.start(QStringLiteral("diff"), {QStringLiteral("-r"), a, b});
    diff.waitForFinished(60000);
    if (diff.exitCode() != 0)
        ADD_FAILURE() << diff.readAllStandardOutput().toStdString();
    return diff.exitCode();
}

// The durable-write calls in the order they happened, and the moment the run said finished.
class RecordingOps : public explorercopy::CopyFileOps {
public:
    int syncData(int fd, const QString &path) override {
        note(QStringLiteral("sync ") + QFileInfo(path).fileName());
        return CopyFileOps::syncData(fd, path);
    }
    durable::PlaceOutcome place(int dirFd, const QByteArray &from, const QByteArray &to,
                                const QString &folder) override {
        if (intrude && !intruded) {
            intruded = true;
            writeFile(folder + '/' + QFile::decodeName(to), "not yours");
        }
        note(QStringLiteral("place ") + QFile::decodeName(from) + QStringLiteral(" -> ") + QFile::decodeName(to));
        return CopyFileOps::place(dirFd, from, to, folder);
    }
    int syncFolder(const QString &folder) override {
        note(QStringLiteral("folder ") + folder);
        return CopyFileOps::syncFolder(folder);
    }
    void note(const QString &line) {
        std::lock_guard lock(m_mutex);
        calls << line;
    }
    QStringList taken() {
        std::lock_guard lock(m_mutex);
        return calls;
    }

    bool intrude = false;
    bool intruded = false;

private:
    std::mutex m_mutex;
    QStringList calls;
};

} // namespace

TEST_F(FolderCopyTest, TakenNamesMoveOnAndNothingIsReplaced) {
    writeFile(dest + "/img_0001.jpg", "old one");
    writeFile(dest + "/IMG_0002.JPG.murnavelle-partial", "another writer's");
    writeFile(src + "/IMG_0001.JPG", "new one");
    writeFile(src + "/IMG_0002.JPG", "two");
    writeFile(src + "/DCIM/100CANON/IMG_0003.JPG", "three a");
    writeFile(src + "/DCIM/101CANON/IMG_0003.JPG", "three b");

    ExplorerCopier copier(options());
    copy(copier, {entry("IMG_0001.JPG"), entry("IMG_0002.JPG"), entry("DCIM/100CANON/IMG_0003.JPG"),
                  entry("DCIM/101CANON/IMG_0003.JPG")});
    EXPECT_EQ(copier.state()->filesDone, 4);
    EXPECT_EQ(namesIn(dest), (QStringList{"IMG_0001 (2).JPG", "IMG_0002 (2).JPG", "IMG_0002.JPG.murnavelle-partial",
                                          "IMG_0003 (2).JPG", "IMG_0003.JPG", "img_0001.jpg"}));
    EXPECT_EQ(readAll(dest + "/img_0001.jpg"), "old one");
    EXPECT_EQ(readAll(dest + "/IMG_0001 (2).JPG"), "new one");
    EXPECT_EQ(readAll(dest + "/IMG_0002.JPG.murnavelle-partial"), "another writer's");
    EXPECT_EQ(readAll(dest + "/IMG_0002 (2).JPG"), "two");
    EXPECT_EQ(readAll(dest + "/IMG_0003.JPG"), "three a");
    EXPECT_EQ(readAll(dest + "/IMG_0003 (2).JPG"), "three b");
    EXPECT_EQ(leftovers(tmp.path()), QStringList{"dest/IMG_0002.JPG.murnavelle-partial"});
}

TEST_F(FolderCopyTest, FolderTreeLandsWhole) {
    writeFile(src + "/Trip/top.jpg", QByteArray(70000, 't'));
    writeFile(src + "/Trip/day 1/a.jpg", "a");
    writeFile(src + "/Trip/day 1/b.mov", QByteArray(200000, 'b'));
    writeFile(src + "/Trip/day 2/c.jpg", "c");
    writeFile(src + "/Trip/day 2/night/d.cr2", "d");

    ExplorerCopier copier(options());
    StateLog log(copier);
    copy(copier, {entry("Trip")});
    const CopyState &end = *copier.state();
    EXPECT_EQ(end.filesDone, 5);
    EXPECT_EQ(end.failed, 0);
    EXPECT_EQ(end.bytesDone, end.bytesTotal);
    EXPECT_EQ(end.bytesTotal, 70000 + 1 + 200000 + 1 + 1);
    EXPECT_EQ(end.headline(), QStringLiteral("5 files copied from Card to dest"));
    EXPECT_EQ(end.footnote(), dest);
    EXPECT_EQ(diffTrees(src + "/Trip", dest + "/Trip"), 0);
    EXPECT_TRUE(std::any_of(log.states.begin(), log.states.end(),
                            [](const CopyState &s) { return s.preparing && s.current == QStringLiteral("night"); }));
    EXPECT_EQ(logLines("explorer"),
              (QStringList{QStringLiteral("INFO copying 5 file(s) from Card to ") + dest,
                           QStringLiteral("INFO copy from Card: 5 done, 0 failed")}));
    EXPECT_EQ(leftovers(tmp.path()), QStringList());
}

TEST_F(FolderCopyTest, ASelectedFolderGoneBeforeTheStart) {
    writeFile(src + "/Gone/a.jpg", "a");
    const ExplorerEntry gone = entry("Gone");
    QDir(src + "/Gone").removeRecursively();

    ExplorerCopier copier(options());
    copy(copier, {gone});
    const CopyState &end = *copier.state();
    ASSERT_EQ(end.errors.size(), 1);
    EXPECT_TRUE(end.errors[0].startsWith(QStringLiteral("Could not read the folder: "))) << end.errors[0].toStdString();
    EXPECT_EQ(end.filesTotal, 0);
    EXPECT_FALSE(end.preparing);
    EXPECT_EQ(namesIn(dest), QStringList());
    EXPECT_TRUE(logMessages("explorer", LogLevel::warn).value(0).startsWith(QStringLiteral("could not list Card: ")));
    EXPECT_EQ(leftovers(tmp.path()), QStringList());
}

TEST_F(FolderCopyTest, CancelWhileFindingFiles) {
    writeFile(src + "/A/x.jpg", "x");
    writeFile(src + "/B/y.jpg", "y");
    ExplorerCopier copier(options());
    StateLog log(copier);
    log.onState = [&copier](const CopyState &s) {
        if (s.preparing && s.current == QStringLiteral("B"))
            copier.cancel();
    };
    copy(copier, {entry("A"), entry("B")});
    const CopyState &end = *copier.state();
    EXPECT_TRUE(end.cancelled);
    EXPECT_FALSE(end.preparing);
    EXPECT_EQ(end.filesDone, 0);
    EXPECT_EQ(namesIn(dest), QStringList());
    EXPECT_EQ(leftovers(tmp.path()), QStringList());
}

TEST_F(FolderCopyTest, AFileGoneAfterTheListingFailsAlone) {
    for (const char *name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"})
        writeFile(src + '/' + name, name);
    const QList<ExplorerEntry> entries = listed();
    ASSERT_EQ(entries.size(), 5);
    QFile::remove(src + "/c.jpg");

    ExplorerCopier copier(options());
    copy(copier, entries);
    const CopyState &end = *copier.state();
    EXPECT_EQ(end.filesDone, 4);
    EXPECT_EQ(end.failed, 1);
    EXPECT_EQ(end.headline(), QStringLiteral("4 copied \u00b7 1 failed"));
    EXPECT_EQ(end.footnote(), QStringLiteral("c.jpg: Could not open the file (No such file or directory)"));
    EXPECT_EQ(end.bytesDone, end.bytesTotal) << "a failed file's size counts as accounted";
    EXPECT_EQ(namesIn(dest), (QStringList{"a.jpg", "b.jpg", "d.jpg", "e.jpg"}));
    EXPECT_TRUE(logMessages("explorer", LogLevel::warn).value(0).startsWith(QStringLiteral("copy of c.jpg failed: ")));
    EXPECT_EQ(leftovers(tmp.path()), QStringList());
}

TEST_F(FolderCopyTest, CancelDuringALargeFileKeepsTheEarlierOnes) {
    writeFile(src + "/a.jpg", "a");
    writeFile(src + "/b.jpg", "b");
    {
        QFile big(src + "/c.mov");
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        ASSERT_TRUE(big.resize(100 << 20));
    }
    writeFile(src + "/d.jpg", "d");

    // Every publication moves the clock on, so each progress report of the big file shows.
    FakeClock clock;
    ExplorerCopier copier(options(&clock));
    StateLog log(copier);
    log.onState = [&](const CopyState &s) {
        clock.advance(1s);
        if (s.current == QStringLiteral("c.mov") && s.bytesDone > 2 && !s.cancelled)
            copier.cancel();
    };
    copy(copier, listed());
    const CopyState &end = *copier.state();
    EXPECT_TRUE(end.cancelled);
    EXPECT_EQ(end.filesDone, 2);
    EXPECT_EQ(end.headline(), QStringLiteral("Cancelled \u00b7 2 of 4 copied"));
    EXPECT_EQ(namesIn(dest), (QStringList{"a.jpg", "b.jpg"}));
    EXPECT_EQ(logMessages("explorer").last(), QStringLiteral("copy from Card: 2 done, 0 failed, cancelled"));
    EXPECT_EQ(leftovers(tmp.path()), QStringList());
}

TEST_F(FolderCopyTest, DataIsSyncedBeforeEachNameAndFoldersBeforeTheEnd) {
    writeFile(src + "/Trip/a.jpg", "a");
    writeFile(src + "/Trip/b.jpg", "b");
    writeFile(src + "/Trip/day/c.jpg", "c");
    auto ops = std::make_shared<RecordingOps>();
    ExplorerCopier copier(options(nullptr, ops));
    StateLog log(copier);
    log.onState = [&ops](const CopyState &s) {
        if (s.finished)
            ops->note(QStringLiteral("finished"));
    };
    copy(copier, {entry("Trip")});
    EXPECT_EQ(copier.state()->filesDone, 3);

    const QStringList calls = ops->taken();
    for (const char *name : {"a.jpg", "b.jpg", "c.jpg"}) {
        const QString partial = QString::fromLatin1(name) + QStringLiteral(".murnavelle-partial");
        const qsizetype synced = calls.indexOf(QStringLiteral("sync ") + partial);
        const qsizetype placed = calls.indexOf(QStringLiteral("place ") + partial + QStringLiteral(" -> ") + name);
        ASSERT_GE(synced, 0) << calls.join('\n').toStdString();
        EXPECT_LT(synced, placed) << name;
    }
    const qsizetype finished = calls.indexOf(QStringLiteral("finished"));
    ASSERT_EQ(finished, calls.size() - 1);
    for (const QString &folder : {dest + "/Trip", dest + "/Trip/day"}) {
        EXPECT_EQ(calls.count(QStringLiteral("folder ") + folder), 1) << folder.toStdString();
        EXPECT_LT(calls.indexOf(QStringLiteral("folder ") + folder), finished);
    }
    EXPECT_EQ(leftovers(tmp.path()), QStringList());
}

TEST_F(FolderCopyTest, ANameTakenDuringTheCopyIsLeftAlone) {
    writeFile(src + "/a.jpg", "the photo");
    auto ops = std::make_shared<RecordingOps>();
    ops->intrude = true;
    ExplorerCopier copier(options(nullptr, ops));
    copy(copier, listed());
    EXPECT_EQ(copier.state()->filesDone, 1);
    EXPECT_EQ(namesIn(dest), (QStringList{"a (2).jpg", "a.jpg"}));
    EXPECT_EQ(readAll(dest + "/a.jpg"), "not yours");
    EXPECT_EQ(readAll(dest + "/a (2).jpg"), "the photo");
    EXPECT_EQ(leftovers(tmp.path()), QStringList());
}

TEST_F(FolderCopyTest, ADestinationThatGoesAwayIsNotMadeAgain) {
    for (const char *name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"})
        writeFile(src + "/Roll/" + name, QByteArray(100000, name[0]));
    ExplorerCopier copier(options());
    StateLog log(copier);
    const QString unplugged = tmp.path() + QStringLiteral("/unplugged");
    log.onState = [&](const CopyState &s) {
        // At once, as a drive that is pulled, as the third file's copy starts.
        if (s.current == QStringLiteral("c.jpg") && QFileInfo::exists(dest)) {
            ASSERT_TRUE(QDir().rename(dest, unplugged));
        }
    };
    copy(copier, {entry("Roll")});
    const CopyState &end = *copier.state();
    // The first two may have landed before it went; the rest fail.
    EXPECT_EQ(end.filesDone + end.failed, 5);
    EXPECT_GE(end.failed, 3);
    const QString gone = QStringLiteral(": The destination folder is gone (") + dest + QLatin1Char(')');
    for (const QString &error : end.errors)
        EXPECT_TRUE(error.endsWith(gone)) << error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(dest)) << "nothing is made where the folder was";
    QDir(unplugged).removeRecursively();
    EXPECT_EQ(leftovers(tmp.path()), QStringList());
}
