// The library's index file: damaged or unusable, locked by another process, written
// by a delete that fails halfway, and what it records of each file.

#include "library_fixture.h"
#include "tree.h"

#include "mv_test/async.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace mv::photolib;
using mv::test::allItemsAlbum;
using mv::test::idsOf;
using mv::test::MediaMaker;
using mv::test::runSync;
using mv::test::unwatched;

namespace {

QByteArray sqlite(const QString &database, const QString &sql) {
    return MediaMaker::run(QStringLiteral("sqlite3"), {QStringLiteral("-cmd"), QStringLiteral(".timeout 3000"), database, sql});
}

struct Stat {
    qint64 size = 0;
    qint64 ctimeNs = 0;
    timespec mtime{};
};

Stat statOf(const QString &path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return {qint64(st.st_size), qint64(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec, st.st_mtim};
}

// Puts `source` at `target` by a rename, with the modification time `target` had, as a
// copy with `touch -r` or `cp -p` would leave it.
void replaceKeepingTime(const QString &source, const QString &target) {
    const Stat old = statOf(target);
    const timespec times[2] = {old.mtime, old.mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(source).constData(), times, 0), 0);
    ASSERT_EQ(::rename(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()), 0);
}

// File times are coarse: waits until a file made now gets a later change time than `ns`.
void waitForClockPast(qint64 ns, const QString &probe) {
    for (int i = 0; i < 200; ++i) {
        MediaMaker::write(probe, "x");
        if (statOf(probe).ctimeNs > ns)
            break;
        ::usleep(5000);
    }
    QFile::remove(probe);
}

} // namespace

TEST(FolderPhotoLibraryIndex, ADamagedOrUnusableIndexStillListsTheTree) {
    struct Case {
        const char *what;
        std::function<void(const QString &indexPath)> damage;
        bool cacheUsable;
        int problems; // warnings logged: an older index is simply built again
    };
    const QList<Case> cases = {
        {"overwritten", [](const QString &index) {
             for (const char *suffix : {"", "-wal", "-shm"})
                 QFile::remove(index + QLatin1String(suffix));
             MediaMaker::write(index, QByteArray(8192, 'x'));
         }, true, 1},
        {"of an older version", [](const QString &index) {
             for (const char *suffix : {"", "-wal", "-shm"})
                 QFile::remove(index + QLatin1String(suffix));
             sqlite(index, QStringLiteral("CREATE TABLE files(path TEXT PRIMARY KEY, folder TEXT NOT NULL, size INTEGER, "
                                          "mtime_ns INTEGER); CREATE TABLE assets(id TEXT PRIMARY KEY, folder TEXT);"));
         }, true, 0},
        {"a folder in its place", [](const QString &index) {
             for (const char *suffix : {"", "-wal", "-shm"})
                 QFile::remove(index + QLatin1String(suffix));
             QDir().mkpath(index);
         }, true, 1},
        {"no cache folder can be made", nullptr, false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString root = dir.path() + QStringLiteral("/lib");
        for (const char *name : {"a/one.jpg", "a/two.jpg", "b/three.jpg"})
            MediaMaker::image(root + u'/' + QLatin1String(name), 8, 8);
        QString cache = dir.path() + QStringLiteral("/cache");
        if (!c.cacheUsable) {
            MediaMaker::write(dir.path() + QStringLiteral("/a-file"), "x");
            cache = dir.path() + QStringLiteral("/a-file/cache");
        }
        if (c.damage) {
            FolderPhotoLibrary first(unwatched(root, cache));
            runSync(first.reindex());
            const QString index = first.indexPath();
            c.damage(index);
        }
        QStringList problems;
        FolderPhotoLibrary::Options o = unwatched(root, cache);
        o.log = [&](FolderPhotoLibrary::LogLevel level, const QString &, const QString &message) {
            if (level >= FolderPhotoLibrary::LogLevel::warn)
                problems.append(message);
        };
        auto library = std::make_shared<FolderPhotoLibrary>(o);
        EXPECT_EQ(runSync(library->assetRange(allItemsAlbum(), 0, 10)).size(), 3);
        EXPECT_EQ(runSync(library->assetsByIds({QStringLiteral("b/three.jpg")})).size(), 1);
        EXPECT_EQ(problems.size(), c.problems) << problems.join(u'\n').toStdString();
        // Passes and listings keep using the same index.
        MediaMaker::image(root + QStringLiteral("/b/four.jpg"), 8, 8);
        EXPECT_TRUE(runSync(library->reindex()));
        EXPECT_EQ(runSync(library->assetCount(allItemsAlbum())), 4);
        const qint64 reads = library->metadataReads();
        library.reset();
        if (c.cacheUsable) {
            // The rebuilt file holds the tree: the next start reads no file again.
            FolderPhotoLibrary next(unwatched(root, cache));
            EXPECT_EQ(runSync(next.assetCount(allItemsAlbum())), 4);
            EXPECT_EQ(next.metadataReads(), 0);
        }
        EXPECT_EQ(reads, 4);
    }
}

TEST(FolderPhotoLibraryIndex, AFailedDeleteLeavesTheIndexWritable) {
    QTemporaryDir dir;
    const QString root = dir.path() + QStringLiteral("/lib");
    MediaMaker::image(root + QStringLiteral("/a.jpg"), 8, 8);
    MediaMaker::image(root + QStringLiteral("/b.jpg"), 8, 8);
    mv::test::TemporaryHome home(dir.path() + QStringLiteral("/home"), std::nullopt);
    QStringList problems;
    FolderPhotoLibrary::Options o = unwatched(root, dir.path() + QStringLiteral("/cache"));
    o.log = [&](FolderPhotoLibrary::LogLevel level, const QString &, const QString &message) {
        if (level >= FolderPhotoLibrary::LogLevel::warn)
            problems.append(message);
    };
    FolderPhotoLibrary library(o);
    EXPECT_EQ(runSync(library.assetCount(allItemsAlbum())), 2);
    // Another process makes the delete's second statement fail.
    sqlite(library.indexPath(),
           QStringLiteral("CREATE TRIGGER refuse BEFORE DELETE ON files BEGIN SELECT RAISE(FAIL, 'refused'); END;"));
    EXPECT_EQ(runSync(library.deleteAssets({QStringLiteral("a.jpg")})), QStringList{"a.jpg"});
    ASSERT_EQ(problems.size(), 1);
    EXPECT_TRUE(problems[0].startsWith(QStringLiteral("index not updated after delete"))) << problems[0].toStdString();
    // Rolled back: the write lock is free for others and for the next pass.
    sqlite(library.indexPath(), QStringLiteral("DROP TRIGGER refuse;"));
    EXPECT_TRUE(runSync(library.reindex()));
    EXPECT_EQ(problems.size(), 1) << problems.join(u'\n').toStdString();
    EXPECT_EQ(idsOf(runSync(library.assetRange(allItemsAlbum(), 0, 10))), QStringList{"b.jpg"});
}

TEST(FolderPhotoLibraryIndex, AReplacedFileGetsItsNewSizeAndALaterChangeTime) {
    QTemporaryDir dir;
    const QString root = dir.path() + QStringLiteral("/lib");
    const QString photo = root + QStringLiteral("/IMG_0001.JPG");
    MediaMaker::image(photo, 16, 16);
    FolderPhotoLibrary library(unwatched(root, dir.path() + QStringLiteral("/cache")));
    auto current = [&] {
        const AssetList found = runSync(library.assetsByIds({QStringLiteral("IMG_0001.JPG")}));
        return found.isEmpty() ? Asset{} : *found[0];
    };
    runSync(library.reindex());
    const Asset first = current();
    EXPECT_EQ(first.fileSize, statOf(photo).size);
    EXPECT_EQ(first.changedNs, statOf(photo).ctimeNs);

    // Another picture at the same path with the old modification time.
    waitForClockPast(first.changedNs, root + QStringLiteral("/.probe"));
    const QString other = root + QStringLiteral("/.other.jpg");
    MediaMaker::image(other, 24, 20);
    replaceKeepingTime(other, photo);
    EXPECT_TRUE(runSync(library.reindex()));
    const Asset second = current();
    EXPECT_EQ(second.modifiedS, first.modifiedS);
    EXPECT_NE(second.fileSize, first.fileSize);
    EXPECT_EQ(second.fileSize, statOf(photo).size);
    EXPECT_GT(second.changedNs, first.changedNs);
    EXPECT_EQ(second.width, 24);

    // The same size and time too: only the change time tells, and the file is read again.
    waitForClockPast(second.changedNs, root + QStringLiteral("/.probe"));
    QFile::copy(photo, other);
    {
        QFile f(other);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.seek(f.size() - 10); // inside the picture, before its end marker
        f.write("0123456789", 8);
    }
    ASSERT_EQ(statOf(other).size, second.fileSize);
    replaceKeepingTime(other, photo);
    const qint64 reads = library.metadataReads();
    EXPECT_TRUE(runSync(library.reindex()));
    EXPECT_EQ(library.metadataReads(), reads + 1);
    const Asset third = current();
    EXPECT_EQ(third.fileSize, second.fileSize);
    EXPECT_GT(third.changedNs, second.changedNs);
    EXPECT_EQ(third.modifiedS, first.modifiedS);

    // A change of mode or owner moves the change time too, but it is no new photo:
    // the content's time stays.
    waitForClockPast(third.changedNs, root + QStringLiteral("/.probe"));
    ASSERT_TRUE(QFile::setPermissions(photo, QFile::ReadOwner | QFile::WriteOwner));
    ASSERT_GT(statOf(photo).ctimeNs, third.changedNs);
    runSync(library.reindex());
    EXPECT_EQ(current().changedNs, third.changedNs);
    runSync(library.reindex());
    EXPECT_EQ(current().changedNs, third.changedNs);
}

TEST(FolderPhotoLibraryIndex, MakingTheLibraryDoesNotWaitForItsIndex) {
    QTemporaryDir dir;
    const QString root = dir.path() + QStringLiteral("/lib");
    for (const char *name : {"one.jpg", "two.jpg", "three.jpg"})
        MediaMaker::image(root + u'/' + QLatin1String(name), 8, 8);
    const QString cache = dir.path() + QStringLiteral("/cache");
    QString index;
    {
        FolderPhotoLibrary first(unwatched(root, cache));
        runSync(first.reindex());
        index = first.indexPath();
    }
    // Another process holds the index locked, as a slow or hung disk would hold it.
    QProcess holder;
    holder.setProcessChannelMode(QProcess::MergedChannels);
    holder.start(QStringLiteral("sqlite3"), {index});
    ASSERT_TRUE(holder.waitForStarted());
    auto stop = qScopeGuard([&] {
        if (holder.state() != QProcess::NotRunning) {
            holder.kill();
            holder.waitForFinished();
        }
    });
    holder.write("PRAGMA journal_mode=DELETE;\nBEGIN EXCLUSIVE;\nCREATE TABLE held(x);\nSELECT 'locked';\n");
    QByteArray said;
    while (!said.contains("locked") && holder.waitForReadyRead(60000))
        said += holder.readAll();
    ASSERT_TRUE(said.contains("locked")) << said.toStdString();

    QElapsedTimer made;
    made.start();
    FolderPhotoLibrary library(unwatched(root, cache));
    // Opening the index waits up to 10 s for the lock: never on the caller's thread. The
    // lock is let go only from the event loop, after this: a constructor that waited
    // for it would wait the whole 10 s.
    EXPECT_LT(made.elapsed(), 5000);
    QTimer::singleShot(300, [&] { holder.write("ROLLBACK;\n.quit\n"); });
    EXPECT_EQ(runSync(library.assetCount(allItemsAlbum())), 3); // the first listing waits for it
    EXPECT_TRUE(holder.state() == QProcess::NotRunning || holder.waitForFinished(60000));
}
