// Copies from a volume backend over temporary trees into a folder: names, whole
// trees, failures, cancels, and the order of the calls that make copies durable.

#include "app/services/explorer/explorer_copier.h"
#include "app/services/explorer/volume_backend.h"

#include "copy_rig.h"
#include "mv_test/fake_clock.h"
#include "mv_test/log_lines.h"
#include "mv_test/native_temp_dir.h"
#include "mv_test/recording_file_ops.h"
#include "mv_test/tool_run.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace mv;
using namespace mv::test;
using namespace std::chrono_literals;

namespace {

// Gives each test its own temporary root with the source, the destination and the staging folder
// side by side. Because all three share that root, one leftovers(tmp.path()) call at the end of a
// test finds partial files in any of them.
class FolderCopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        src = tmp.path() + QStringLiteral("/src");
        dest = tmp.path() + QStringLiteral("/dest");
        QDir().mkpath(src);
        QDir().mkpath(dest);
        // The log is one shared instance, and some tests compare its lines exactly, so lines from
        // an earlier test must go.
        Log::instance().clear();
    }

    // The entries of a source folder ("" for the top), as the Devices tab lists them.
    QList<ExplorerEntry> listed(const QString &folder = QString()) { return runSync(backend->list(folder)); }
    // Lists the parent folder and picks the entry out, so a test copies what the backend itself
    // reports, with its size and kind. "DCIM/100CANON/IMG_0003.JPG" lists "DCIM/100CANON"; a path
    // without a slash lists the top. An unknown path fails the test and gives an empty entry.
    ExplorerEntry entry(const QString &path) {
        const QString folder = path.contains('/') ? path.section('/', 0, -2) : QString();
        for (const ExplorerEntry &e : listed(folder))
            if (e.path == path)
                return e;
        ADD_FAILURE() << "no entry " << path.toStdString();
        return {};
    }
    ExplorerCopier::Options options(Clock *clock = nullptr, std::shared_ptr<durable::FileOps> ops = {}) {
        ExplorerCopier::Options o;
        o.clock = clock;
        o.fileOps = std::move(ops);
        // Staging stays inside the temporary root, where the search for leftovers sees it.
        o.stagingParent = tmp.path() + QStringLiteral("/cache");
        return o;
    }
    // Waits until the run has ended. A cancelled run and one with failed files also count as
    // finished, so callers check the counts themselves.
    void copy(ExplorerCopier &copier, const QList<ExplorerEntry> &entries) {
        runSync(copier.start(entries, sourceWith(backend), FolderDestination{dest}));
        ASSERT_TRUE(copier.state() && copier.state()->finished);
    }

    QTemporaryDir tmp;
    QString src;
    QString dest;
    // Members are initialised in the order they are declared, so tmp must stay above this line:
    // its path is used here. The src member is still empty at this point, which is why the path is
    // spelled out again; SetUp makes the folder.
    std::shared_ptr<VolumeBackend> backend = std::make_shared<VolumeBackend>(tmp.path() + QStringLiteral("/src"));
};

// diff -r's status: 0 only when it ran and found the trees equal.
int diffTrees(const QString &a, const QString &b) {
    const test::ToolRun diff = test::runTool(QStringLiteral("diff"), {QStringLiteral("-r"), a, b});
    if (!diff.ok()) {
        ADD_FAILURE() << diff.why(QStringLiteral("diff")).toStdString() << "\n" << diff.out.toStdString();
        // The exit code is used when the tool ran; an error in running it gives -1. Neither can be
        // mistaken for the 0 that means equal trees.
        return diff.error.isEmpty() ? diff.exitCode : -1;
    }
    return 0;
}

// The durable-write calls as lines: "sync <file>", "place <from> -> <to>", "folder <path>",
// and what the test marked.
QStringList callLines(test::RecordingFileOps &ops) {
    QStringList lines;
    // Syncs are written with the bare file name and folders with their full path, and the order
    // test searches for exactly these forms. An operation with no form of its own appears under
    // its own name, which is how a mark such as "finished" gets in.
    for (const test::RecordingFileOps::Call &c : ops.calls()) {
        if (c.op == QLatin1String("syncData"))
            lines << QStringLiteral("sync ") + QFileInfo(c.path).fileName();
        else if (c.op == QLatin1String("place"))
            lines << QStringLiteral("place ") + c.from + QStringLiteral(" -> ") + c.to;
        else if (c.op == QLatin1String("syncFolder"))
            lines << QStringLiteral("folder ") + c.path;
        else
            lines << c.op;
    }
    return lines;
}

} // namespace

TEST_F(FolderCopyTest, TakenNamesMoveOnAndNothingIsReplaced) {
    // This name differs from the source's IMG_0001.JPG in case alone and must still count as
    // taken, or the copy would replace it on a file system that ignores case.
    writeFile(dest + "/img_0001.jpg", "old one");
    // A partial file of this form also makes the name count as taken: the copy becomes "IMG_0002
    // (2).JPG" even though no IMG_0002.JPG exists.
    writeFile(dest + "/IMG_0002.JPG.murnavelle-partial", "another writer's");
    writeFile(src + "/IMG_0001.JPG", "new one");
    writeFile(src + "/IMG_0002.JPG", "two");
    writeFile(src + "/DCIM/100CANON/IMG_0003.JPG", "three a");
    writeFile(src + "/DCIM/101CANON/IMG_0003.JPG", "three b");

    ExplorerCopier copier(options());
    // The last two entries share a name but come from different folders. The first in the list
    // gets the plain name and the second gets " (2)".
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
    // The other writer's partial must be the sole one found: the run removes its own and touches
    // no one else's.
    EXPECT_EQ(leftovers(tmp.path()), QStringList{"dest/IMG_0002.JPG.murnavelle-partial"});
}

TEST_F(FolderCopyTest, FolderTreeLandsWhole) {
    // The two larger files and three files of one byte add up to 270,003 bytes, the total checked
    // below.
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
    // The preparing phase is over when the run ends, so it can be seen in the logged states alone.
    // The name "night" shows that the walk reports folders two levels down as well.
    EXPECT_TRUE(std::any_of(log.states.begin(), log.states.end(),
                            [](const CopyState &s) { return s.preparing && s.current == QStringLiteral("night"); }));
    // Both lines are compared in full, so an extra or missing log line in this area fails the
    // test.
    EXPECT_EQ(logLines("explorer"),
              (QStringList{QStringLiteral("INFO copying 5 file(s) from Card to ") + dest,
                           QStringLiteral("INFO copy from Card: 5 done, 0 failed")}));
    EXPECT_EQ(leftovers(tmp.path()), QStringList());
}

TEST_F(FolderCopyTest, ASelectedFolderGoneBeforeTheStart) {
    writeFile(src + "/Gone/a.jpg", "a");
    // The entry is taken while the folder exists and the folder is removed afterwards, so the
    // selection is out of date when the copy starts.
    const ExplorerEntry gone = entry("Gone");
    QDir(src + "/Gone").removeRecursively();

    ExplorerCopier copier(options());
    copy(copier, {gone});
    const CopyState &end = *copier.state();
    ASSERT_EQ(end.errors.size(), 1);
    EXPECT_TRUE(end.errors[0].startsWith(QStringLiteral("Could not read the folder: "))) << end.errors[0].toStdString();
    // A run that finds nothing to copy must still finish and leave the preparing phase; copy() has
    // already checked the first.
    EXPECT_EQ(end.filesTotal, 0);
    EXPECT_FALSE(end.preparing);
    EXPECT_EQ(namesIn(dest), QStringList());
    // value(0) gives an empty text when nothing was logged, so a missing warning fails the check
    // instead of reading past the list.
    EXPECT_TRUE(logMessages("explorer", LogLevel::warn).value(0).startsWith(QStringLiteral("could not list Card: ")));
    EXPECT_EQ(leftovers(tmp.path()), QStringList());
}

TEST_F(FolderCopyTest, CancelWhileFindingFiles) {
    writeFile(src + "/A/x.jpg", "x");
    writeFile(src + "/B/y.jpg", "y");
    ExplorerCopier copier(options());
    StateLog log(copier);
    // Cancels from inside the state notification, while the copier is still listing folders. The
    // copier must cope with this re-entry and end without starting a copy.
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
    // All five entries are listed before c.jpg is removed, so the copier learns of the loss when
    // it opens the file.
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
    // Each file holds its own five-character name, so the total is 25 bytes. Only 20 are copied,
    // but the 5 of c.jpg are counted too, which lets the progress reach its end.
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
        // Setting the length gives a file of 100 MiB without writing its content here, long enough
        // for a cancel to arrive partway through.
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
        // The two finished files account for 2 bytes, so more than 2 means that part of c.mov has
        // been reported. The check on cancelled keeps the state published by the cancel from
        // calling it again.
        if (s.current == QStringLiteral("c.mov") && s.bytesDone > 2 && !s.cancelled)
            copier.cancel();
    };
    copy(copier, listed());
    const CopyState &end = *copier.state();
    EXPECT_TRUE(end.cancelled);
    EXPECT_EQ(end.filesDone, 2);
    EXPECT_EQ(end.headline(), QStringLiteral("Cancelled \u00b7 2 of 4 copied"));
    // Neither c.mov nor d.jpg may be here: the broken copy is removed and the next one does not
    // start.
    EXPECT_EQ(namesIn(dest), (QStringList{"a.jpg", "b.jpg"}));
    EXPECT_EQ(logMessages("explorer").last(), QStringLiteral("copy from Card: 2 done, 0 failed, cancelled"));
    EXPECT_EQ(leftovers(tmp.path()), QStringList());
}

TEST_F(FolderCopyTest, DataIsSyncedBeforeEachNameAndFoldersBeforeTheEnd) {
    writeFile(src + "/Trip/a.jpg", "a");
    writeFile(src + "/Trip/b.jpg", "b");
    writeFile(src + "/Trip/day/c.jpg", "c");
    auto ops = std::make_shared<test::RecordingFileOps>();
    ExplorerCopier copier(options(nullptr, ops));
    StateLog log(copier);
    log.onState = [&ops](const CopyState &s) {
        // The mark goes into the same list as the file operations, so the moment the finished
        // state is published can be ordered against the syncs.
        if (s.finished)
            ops->mark(QStringLiteral("finished"));
    };
    copy(copier, {entry("Trip")});
    EXPECT_EQ(copier.state()->filesDone, 3);

    const QStringList calls = callLines(*ops);
    for (const char *name : {"a.jpg", "b.jpg", "c.jpg"}) {
        // Each copy is written under a hidden partial name of its own beside the final one.
        const QRegularExpression partialOf(QStringLiteral("^sync (\\.%1\\.[0-9a-f]{8}\\.murnavelle-partial)$")
                                               .arg(QRegularExpression::escape(QString::fromLatin1(name))));
        const qsizetype synced = calls.indexOf(partialOf);
        ASSERT_GE(synced, 0) << calls.join('\n').toStdString();
        // The partial name has a random-looking part, so it is taken from the sync line; the place
        // line must then name that very file.
        const QString partial = partialOf.match(calls[synced]).captured(1);
        const qsizetype placed = calls.indexOf(QStringLiteral("place ") + partial + QStringLiteral(" -> ") + name);
        // A missing place line has index -1 and fails here as well, since the sync index is at
        // least 0.
        EXPECT_LT(synced, placed) << name;
    }
    const qsizetype finished = calls.indexOf(QStringLiteral("finished"));
    // Nothing may follow the mark: once a run says it is finished, no durable write is still to
    // come.
    ASSERT_EQ(finished, calls.size() - 1);
    for (const QString &folder : {dest + "/Trip", dest + "/Trip/day"}) {
        // The count also guards the next check, where a folder that was never synced would have
        // index -1 and pass as earlier than the mark.
        EXPECT_EQ(calls.count(QStringLiteral("folder ") + folder), 1) << folder.toStdString();
        EXPECT_LT(calls.indexOf(QStringLiteral("folder ") + folder), finished);
    }
    EXPECT_EQ(leftovers(tmp.path()), QStringList());
}

TEST_F(FolderCopyTest, ANameTakenDuringTheCopyIsLeftAlone) {
    writeFile(src + "/a.jpg", "the photo");
    auto ops = std::make_shared<test::RecordingFileOps>();
    bool intruded = false;
    // Runs just before each recorded operation. At the first "place" it creates a file under the
    // very name the copy is about to take, after the copier chose it. The exchange lets this
    // happen once, so the second attempt under "a (2).jpg" goes through. Returning no value lets
    // the operation itself go on.
    ops->before = [&intruded](const test::RecordingFileOps::Call &c) -> std::optional<int> {
        if (c.op == QLatin1String("place") && !std::exchange(intruded, true))
            writeFile(c.path + '/' + c.to, "not yours");
        return std::nullopt;
    };
    ExplorerCopier copier(options(nullptr, ops));
    copy(copier, listed());
    EXPECT_EQ(copier.state()->filesDone, 1);
    EXPECT_EQ(namesIn(dest), (QStringList{"a (2).jpg", "a.jpg"}));
    // The intruding file keeps its content, so placing a copy must fail on an existing name and
    // not replace it.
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
            // After the rename the destination no longer exists, so later states that name c.jpg
            // do not get here again. The files live on under the new name, as they would on a
            // pulled drive.
            ASSERT_TRUE(QDir().rename(dest, unplugged));
        }
    };
    copy(copier, {entry("Roll")});
    const CopyState &end = *copier.state();
    // The first two may have landed before it went; the rest fail.
    EXPECT_EQ(end.filesDone + end.failed, 5);
    // The folder goes as c.jpg starts, so c.jpg, d.jpg and e.jpg cannot land.
    EXPECT_GE(end.failed, 3);
    const QString gone = QStringLiteral(": The destination folder is gone (") + dest + QLatin1Char(')');
    for (const QString &error : end.errors)
        EXPECT_TRUE(error.endsWith(gone)) << error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(dest)) << "nothing is made where the folder was";
    // The moved folder may hold a partial that the copier could no longer reach by its path, so it
    // is removed before the search for leftovers.
    QDir(unplugged).removeRecursively();
    EXPECT_EQ(leftovers(tmp.path()), QStringList());
}

namespace {

// A volume source with hooks: its copies start only once `gate` (when given) opens, so
// two runs can claim their names before either writes; `onChunk` sees every chunk
// read, on the reading thread, before it is written.
class HookedVolume : public ExplorerBackend {
public:
    // The gate is not owned and must outlive the copies waiting on it; with none given, copies
    // start at once.
    explicit HookedVolume(const QString &root, Latch *gate = nullptr)
        : m_inner(std::make_shared<VolumeBackend>(root)), m_gate(gate) {}

    std::function<void(const ExplorerEntry &, QByteArrayView)> onChunk;

    QCoro::Task<QList<ExplorerEntry>> list(QString path, std::shared_ptr<CancelToken> token) override {
        return m_inner->list(std::move(path), std::move(token));
    }
    QCoro::Task<QList<ExplorerEntry>> media(std::shared_ptr<CancelToken> token) override {
        return m_inner->media(std::move(token));
    }
    QCoro::Task<std::optional<QByteArray>> thumbnail(ExplorerEntry entry, int px) override {
        return m_inner->thumbnail(std::move(entry), px);
    }
    // The caller's own tap and digest are not passed on: the inner backend gets just the hook
    // built here.
    QCoro::Task<> copyFile(ExplorerEntry entry, QString target, CopyProgress progress,
                           std::shared_ptr<CancelToken> token, CopyTap, SourceDigest) override {
        if (m_gate) {
            Latch::Awaiter waiting = m_gate->wait();
            co_await waiting;
        }
        CopyTap hook;
        // The hook holds its own copies of the entry and the function, so changing onChunk during
        // a copy does not affect that copy. With no onChunk the hook stays empty.
        if (onChunk)
            hook = [entry, onChunk = onChunk](QByteArrayView chunk) { onChunk(entry, chunk); };
        QCoro::Task<> copying = m_inner->copyFile(entry, target, progress, token, hook);
        co_await std::move(copying);
    }

private:
    std::shared_ptr<VolumeBackend> m_inner;
    Latch *m_gate;
};

// The entries, source and destination are taken by value, so the coroutine keeps them while it is
// suspended. The copier is a reference and must outlive the task.
QCoro::Task<> startCopy(ExplorerCopier &copier, QList<ExplorerEntry> entries, ExplorerSource source,
                        QString dest) {
    QCoro::Task<> running = copier.start(std::move(entries), std::move(source), FolderDestination{dest});
    co_await std::move(running);
}

} // namespace

TEST_F(FolderCopyTest, TwoRunsCopyingOneNameIntoOneFolderKeepTheirOwnBytes) {
    // Two sources with a photo of the same name; the copies interleave chunk by chunk.
    const QString other = tmp.path() + QStringLiteral("/other");
    // The files differ in letter and in length, three chunks and 5 bytes against two chunks and 7
    // bytes, so mixed, cut or swapped content cannot go unnoticed.
    writeFile(src + "/a.jpg", QByteArray(3 * VolumeBackend::kChunkSize + 5, 'A'));
    writeFile(other + "/a.jpg", QByteArray(2 * VolumeBackend::kChunkSize + 7, 'B'));
    Latch gate;
    auto first = std::make_shared<HookedVolume>(src, &gate);
    auto second = std::make_shared<HookedVolume>(other, &gate);
    ExplorerCopier one(options());
    ExplorerCopier two(options());
    const QList<ExplorerEntry> a = runSync(first->list(QString(), {}));
    const QList<ExplorerEntry> b = runSync(second->list(QString(), {}));
    QCoro::Task<> runOne = startCopy(one, a, sourceWith(first, "One"), dest);
    QCoro::Task<> runTwo = startCopy(two, b, sourceWith(second, "Two"), dest);
    // Two waiters mean that both runs have reached copyFile with a target in hand and neither has
    // written. Opening the gate earlier could let one run finish before the other chose its name.
    ASSERT_TRUE(processEventsUntil([&] { return gate.waiting() == 2; }));
    gate.open();
    runSync(std::move(runOne));
    runSync(std::move(runTwo));

    for (ExplorerCopier *copier : {&one, &two}) {
        ASSERT_TRUE(copier->state() && copier->state()->finished);
        EXPECT_EQ(copier->state()->filesDone, 1) << copier->state()->errors.join('\n').toStdString();
        EXPECT_EQ(copier->state()->failed, 0);
    }
    EXPECT_EQ(namesIn(dest), (QStringList{"a (2).jpg", "a.jpg"}));
    QStringList contents{QString::fromLatin1(readAll(dest + "/a.jpg")), QString::fromLatin1(readAll(dest + "/a (2).jpg"))};
    // Either run may win the plain name, so the contents are sorted and compared as a pair without
    // tying them to a name.
    contents.sort();
    EXPECT_EQ(contents, (QStringList{QString(3 * VolumeBackend::kChunkSize + 5, 'A'),
                                     QString(2 * VolumeBackend::kChunkSize + 7, 'B')}));
    EXPECT_EQ(leftovers(tmp.path()), QStringList());
}

TEST_F(FolderCopyTest, LongAndRawByteNamesSurviveTheWalkAndTheCopy) {
    NativeTempDir native;
    // Paths are built as raw bytes and used with POSIX calls, because some of the names are not
    // valid UTF-8 and a QString made in the test could hide a loss in conversion.
    const QByteArray from = QFile::encodeName(native.path()) + "/from";
    const QByteArray to = QFile::encodeName(native.path()) + "/to";
    ASSERT_EQ(::mkdir(from.constData(), 0755), 0);
    ASSERT_EQ(::mkdir(to.constData(), 0755), 0);
    QByteArray cjk;
    for (int i = 0; i < 80; ++i)
        cjk += "\xe5\x86\x99"; // 写: 80 characters, 240 bytes
    const QByteArray longest = QByteArray(251, 'x') + ".jpg"; // 255 bytes, the most a name holds
    // Three names that decode alike when the odd bytes become U+FFFD.
    const QList<QByteArray> names{"a\xff.jpg", "a\xfe.jpg", "a\xef\xbf\xbd.jpg", cjk + ".jpg", longest};
    for (const QByteArray &name : names) {
        const int fd = ::open((from + '/' + name).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name.toStdString();
        // Each file holds its own name as content, so a copy that landed under the wrong name is
        // found by reading it.
        ASSERT_EQ(::write(fd, name.constData(), size_t(name.size())), name.size());
        ::close(fd);
    }
    // The longest name is taken at the destination: its second name must be cut to fit.
    const int taken = ::open((to + '/' + longest).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(taken, 0);
    ::close(taken);

    auto volume = std::make_shared<VolumeBackend>(QFile::decodeName(from));
    const QList<ExplorerEntry> walked = runSync(volume->media());
    ASSERT_EQ(walked.size(), names.size());
    QSet<QString> distinct;
    for (const ExplorerEntry &e : walked)
        distinct.insert(e.name);
    // If two names decoded to the same text, the set would be smaller than the list, and the
    // copier could not tell the files apart.
    EXPECT_EQ(distinct.size(), names.size()) << "every name stays apart";

    ExplorerCopier copier(options());
    runSync(copier.start(walked, sourceWith(volume), FolderDestination{QFile::decodeName(to)}), 20s);
    const CopyState &end = *copier.state();
    EXPECT_EQ(end.filesDone, names.size()) << end.errors.join('\n').toStdString();
    EXPECT_EQ(end.failed, 0);

    // Every name arrived with its own bytes (each file holds its name).
    const QByteArray cutSecond = QByteArray(247, 'x') + " (2).jpg";
    ASSERT_EQ(cutSecond.size(), 255);
    for (const QByteArray &name : names) {
        // The longest name was occupied beforehand, so its copy is looked for under the shortened
        // second name; the other four keep theirs.
        const QByteArray landed = name == longest ? cutSecond : name;
        const int fd = ::open((to + '/' + landed).constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << landed.toStdString();
        // The buffer is larger than the longest possible content of 255 bytes, so extra bytes in a
        // copy would be read and fail the comparison.
        QByteArray bytes(512, '\0');
        const ssize_t n = ::read(fd, bytes.data(), size_t(bytes.size()));
        ::close(fd);
        EXPECT_EQ(bytes.left(n), name);
    }
    int entries = 0;
    DIR *dir = ::opendir(to.constData());
    while (const dirent *d = ::readdir(dir))
        entries += qstrcmp(d->d_name, ".") != 0 && qstrcmp(d->d_name, "..") != 0;
    ::closedir(dir);
    // Five copies and the file that already held the longest name make six. Counting with readdir
    // includes hidden files and names that do not decode.
    EXPECT_EQ(entries, names.size() + 1) << "no partial is left, nothing else is made";
}

namespace {

// Set for the child process alone. Its presence tells the test that it already runs in the
// namespace and must not start another child.
constexpr char kPrivateMounts[] = "MV_TEST_PRIVATE_MOUNTS";

// Runs one test of this program again in a mount namespace of its own (as root of a
// user namespace of its own when this is not root), where it may mount and nothing it
// mounts is seen outside. Answers its exit code and output, or none when no such
// namespace can be made here.
std::optional<std::pair<int, QString>> runWithPrivateMounts(const QString &test) {
    QStringList args{QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private")};
    // Mounting needs root rights, which an ordinary user can have only inside a user namespace
    // that maps them to root.
    if (::geteuid() != 0)
        args << QStringLiteral("--user") << QStringLiteral("--map-root-user");
    args << QCoreApplication::applicationFilePath() << QStringLiteral("--gtest_filter=") + test;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kPrivateMounts), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    // The error text of unshare comes on the error stream; merging the streams lets the search
    // below find it and puts it in the failure message.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral("unshare"), args);
    if (!child.waitForStarted(10000))
        return std::nullopt;
    child.waitForFinished(120000);
    const QString output = QString::fromLocal8Bit(child.readAll());
    // A child that crashed has no useful exit code, so -1 stands for it and the caller's check for
    // 0 fails.
    if (child.exitStatus() != QProcess::NormalExit)
        return std::pair{-1, output};
    // A failing test and a refused namespace both exit with a code other than 0. The message text
    // tells them apart: the first is a failure, the second a reason to skip.
    if (child.exitCode() != 0 && output.contains(QStringLiteral("unshare failed")))
        return std::nullopt;
    return std::pair{child.exitCode(), output};
}

} // namespace

TEST_F(FolderCopyTest, ADriveTakenOffItsMountPointMidCopyGetsNothingMoreAndNorDoesTheDiskBeneath) {
    // The test runs twice. The outer run has no variable set, starts the child and judges its
    // output; the inner run goes past this block and does the mounting.
    if (!qEnvironmentVariableIsSet(kPrivateMounts)) {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        const QString name = QString::fromLatin1(info->test_suite_name()) + QLatin1Char('.') + info->name();
        const std::optional<std::pair<int, QString>> run = runWithPrivateMounts(name);
        if (!run)
            GTEST_SKIP() << "no mount namespace of its own can be made here (unshare --mount), so no drive can be "
                            "mounted and taken off";
        // A skipped test also exits with 0, so the skip is read from the output and passed on with
        // its reason.
        if (run->second.contains(QStringLiteral("[  SKIPPED ]")))
            GTEST_SKIP() << run->second.toStdString();
        EXPECT_EQ(run->first, 0) << run->second.toStdString();
        // The exit code alone does not prove that the test ran, since a filter that matches
        // nothing can also end with 0.
        EXPECT_TRUE(run->second.contains(QStringLiteral("[  PASSED  ] 1 test"))) << run->second.toStdString();
        return;
    }

    // In the namespace: a tmpfs "drive" mounted on the destination.
    const QByteArray mountPoint = QFile::encodeName(dest);
    // From here the path of dest shows the tmpfs, and the empty folder made in SetUp lies hidden
    // beneath it until the drive is detached.
    if (::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=64m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    for (const char *name : {"a.jpg", "b.jpg", "d.jpg", "e.jpg"})
        writeFile(src + "/Roll/" + name, QByteArray(1000, name[0]));
    // Four chunks long, so a detach at its first chunk leaves more to be written after the drive
    // is gone.
    writeFile(src + "/Roll/c.jpg", QByteArray(4 * VolumeBackend::kChunkSize, 'c'));

    auto volume = std::make_shared<HookedVolume>(src);
    // Atomic because the hook sets them on the reading thread while the test reads them on its
    // own.
    std::atomic<bool> detached{false};
    std::atomic<int> detachError{0};
    // Lazily, as a drive is unmounted while a file is open on it: in the middle of c.jpg.
    volume->onChunk = [&](const ExplorerEntry &entry, QByteArrayView) {
        // The exchange makes the first chunk of c.jpg the one that detaches. The error code is
        // stored and checked after the run, on the test's thread.
        if (entry.name == QStringLiteral("c.jpg") && !detached.exchange(true))
            detachError = ::umount2(mountPoint.constData(), MNT_DETACH) == 0 ? 0 : errno;
    };
    const QList<ExplorerEntry> roll = runSync(volume->list(QString("Roll"), {}));
    ExplorerCopier copier(options());
    runSync(copier.start(roll, sourceWith(volume), FolderDestination{dest}));
    ASSERT_TRUE(detached);
    // If the detach had failed, the drive would still be in place and the checks below would say
    // nothing about a lost one.
    ASSERT_EQ(detachError.load(), 0) << std::strerror(detachError.load());

    const CopyState &end = *copier.state();
    EXPECT_EQ(end.filesDone + end.failed, 5);
    EXPECT_GE(end.failed, 3) << "c.jpg and every file after it";
    const QString gone = QStringLiteral(": The destination folder is gone (") + dest + QLatin1Char(')');
    // The path still exists after the detach, as the folder beneath shows again. The error must
    // name the folder as gone all the same, so checking that the path exists is not enough.
    for (const QString &error : end.errors)
        EXPECT_TRUE(error.endsWith(gone)) << error.toStdString();
    // What is at the path now is the disk beneath the drive: nothing of the run lands there.
    EXPECT_EQ(namesIn(dest), QStringList());
    EXPECT_EQ(leftovers(tmp.path()), QStringList());
}
