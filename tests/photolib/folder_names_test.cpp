// File and folder names the file system allows but text does not: control characters
// and bytes that are not UTF-8. Each file is an asset of its own, found, opened and
// deleted by its id; what cannot be read is reported once a pass.

#include "library_fixture.h"
#include "tree.h"

#include "photolib/native_name.h"
#include "mv_test/async.h"
#include "mv_test/native_temp_dir.h"

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QUtf8StringView>

#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace mv::photolib;
using mv::test::allItemsAlbum;
using mv::test::MediaMaker;
using mv::test::readNative;
using mv::test::runSync;

namespace {

// A w × h JPEG at a path spelt in bytes (QFile cannot name it).
void imageAt(const QByteArray &path, int w, int h, const QString &scratch) {
    const QString made = scratch + QStringLiteral("/made.jpg");
    MediaMaker::image(made, w, h);
    const QByteArray folder = path.left(path.lastIndexOf('/'));
    ::mkdir(folder.constData(), 0755);
    ASSERT_EQ(::rename(QFile::encodeName(made).constData(), path.constData()), 0) << path.toStdString();
}

} // namespace

TEST(FolderPhotoLibraryNames, EveryNameIsAnAssetOfItsOwn) {
    mv::test::NativeTempDir dir;
    const QString scratch = dir.path();
    const QByteArray root = QFile::encodeName(dir.path()) + "/lib";
    ::mkdir(root.constData(), 0755);
    struct Row {
        QByteArray rel;  // as the file system spells it
        QString title;   // as people read it
        QString album;
    };
    const QList<Row> rows = {
        {"new\nline.jpg", QStringLiteral("new\nline.jpg"), {}},
        {"tab\there.jpg", QStringLiteral("tab\there.jpg"), {}},
        {"ctl\x01.jpg", QStringLiteral("ctl\x01.jpg"), {}},
        {"del\x7f.jpg", QStringLiteral("del\x7f.jpg"), {}},
        {"dup\xff.jpg", QStringLiteral("dup\ufffd.jpg"), {}},
        {"dup\xfe.jpg", QStringLiteral("dup\ufffd.jpg"), {}},
        {"caf\xc3\xa9.jpg", QStringLiteral("caf\u00e9.jpg"), {}},
        {"alb\xff/x.jpg", QStringLiteral("x.jpg"), QStringLiteral("alb\ufffd")},
        {"alb\xfe/x.jpg", QStringLiteral("x.jpg"), QStringLiteral("alb\ufffd")},
        {"line\nbreak/y.jpg", QStringLiteral("y.jpg"), QStringLiteral("line\nbreak")},
        // Characters of two UTF-16 units whose low half lies where escaped bytes do.
        {"photo\xf0\x9f\x93\xb7.jpg", QStringLiteral("photo\U0001F4F7.jpg"), {}},
        {"trip\xf0\x9f\x92\x80/z.jpg", QStringLiteral("z.jpg"), QStringLiteral("trip\U0001F480")},
    };
    for (qsizetype i = 0; i < rows.size(); ++i)
        imageAt(root + '/' + rows[i].rel, 10 + int(i), 8, scratch);

    FolderPhotoLibrary library(mv::test::unwatched(nameFromNative(root), dir.path() + QStringLiteral("/cache")));
    const AssetList all = runSync(library.assetRange(allItemsAlbum(), 0, 100));
    ASSERT_EQ(all.size(), rows.size());
    QHash<QString, AssetPtr> byId;
    for (const AssetPtr &a : all)
        byId.insert(a->id, a);
    ASSERT_EQ(byId.size(), rows.size()) << "two files became one asset";

    const QList<Album> albums = runSync(library.albums(MediaTypes::imagesAndVideos, mv::test::newestFirst()));
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const Row &r = rows[i];
        SCOPED_TRACE(escapedName(r.rel).toStdString());
        const QByteArray path = root + '/' + r.rel;
        const QString id = nameFromNative(r.rel);
        ASSERT_TRUE(byId.contains(id));
        const Asset &a = *byId.value(id);
        EXPECT_EQ(a.title, r.title);
        EXPECT_EQ(a.width, 10 + i);
        EXPECT_EQ(a.fileSize, readNative(path).size());
        const AssetList found = runSync(library.assetsByIds({id}));
        ASSERT_EQ(found.size(), 1);
        EXPECT_EQ(*found[0], a);

        // The path handed out opens this file's bytes, whatever its name.
        const auto original = runSync(library.originalFile(id));
        ASSERT_TRUE(original.has_value());
        QFile opened(*original);
        ASSERT_TRUE(opened.open(QIODevice::ReadOnly)) << original->toStdString();
        EXPECT_EQ(opened.readAll(), readNative(path));
        // A name that is text is handed out as itself, not through a link.
        if (QUtf8StringView(r.rel).isValidUtf8())
            EXPECT_EQ(*original, QString::fromUtf8(path));
        const QList<AssetResource> resources = runSync(library.resources(id));
        ASSERT_EQ(resources.size(), 1);
        QFile resource(resources[0].path);
        ASSERT_TRUE(resource.open(QIODevice::ReadOnly));
        EXPECT_EQ(resource.readAll(), readNative(path));
        const auto thumb = runSync(library.thumbnail(id, 64, 64, 80));
        ASSERT_TRUE(thumb.has_value());

        if (!r.album.isEmpty()) {
            const QString albumId = id.section(u'/', 0, 0);
            auto album = std::find_if(albums.begin(), albums.end(), [&](const Album &x) { return x.id == albumId; });
            ASSERT_NE(album, albums.end());
            EXPECT_EQ(album->name, r.album);
            EXPECT_EQ(mv::test::idsOf(runSync(library.assetRange(*album, 0, 10))), QStringList{id});
        }
    }
    // Nothing changed: the same names are found the same way again.
    EXPECT_FALSE(runSync(library.reindex()));

    // And they go to the Trash by their own names.
    mv::test::TemporaryHome home(dir.path() + QStringLiteral("/home"), std::nullopt);
    const QString gone = nameFromNative("dup\xff.jpg");
    EXPECT_EQ(runSync(library.deleteAssets({gone})), QStringList{gone});
    EXPECT_TRUE(readNative(root + "/dup\xff.jpg").isEmpty());
    const QByteArray trashed = QFile::encodeName(dir.path()) + "/home/.local/share/Trash/files/dup\xff.jpg";
    EXPECT_EQ(readNative(trashed).size(), byId.value(gone)->fileSize);
    EXPECT_EQ(runSync(library.assetsByIds({nameFromNative("dup\xfe.jpg")})).size(), 1);
    EXPECT_TRUE(home.strays().isEmpty());
}

TEST(FolderPhotoLibraryNames, WhatCannotBeReadIsReportedEachPass) {
    mv::test::NativeTempDir dir;
    const QString root = dir.path() + QStringLiteral("/lib");
    MediaMaker::image(root + QStringLiteral("/fine.jpg"), 8, 8);
    // A file whose path is longer than any open() takes: made by descending with
    // descriptors.
    const QByteArray jpeg = [&] {
        QFile f(root + QStringLiteral("/fine.jpg"));
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();
    const QByteArray deepName = "deep-file.jpg";
    QList<int> fds{::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY)};
    QList<QByteArray> segments;
    qsizetype length = QFile::encodeName(root).size();
    // Folders down to just below the limit (the walk still enters the last one), then
    // a file whose path passes it.
    while (length < PATH_MAX - 10) {
        const QByteArray segment(std::min<qsizetype>(200, PATH_MAX - 10 - length - 1), 'd');
        ASSERT_EQ(::mkdirat(fds.last(), segment.constData(), 0755), 0);
        fds.append(::openat(fds.last(), segment.constData(), O_RDONLY | O_DIRECTORY));
        segments.append(segment);
        length += 1 + segment.size();
    }
    {
        const int fd = ::openat(fds.last(), deepName.constData(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, jpeg.constData(), size_t(jpeg.size())), jpeg.size());
        ::close(fd);
    }
    // QTemporaryDir cannot remove what no path reaches: the test takes it down itself.
    auto takeDown = qScopeGuard([&] {
        ::unlinkat(fds.last(), deepName.constData(), 0);
        for (qsizetype i = fds.size() - 1; i > 0; --i) {
            ::close(fds[i]);
            ::unlinkat(fds[i - 1], segments[i - 1].constData(), AT_REMOVEDIR);
        }
        ::close(fds[0]);
    });

    QStringList warnings;
    FolderPhotoLibrary::Options o = mv::test::unwatched(root, dir.path() + QStringLiteral("/cache"));
    o.log = [&](FolderPhotoLibrary::LogLevel level, const QString &, const QString &message) {
        if (level == FolderPhotoLibrary::LogLevel::warn)
            warnings.append(message);
    };
    FolderPhotoLibrary library(o);
    EXPECT_EQ(mv::test::idsOf(runSync(library.assetRange(allItemsAlbum(), 0, 10))), QStringList{"fine.jpg"});
    runSync(library.reindex());
    ASSERT_EQ(warnings.size(), 2) << warnings.join(u'\n').toStdString(); // one a pass
    for (const QString &w : warnings) {
        EXPECT_TRUE(w.startsWith(QStringLiteral("left out of the library, cannot be read (1): \""))) << w.toStdString();
        EXPECT_TRUE(w.endsWith(QStringLiteral("/deep-file.jpg\""))) << w.toStdString();
    }
}
