/*
 * Runs a photo library that keeps its pictures in plain folders against real JPEG, PNG, HEIC,
 * RAW-named and video files written to temporary folders. The calls are asynchronous, so runSync
 * waits for each answer before it is compared. The listing, metadata, companion, album, bad-id and
 * thumbnail tests share one generated tree, which must look the same after each of them; the other
 * tests build small libraries of their own. Tests of watching and rescanning use a fake clock:
 * real file events have to be taken in first, and only then is time moved, or the timers they
 * depend on would not exist yet.
 */
#include "library_fixture.h"
#include "tree.h"

#include "app/core/log.h"
#include "app/services/media/media_library.h"
#include "photolib/folder_photo_library.h"
#include "photolib/media_files.h"
#include "mv_test/async.h"
#include "mv_test/b3sum.h"
#include "mv_test/fake_clock.h"
#include "mv_test/native_temp_dir.h"
#include "mv_test/program_temp_dir.h"
#include "mv_test/tool_run.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QPoint>
#include <QSignalSpy>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cmath>
#include <limits>

using namespace mv::photolib;
using mv::test::MediaMaker;
using mv::test::idsOf;
using mv::test::runSync;
using mv::test::unwatched;

namespace {

// Microseconds in one second. A result of utcUs divided by this gives the whole seconds that
// setMtime takes.
constexpr qint64 kS = 1'000'000;

// Qt counts milliseconds since the epoch and createdUs is in microseconds, hence the factor 1000.
// Seconds are left at zero, so dividing the result by kS loses nothing.
qint64 utcUs(int y, int mo, int d, int h, int mi) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::UTC).toMSecsSinceEpoch() * 1000;
}

// The generated library every read-only test looks at.
struct Tree {
    mv::test::ProgramTempDir dir;
    QString root;
    QString cache;

    // The dates fix the newest-first order the tests spell out: clip in July, HEIC on 10 June,
    // screenshot on 1 June, IMG_0002 on 2 May, IMG_0001 on 1 May, DSC_0004 in March, undated in
    // January 2023. Adding, removing or redating a file here means changing the lists, counts and
    // album names in several tests.
    Tree() {
        root = dir.path() + QStringLiteral("/Pictures");
        cache = dir.path() + QStringLiteral("/cache");
        const QString trip = root + QStringLiteral("/2024/Trip");
        MediaMaker::image(trip + QStringLiteral("/IMG_0001.JPG"), 60, 40);
        // The one photo with everything set: a quarter turn, a position, a rating and a date with
        // an offset. 10:00 at +02:00 is 08:00 UTC, which is the time the metadata test expects, so
        // an ignored offset would show as two hours of difference.
        MediaMaker::exif(trip + QStringLiteral("/IMG_0001.JPG"),
                         {QStringLiteral("set Exif.Image.Orientation 6"),
                          QStringLiteral("set Exif.Image.Make Ascii TestCam"),
                          QStringLiteral("set Exif.Photo.DateTimeOriginal Ascii 2024:05:01 10:00:00"),
                          QStringLiteral("set Exif.Photo.OffsetTimeOriginal Ascii +02:00"),
                          QStringLiteral("set Exif.GPSInfo.GPSLatitudeRef Ascii N"),
                          QStringLiteral("set Exif.GPSInfo.GPSLatitude Rational 52/1 30/1 0/1"),
                          QStringLiteral("set Exif.GPSInfo.GPSLongitudeRef Ascii W"),
                          QStringLiteral("set Exif.GPSInfo.GPSLongitude Rational 13/1 24/1 0/1"),
                          QStringLiteral("set Xmp.xmp.Rating 5")});
        MediaMaker::image(trip + QStringLiteral("/IMG_0002.JPG"), 40, 30);
        // One day after IMG_0001, so it comes before it in the Trip album. It carries no rating
        // and no position, the counterpart to the photo above.
        MediaMaker::dated(trip + QStringLiteral("/IMG_0002.JPG"), QStringLiteral("2024:05:02 09:00:00"),
                          QStringLiteral("+00:00"));
        const QString shot = root + QStringLiteral("/Screenshots/Screenshot 2024-06-01.png");
        MediaMaker::image(shot, 50, 30);
        // No date tag is written into the PNG, so the date expected for it is this modification
        // time.
        MediaMaker::setMtime(shot, utcUs(2024, 6, 1, 12, 0) / kS);
        // The source for the HEIC stays beside the root, not in it, or it would be listed as one
        // more photo.
        const QString heicSource = dir.path() + QStringLiteral("/heic-source.jpg");
        MediaMaker::image(heicSource, 48, 32);
        MediaMaker::dated(heicSource, QStringLiteral("2024:06:10 08:00:00"), QStringLiteral("+00:00"));
        // The vips tool writes into an existing folder, so the folder has to be made before it
        // runs.
        QDir().mkpath(root + QStringLiteral("/Phone"));
        MediaMaker::run(QStringLiteral("vips"), {QStringLiteral("copy"), heicSource, root + QStringLiteral("/Phone/IMG_0003.HEIC")});
        // The same moment as the date tag in the source, so the expected creation date holds from
        // either of the two.
        MediaMaker::setMtime(root + QStringLiteral("/Phone/IMG_0003.HEIC"), utcUs(2024, 6, 10, 8, 0) / kS);
        // Shares its base name with the HEIC, which makes it the moving half of a live photo. It
        // is expected as a resource of the still and not as an eighth asset.
        MediaMaker::video(root + QStringLiteral("/Phone/IMG_0003.MOV"), 2, 64, 48, QStringLiteral("2024-06-10T08:00:00Z"));
        const QString cam = root + QStringLiteral("/Camera/DSC_0004.JPG");
        MediaMaker::image(cam, 40, 30);
        MediaMaker::exif(cam, {QStringLiteral("set Exif.Image.Make Ascii TestCam"),
                               QStringLiteral("set Exif.Photo.DateTimeOriginal Ascii 2024:03:01 12:00:00"),
                               QStringLiteral("set Exif.Photo.OffsetTimeOriginal Ascii +00:00")});
        // A byte-for-byte copy of the JPEG under a RAW extension. The pairing is therefore tested
        // on names alone, since nothing inside the file is RAW data.
        QFile::copy(cam, root + QStringLiteral("/Camera/DSC_0004.CR2"));
        MediaMaker::video(root + QStringLiteral("/Clips/clip.mp4"), 1, 64, 48, QStringLiteral("2024-07-01T00:00:00Z"));
        const QString undated = root + QStringLiteral("/Misc/undated.jpg");
        MediaMaker::image(undated, 30, 20);
        // Without a date tag the file's own time has to serve. The year before all the others puts
        // it last in the list.
        MediaMaker::setMtime(undated, utcUs(2023, 1, 1, 0, 0) / kS);
        // A folder without media must not turn up as an album.
        QDir().mkpath(root + QStringLiteral("/Empty"));
        // Neither hidden files nor links are part of the library.
        MediaMaker::image(root + QStringLiteral("/Misc/.hidden.jpg"), 10, 10);
        // A plain name inside a hidden folder: the folder itself has to be skipped, not just names
        // that begin with a dot.
        MediaMaker::image(root + QStringLiteral("/.trash/old.jpg"), 10, 10);
        // Were these two links followed, the Trip photos would be counted again under other ids.
        // LinkedFolder also serves the bad-id test, as a way to reach a real photo through a link.
        QFile::link(trip + QStringLiteral("/IMG_0002.JPG"), root + QStringLiteral("/Misc/link.jpg"));
        QFile::link(root + QStringLiteral("/2024"), root + QStringLiteral("/LinkedFolder"));
        MediaMaker::write(root + QStringLiteral("/Misc/notes.txt"), "not media");
    }

    // Each call gives a new library over the same root and the same cache folder, so instances
    // opened by different tests share what is stored there. Watching is off unless asked for,
    // since the read-only tests have nothing to notice.
    std::unique_ptr<FolderPhotoLibrary> open(mv::Clock *clock = nullptr, bool watch = false) const {
        FolderPhotoLibrary::Options o;
        o.root = root;
        o.cacheDir = cache;
        o.clock = clock;
        o.watch = watch;
        return std::make_unique<FolderPhotoLibrary>(o);
    }
};

// Built on first use, because making the media runs external tools and is slow, and then kept for
// the whole program. The object is never deleted, so its destructor does not run during static
// destruction. A test that alters the tree must put it back.
Tree &sharedTree() {
    static Tree *tree = new Tree;
    return *tree;
}

// The whole library as an album, put together by hand: the id is "/" and isAll is true. Folder
// albums use their path below the root as id and have isAll false.
Album allItems(MediaTypes types = MediaTypes::imagesAndVideos) {
    return Album{QStringLiteral("/"), QStringLiteral("Pictures"), true, types, mv::MediaLibrary::newestFirst()};
}

} // namespace

// Eleven other entries aside, seven assets remain: the MOV and CR2 belong to their stills, and the
// hidden files, links and text file are left out.
TEST(FolderPhotoLibrary, ListsNewestFirstAcrossFoldersUndatedAtItsMtime) {
    auto library = sharedTree().open();
    const qint64 count = runSync(library->assetCount(allItems()));
    const AssetList assets = runSync(library->assetRange(allItems(), 0, count));
    EXPECT_EQ(idsOf(assets), (QStringList{"Clips/clip.mp4", "Phone/IMG_0003.HEIC", "Screenshots/Screenshot 2024-06-01.png",
                                          "2024/Trip/IMG_0002.JPG", "2024/Trip/IMG_0001.JPG", "Camera/DSC_0004.JPG",
                                          "Misc/undated.jpg"}));
    // Stops the test before last() is called on a list that might be empty.
    ASSERT_EQ(assets.size(), 7);
    EXPECT_EQ(assets.last()->createdUs, utcUs(2023, 1, 1, 0, 0));
}

// Looks up the seven assets by id and compares them field by field, then asks a second library,
// made for look-ups alone, for the same ids and expects equal assets.
TEST(FolderPhotoLibrary, MetadataOfEveryKind) {
    auto library = sharedTree().open();
    // Width and height are those stored in the file, before the orientation is applied. The flag
    // located only says that a position exists; its values are checked after the loop.
    struct Row {
        QString id;
        AssetType type;
        std::uint32_t subtypes;
        int width, height, orientation;
        bool favorite;
        qint64 createdUs;
        QString mime;
        bool located;
    };
    // The rows are not in date order, so the comparison by position also shows that assetsByIds
    // answers in the order asked. The checks after the loop use rows 0, 1 and 5 by number: keep
    // those places when adding a row.
    const QList<Row> rows = {
        {"2024/Trip/IMG_0001.JPG", AssetType::image, 0, 60, 40, 6, true, utcUs(2024, 5, 1, 8, 0), "image/jpeg", true},
        {"2024/Trip/IMG_0002.JPG", AssetType::image, 0, 40, 30, 1, false, utcUs(2024, 5, 2, 9, 0), "image/jpeg", false},
        {"Screenshots/Screenshot 2024-06-01.png", AssetType::image, subtypeScreenshot, 50, 30, 1, false,
         utcUs(2024, 6, 1, 12, 0), "image/png", false},
        {"Phone/IMG_0003.HEIC", AssetType::image, subtypeLive, 48, 32, 1, false, utcUs(2024, 6, 10, 8, 0), "image/heic", false},
        {"Camera/DSC_0004.JPG", AssetType::image, 0, 40, 30, 1, false, utcUs(2024, 3, 1, 12, 0), "image/jpeg", false},
        {"Clips/clip.mp4", AssetType::video, 0, 64, 48, 1, false, utcUs(2024, 7, 1, 0, 0), "video/mp4", false},
        {"Misc/undated.jpg", AssetType::image, 0, 30, 20, 1, false, utcUs(2023, 1, 1, 0, 0), "image/jpeg", false},
    };
    QStringList ids;
    for (const Row &r : rows)
        ids.append(r.id);
    const AssetList assets = runSync(library->assetsByIds(ids));
    ASSERT_EQ(assets.size(), rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const Row &r = rows[i];
        const Asset &a = *assets[i];
        SCOPED_TRACE(r.id.toStdString());
        EXPECT_EQ(a.id, r.id);
        // The title is the last part of the id: "2024/Trip/IMG_0001.JPG" gives "IMG_0001.JPG".
        EXPECT_EQ(a.title, r.id.section(u'/', -1));
        EXPECT_EQ(a.type, r.type);
        EXPECT_EQ(a.subtypes, r.subtypes);
        EXPECT_EQ(a.width, r.width);
        EXPECT_EQ(a.height, r.height);
        EXPECT_EQ(a.orientation, r.orientation);
        EXPECT_EQ(a.favorite, r.favorite);
        EXPECT_EQ(a.createdUs, r.createdUs);
        EXPECT_EQ(a.mimeType, r.mime);
        EXPECT_EQ(a.location.has_value(), r.located);
    }
    // 52 degrees and 30 minutes are 52 + 30/60 = 52.5. Below, 13 degrees and 24 minutes are 13.4,
    // made negative by the reference W.
    EXPECT_NEAR(assets[0]->location->latitude, 52.5, 1e-9);
    EXPECT_NEAR(assets[0]->location->longitude, -13.4, 1e-9);
    // Stored as 60 × 40 with orientation 6, a quarter turn, so the width on display is the stored
    // height.
    EXPECT_EQ(assets[0]->displayWidth(), 40);
    // The clip was asked to last one second. The allowance of 0.15 seconds leaves room for a
    // length that is rounded to whole frames.
    EXPECT_NEAR(double(assets[5]->durationUs), 1e6, 1.5e5);
    EXPECT_EQ(assets[1]->durationUs, 0);

    // The index and a direct look-up (the host's instance) agree.
    FolderPhotoLibrary::Options o;
    o.root = sharedTree().root;
    // A cache of its own, so the answers cannot come from the index the first library has stored.
    // The check for metadata reads further down confirms that this instance read the files itself.
    o.cacheDir = sharedTree().dir.path() + QStringLiteral("/host-cache");
    o.lookupOnly = true;
    FolderPhotoLibrary host(o);
    const AssetList direct = runSync(host.assetsByIds(ids));
    ASSERT_EQ(direct.size(), assets.size());
    for (qsizetype i = 0; i < direct.size(); ++i)
        EXPECT_EQ(*direct[i], *assets[i]) << assets[i]->id.toStdString();
    EXPECT_GT(host.metadataReads(), 0);
    // The option watch was left at its default here, so it is lookupOnly that must keep this
    // instance from watching folders.
    EXPECT_EQ(host.watchCount(), 0);
}

// A live photo's video and a RAW twin are reached through resources() of the still. The main file
// comes first in the answer, so the companion is found at index 1.
TEST(FolderPhotoLibrary, CompanionsJoinTheirAsset) {
    auto library = sharedTree().open();
    const auto live = runSync(library->resources(QStringLiteral("Phone/IMG_0003.HEIC")));
    ASSERT_EQ(live.size(), 2);
    EXPECT_EQ(live[0].kind, AssetResource::Kind::main);
    EXPECT_EQ(live[1].kind, AssetResource::Kind::pairedVideo);
    EXPECT_TRUE(live[1].path.endsWith(QStringLiteral("Phone/IMG_0003.MOV")));
    // The expected size is taken from the disk, as the encoder's output length is not known
    // beforehand.
    EXPECT_EQ(live[1].size, QFileInfo(live[1].path).size());
    const auto twin = runSync(library->resources(QStringLiteral("Camera/DSC_0004.JPG")));
    ASSERT_EQ(twin.size(), 2);
    EXPECT_EQ(twin[1].kind, AssetResource::Kind::rawTwin);
    // Companions are not assets of their own.
    EXPECT_TRUE(runSync(library->assetsByIds({QStringLiteral("Phone/IMG_0003.MOV"), QStringLiteral("Camera/DSC_0004.CR2")})).isEmpty());
}

TEST(FolderPhotoLibrary, AlbumsAndTheIncludeVideosCase) {
    // MediaLibrary takes shared ownership, so the unique pointer from open() is turned into a
    // shared one. The test keeps its copy to ask the library directly as well.
    auto library = std::shared_ptr<FolderPhotoLibrary>(sharedTree().open());
    mv::MediaLibrary media(library);
    QStringList names;
    for (const Album &a : runSync(media.albums()))
        names.append(a.name);
    // The whole library comes first, then the folders that hold media themselves. "2024" is
    // missing since it has only a subfolder, and Empty, .trash and LinkedFolder are missing too.
    EXPECT_EQ(names, (QStringList{"Pictures", "2024/Trip", "Camera", "Clips", "Misc", "Phone", "Screenshots"}));
    names.clear();
    for (const Album &a : runSync(media.albums(false)))
        names.append(a.name);
    // Without videos the album Clips has nothing left and goes. Phone stays, because its live
    // photo counts as an image.
    EXPECT_EQ(names, (QStringList{"Pictures", "2024/Trip", "Camera", "Misc", "Phone", "Screenshots"}));
    const auto recents = runSync(media.recentsAlbum(false));
    ASSERT_TRUE(recents.has_value());
    EXPECT_TRUE(recents->isAll);
    const AssetList photos = runSync(media.allAssetsIn(*recents));
    // The seven assets less clip.mp4. The live photo is still among them in spite of its video
    // half.
    EXPECT_EQ(photos.size(), 6);
    const QList<Album> trip = runSync(library->albums(MediaTypes::imagesAndVideos, mv::MediaLibrary::newestFirst()));
    // The album is found by its id, the folder's path below the root, which is also the prefix of
    // the ids of its photos.
    auto it = std::find_if(trip.begin(), trip.end(), [](const Album &a) { return a.id == u"2024/Trip"; });
    ASSERT_NE(it, trip.end());
    EXPECT_EQ(idsOf(runSync(media.allAssetsIn(*it))), (QStringList{"2024/Trip/IMG_0002.JPG", "2024/Trip/IMG_0001.JPG"}));
}

// Five photos share one date and are created out of order, so neither the date nor the order of
// creation can give the right list. The tie must be broken by id, a to e, after the newer f.
TEST(FolderPhotoLibrary, PagesAndRangesWithTiedDates) {
    mv::test::NativeTempDir dir;
    const QString root = dir.path() + QStringLiteral("/lib");
    for (const char *name : {"c.jpg", "a.jpg", "e.jpg", "b.jpg", "d.jpg"}) {
        MediaMaker::image(root + u'/' + QLatin1String(name), 8, 8);
        MediaMaker::dated(root + u'/' + QLatin1String(name), QStringLiteral("2024:01:01 00:00:00"), QStringLiteral("+00:00"));
    }
    MediaMaker::image(root + QStringLiteral("/f.jpg"), 8, 8);
    MediaMaker::dated(root + QStringLiteral("/f.jpg"), QStringLiteral("2025:01:01 00:00:00"), QStringLiteral("+00:00"));
    FolderPhotoLibrary library(unwatched(root, dir.path() + QStringLiteral("/cache")));
    const Album all{QStringLiteral("/"), QStringLiteral("lib"), true, MediaTypes::imagesAndVideos, mv::MediaLibrary::newestFirst()};
    struct PageCase {
        qint64 page, size;
        QString ids;
    };
    // A page starts at page × size: page 1 of size 4 starts at item 4 and gives just "d e". A
    // negative page, a size of zero and a page past the end give nothing. In the last two rows the
    // product does not fit in 64 bits, and must give an empty page instead of wrapping round to a
    // valid start.
    for (const PageCase &c : QList<PageCase>{{0, 2, "f a"},
                                             {1, 2, "b c"},
                                             {2, 2, "d e"},
                                             {3, 2, ""},
                                             {1, 4, "d e"},
                                             {0, 100, "f a b c d e"},
                                             {0, 0, ""},
                                             {-1, 2, ""},
                                             {std::numeric_limits<qint64>::max() / 2, 3, ""},
                                             {std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::max(), ""}}) {
        QStringList got;
        for (const QString &id : idsOf(runSync(library.assetPage(all, c.page, c.size))))
            got.append(stemOf(id));
        EXPECT_EQ(got.join(u' '), c.ids) << c.page << " " << c.size;
    }
    struct RangeCase {
        qint64 start, end;
        QString ids;
    };
    // The end is exclusive, so 2 to 4 gives items 2 and 3. An end past the last item is cut to the
    // count and a negative start is taken as 0, so -3 to 1 gives "f". An end at or before the
    // start, or a start at the count, gives nothing.
    for (const RangeCase &c : QList<RangeCase>{{0, 6, "f a b c d e"}, {2, 4, "b c"}, {4, 100, "d e"}, {3, 3, ""}, {5, 2, ""}, {-3, 1, "f"}, {6, 9, ""}}) {
        QStringList got;
        for (const QString &id : idsOf(runSync(library.assetRange(all, c.start, c.end))))
            got.append(stemOf(id));
        EXPECT_EQ(got.join(u' '), c.ids) << c.start << " " << c.end;
    }
}

// A read to the end is sorted apart from the pages: it must give their order exactly,
// ties broken by the id's bytes (not UTF-16 order, not a name's escaped form).
TEST(FolderPhotoLibrary, ReadToTheEndKeepsThePagesOrder) {
    mv::test::NativeTempDir dir;
    // Paths stay byte strings here and the files are made with POSIX calls, so names that are not
    // valid UTF-8 reach the disk exactly as written.
    const QByteArray root = QFile::encodeName(dir.path()) + "/lib";
    ASSERT_EQ(::mkdir(root.constData(), 0700), 0);
    ASSERT_EQ(::mkdir((root + "/sub").constData(), 0700), 0);
    // U+E000 sorts after a surrogate pair in UTF-16 but before it as UTF-8 bytes; 0xFF
    // is no UTF-8 at all; "b.jpg" and "b.jpg.jpg" share a prefix.
    const QList<QByteArray> names = {"z.jpg", "Z.jpg", "b.jpg", "b.jpg.jpg", "\xc3\xa9.jpg", "\xff.jpg",
                                     "\xee\x80\x80.jpg", "\xf0\x9f\x98\x80.jpg", "sub/a.jpg", "sub/\xfe.jpg",
                                     "new.jpg", "old.jpg"};
    // The files are left empty: their names and times are all that the order needs.
    for (const QByteArray &name : names) {
        const QByteArray path = root + '/' + name;
        // O_EXCL makes a name that already exists fail. That also catches a file system that
        // treats z.jpg and Z.jpg as one name, where the expected count could not be reached.
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << name.toHex().constData();
        ::close(fd);
        // Ten of the twelve files get the same time, so their order rests on the tie-break alone.
        // new.jpg and old.jpg mark the two ends of the list.
        const time_t at = name == "new.jpg" ? 1'800'000'000 : name == "old.jpg" ? 1'500'000'000 : 1'700'000'000;
        const struct timespec times[2] = {{at, 0}, {at, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.constData(), times, 0), 0);
    }
    FolderPhotoLibrary library(unwatched(QFile::decodeName(root), dir.path() + QStringLiteral("/cache")));
    // The library lives on the stack, so the shared pointer gets a deleter that does nothing.
    // Declaring media after the library makes sure it is destroyed first.
    mv::MediaLibrary media(std::shared_ptr<PhotoLibrary>(&library, [](PhotoLibrary *) {}));
    for (const Album &album : {Album{QStringLiteral("/"), QStringLiteral("lib"), true, MediaTypes::imagesAndVideos,
                                     mv::MediaLibrary::newestFirst()},
                               Album{QStringLiteral("sub"), QStringLiteral("sub"), false, MediaTypes::imagesAndVideos,
                                     mv::MediaLibrary::newestFirst()}}) {
        SCOPED_TRACE(album.id.toStdString());
        const qint64 count = runSync(library.assetCount(album));
        // The folder album holds sub/a.jpg and the name with the byte 0xFE, so the byte order is
        // also tested inside a single folder.
        ASSERT_EQ(count, album.isAll ? names.size() : 2);
        // A range with an exact end gives the reference order. The reads below, which run to the
        // end of the album, are compared with it.
        const QStringList paged = idsOf(runSync(library.assetRange(album, 0, count)));
        EXPECT_EQ(idsOf(runSync(media.allAssetsIn(album))), paged);
        // Starts at 1 instead of 0, so a read to the end must also skip the right item. The next
        // line starts exactly at the count, where nothing is left.
        EXPECT_EQ(idsOf(runSync(library.assetRange(album, 1, std::numeric_limits<qint64>::max()))), paged.mid(1));
        EXPECT_TRUE(runSync(library.assetRange(album, count, std::numeric_limits<qint64>::max())).isEmpty());
        if (album.isAll) {
            EXPECT_EQ(paged.first(), QStringLiteral("new.jpg"));
            EXPECT_EQ(paged.last(), QStringLiteral("old.jpg"));
        }
    }
}

// Pages read in turn continue where the last one ended; a change of the library
// between two pages must give what a fresh read of that range gives (the new item
// moves every later one down), and pages of two albums read in alternation must not
// continue each other.
TEST(FolderPhotoLibrary, PagesReadInTurnMatchFreshReadsAcrossAChange) {
    mv::test::NativeTempDir dir;
    const QString root = dir.path() + QStringLiteral("/lib");
    // Makes one photo dated 1 January of the given year. Different years leave no ties, so each
    // position in the list belongs to one known photo.
    auto make = [&](const QString &rel, int year) {
        MediaMaker::image(root + u'/' + rel, 8, 8);
        MediaMaker::dated(root + u'/' + rel, QStringLiteral("%1:01:01 00:00:00").arg(year), QStringLiteral("+00:00"));
    };
    // The photos p0 to p9 are dated 2000 to 2009 and go to the folders "even" and "odd" by turns.
    // Newest first, the list runs p9, p8 and so on to p0, and each folder has five of them.
    for (int i = 0; i < 10; ++i)
        make(QStringLiteral("%1/p%2.jpg").arg(i % 2 ? "odd" : "even").arg(i), 2000 + i);
    FolderPhotoLibrary library(unwatched(root, dir.path() + QStringLiteral("/cache")));
    const Album all{QStringLiteral("/"), QStringLiteral("lib"), true, MediaTypes::imagesAndVideos, mv::MediaLibrary::newestFirst()};
    const Album even{QStringLiteral("even"), QStringLiteral("even"), false, MediaTypes::imagesAndVideos,
                     mv::MediaLibrary::newestFirst()};
    const QStringList whole = idsOf(runSync(library.assetRange(all, 0, 10)));
    ASSERT_EQ(whole.size(), 10);

    QStringList inTurn;
    // Reads 0–3, 3–6, 6–9 and 9–10. The last page is cut to the count, so the pages join up to the
    // whole list without a gap or an overlap.
    for (qint64 start = 0; start < 10; start += 3)
        inTurn += idsOf(runSync(library.assetRange(all, start, std::min<qint64>(start + 3, 10))));
    EXPECT_EQ(inTurn, whole);

    // Alternating albums: each page is the album's own.
    const QStringList evens = idsOf(runSync(library.assetRange(even, 0, 5)));
    QStringList alternated, evensInTurn;
    // Both albums are read at the same starts: 0–2 of all, 0–2 of even, 2–4 of all, 2–4 of even,
    // and so on. A continuation remembered by position alone, without the album, would hand one
    // album's photos to the other.
    for (qint64 start = 0; start < 10; start += 2) {
        alternated += idsOf(runSync(library.assetRange(all, start, start + 2)));
        if (start < 5)
            evensInTurn += idsOf(runSync(library.assetRange(even, start, std::min<qint64>(start + 2, 5))));
    }
    EXPECT_EQ(alternated, whole);
    EXPECT_EQ(evensInTurn, evens);

    // Two pages, then a newer photo arrives and is indexed: the third page is the
    // fresh read's third page.
    const QStringList first = idsOf(runSync(library.assetRange(all, 0, 3)));
    // Ends at 6, just where the third page will start. That is the case in which a remembered
    // place could be used again although the list has changed in between.
    const QStringList second = idsOf(runSync(library.assetRange(all, 3, 6)));
    EXPECT_EQ(first + second, whole.mid(0, 6));
    // Dated 2030, so it takes position 0 and moves the other ten down by one.
    make(QStringLiteral("even/new.jpg"), 2030);
    // This library does not watch its folders, so the new photo is not known until reindex() runs.
    // Its answer true means that something changed.
    ASSERT_TRUE(runSync(library.reindex()));
    const QStringList third = idsOf(runSync(library.assetRange(all, 6, 9)));
    const QStringList fresh = idsOf(runSync(library.assetRange(all, 0, 11)));
    ASSERT_EQ(fresh.size(), 11);
    EXPECT_EQ(third, fresh.mid(6, 3));
    // p4 stood at position 5 and now stands at 6, so it is seen a second time, after the second
    // page. Going on from the old place would have begun with p3 instead.
    EXPECT_EQ(third.first(), whole[5]);
}

TEST(FolderPhotoLibrary, EscapingIdsAreNotFoundAnywhere) {
    // The shared tree gets one more link for this test. It is removed again near the end, so that
    // other tests find the tree as it was built.
    Tree &tree = sharedTree();
    auto library = tree.open();
    // A file outside the root that a link or a ".." would reach.
    const QString outside = tree.dir.path() + QStringLiteral("/outside.jpg");
    // The file outside stays where it is, so a repeated run in the same process finds it and does
    // not make it again.
    if (!QFile::exists(outside))
        MediaMaker::image(outside, 10, 10);
    QFile::link(outside, tree.root + QStringLiteral("/Misc/escape.jpg"));
    // Several of these would lead to a real photo if the path were tidied up first:
    // "Misc//undated.jpg" and "Misc/./undated.jpg" both mean Misc/undated.jpg. They must be
    // refused all the same, so that a photo has a single id. The others are empty, absolute, climb
    // out of the root, hold a control character, pass through a link, or name something hidden,
    // not media or absent.
    const QStringList bad = {"", "/etc/passwd", "../outside.jpg", "Misc/../../outside.jpg", "Misc//undated.jpg",
                             "./Misc/undated.jpg", "Misc/./undated.jpg", "Misc/undated.jpg/", QString("Misc/un") + QChar(0) + "dated.jpg",
                             "Misc/un\ndated.jpg", "Misc/escape.jpg", "LinkedFolder/Trip/IMG_0002.JPG", tree.root + "/Misc/undated.jpg",
                             "Misc/.hidden.jpg", "Misc/notes.txt", "Missing/none.jpg"};
    // Despite its name, this lists what lies next to the root. It is compared again after the
    // loop, to show that the refused deletions neither added nor removed anything there.
    const QStringList trashBefore = QDir(tree.dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    for (const QString &id : bad) {
        SCOPED_TRACE(id.toStdString());
        EXPECT_TRUE(runSync(library->assetsByIds({id})).isEmpty());
        EXPECT_FALSE(runSync(library->originalFile(id)).has_value());
        EXPECT_FALSE(runSync(library->currentFile(id)).has_value());
        EXPECT_TRUE(runSync(library->resources(id)).isEmpty());
        EXPECT_FALSE(runSync(library->thumbnail(id, 64, 64, 80)).has_value());
        EXPECT_FALSE(runSync(library->rendering(id, 64, 64, 80)).has_value());
        EXPECT_TRUE(runSync(library->deleteAssets({id})).isEmpty());
        // The same strings are tried as album ids, since a folder listing takes a path as well and
        // must refuse them in the same way.
        Album album{id, id, false, MediaTypes::imagesAndVideos, mv::MediaLibrary::newestFirst()};
        EXPECT_EQ(runSync(library->assetCount(album)), 0);
        EXPECT_TRUE(runSync(library->assetRange(album, 0, 10)).isEmpty());
    }
    EXPECT_TRUE(QFile::exists(outside));
    EXPECT_TRUE(QFile::exists(tree.root + QStringLiteral("/Misc/undated.jpg")));
    EXPECT_TRUE(QFile::exists(tree.root + QStringLiteral("/Misc/.hidden.jpg")));
    EXPECT_EQ(QDir(tree.dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), trashBefore);
    // In one batch, bad ids among good ones are still not found (a folder found plain
    // for one id is not taken as checked for a link below it), and the good ones answer
    // what resources() answers.
    const QString good = QStringLiteral("Misc/undated.jpg");
    const QList<AssetResource> goodResources = runSync(library->resources(good));
    ASSERT_FALSE(goodResources.isEmpty());
    // Each bad id is followed by the good one, so whatever is remembered about folders from one id
    // is in place when the next is looked up. LinkedFolder comes early, before the id that goes
    // through it.
    QStringList batch{good, QStringLiteral("LinkedFolder")};
    for (const QString &id : bad)
        batch << id << good;
    const QList<QList<AssetResource>> each = runSync(library->resourcesOfEach(batch));
    // One answer for each place in the batch, with repeats kept: the good id stands there 17 times
    // among 34 entries and has to be answered each time. A bad id gets an empty list, so the
    // places after it do not shift.
    ASSERT_EQ(each.size(), batch.size());
    for (qsizetype i = 0; i < batch.size(); ++i) {
        SCOPED_TRACE(batch[i].toStdString());
        EXPECT_EQ(each[i], batch[i] == good ? goodResources : QList<AssetResource>{});
    }
    QFile::remove(tree.root + QStringLiteral("/Misc/escape.jpg"));
    // A good id still resolves.
    EXPECT_EQ(runSync(library->originalFile(QStringLiteral("Misc/undated.jpg"))), tree.root + QStringLiteral("/Misc/undated.jpg"));
}

// The permission is read off the root itself: an existing folder is authorized, while a missing
// path or a plain file is denied.
TEST(FolderPhotoLibrary, PermissionFollowsTheRootFolder) {
    mv::test::NativeTempDir dir;
    struct Case {
        QString root;
        PermissionState state;
    };
    QDir().mkpath(dir.path() + QStringLiteral("/readable"));
    MediaMaker::write(dir.path() + QStringLiteral("/a-file"), "x");
    for (const Case &c : QList<Case>{{dir.path() + "/readable", PermissionState::authorized},
                                     {dir.path() + "/missing", PermissionState::denied},
                                     {dir.path() + "/a-file", PermissionState::denied}}) {
        FolderPhotoLibrary library(unwatched(c.root, dir.path() + QStringLiteral("/cache")));
        EXPECT_EQ(runSync(library.permissionState()), c.state) << c.root.toStdString();
        // Asking for permission changes nothing here: the answer is the state already found.
        EXPECT_EQ(runSync(library.requestPermission()), c.state);
        // Neither opening the library nor asking for permission may create a missing root, or the
        // denied state would turn into an empty library.
        EXPECT_FALSE(QFileInfo::exists(dir.path() + QStringLiteral("/missing")));
    }
}

TEST(FolderPhotoLibrary, ThumbnailsAreUprightStrippedCachedAndClearable) {
    Tree &tree = sharedTree();
    // A cache of its own: clearCache() at the end must not touch the cache the other tests share,
    // and the files found there come from this test alone.
    mv::test::NativeTempDir cache;
    FolderPhotoLibrary library(unwatched(tree.root, cache.path()));
    const auto jpeg = runSync(library.thumbnail(QStringLiteral("2024/Trip/IMG_0001.JPG"), 30, 30, 90));
    ASSERT_TRUE(jpeg.has_value());
    const QString out = cache.path() + QStringLiteral("/thumb.jpg");
    // The JPEG is written out so that external tools can measure it, independently of the code
    // that made it.
    MediaMaker::write(out, *jpeg);
    // Stored 60 × 40 with orientation 6: upright it is 40 × 60, fitted in 30 × 30 → 20 × 30,
    // and the stored top-left corner is now at the top right.
    EXPECT_EQ(MediaMaker::size(out), QSize(20, 30));
    // Samples one pixel in from the edges instead of at the very corner, and compares with wide
    // limits, because scaling and JPEG compression blur colours at an edge.
    const QList<int> topRight = MediaMaker::pixel(out, 18, 1);
    const QList<int> topLeft = MediaMaker::pixel(out, 1, 1);
    ASSERT_EQ(topRight.size(), 3);
    EXPECT_GT(topRight[0], 150);
    EXPECT_LT(topRight[1], 80);
    EXPECT_LT(topLeft[0], 130);
    // exiv2 ran and read the file: a file with no metadata at all is the one failure
    // that still answers (none of the tags then).
    const mv::test::ToolRun read = mv::test::runTool(QStringLiteral("exiv2"), {QStringLiteral("-pa"), out});
    ASSERT_TRUE(read.ok() || (read.error.isEmpty() && read.err.contains("No Exif data found")))
        << read.why(QStringLiteral("exiv2")).toStdString();
    const QString tags = QString::fromUtf8(read.out);
    EXPECT_FALSE(tags.contains(QStringLiteral("Orientation"))) << tags.toStdString();
    EXPECT_FALSE(tags.contains(QStringLiteral("GPS"))) << tags.toStdString();
    EXPECT_FALSE(tags.contains(QStringLiteral("Rating"))) << tags.toStdString();

    // The same request gives the same bytes; never enlarged.
    EXPECT_EQ(runSync(library.thumbnail(QStringLiteral("2024/Trip/IMG_0001.JPG"), 30, 30, 90)), jpeg);
    const auto big = runSync(library.rendering(QStringLiteral("2024/Trip/IMG_0002.JPG"), 400, 400, 90));
    ASSERT_TRUE(big.has_value());
    MediaMaker::write(out, *big);
    // The picture is 40 × 30 and the box 400 × 400, so the size must stay as it is.
    EXPECT_EQ(MediaMaker::size(out), QSize(40, 30));

    // Video (frame), HEIC and the live photo's still, RAW twin's main all render.
    for (const char *id : {"Clips/clip.mp4", "Phone/IMG_0003.HEIC", "Camera/DSC_0004.JPG", "Screenshots/Screenshot 2024-06-01.png"}) {
        const auto t = runSync(library.thumbnail(QString::fromLatin1(id), 32, 32, 80));
        ASSERT_TRUE(t.has_value()) << id;
        MediaMaker::write(out, *t);
        const QSize s = MediaMaker::size(out);
        // The longer sides are 64, 48, 40 and 50, all above 32, so each picture is scaled down and
        // its longer side fills the box exactly.
        EXPECT_EQ(std::max(s.width(), s.height()), 32) << id;
    }
    const QString thumbs = cache.path() + QStringLiteral("/thumbnails");
    // Checked before clearing, since an empty folder afterwards proves nothing unless there were
    // files in it.
    EXPECT_TRUE(QDirIterator(thumbs, QDir::Files, QDirIterator::Subdirectories).hasNext());
    runSync(library.clearCache());
    EXPECT_FALSE(QDirIterator(thumbs, QDir::Files, QDirIterator::Subdirectories).hasNext());
}

// Cached thumbnails are not synced one by one, so a crash may leave one empty, short
// or zero-filled: such a file (or one not written whole by this cache) is made again,
// never answered, and put right in the cache.
TEST(FolderPhotoLibrary, ACachedThumbnailThatIsNotWholeIsMadeAgain) {
    Tree &tree = sharedTree();
    mv::test::NativeTempDir cache;
    FolderPhotoLibrary library(unwatched(tree.root, cache.path()));
    const QString id = QStringLiteral("2024/Trip/IMG_0002.JPG");
    const auto jpeg = runSync(library.thumbnail(id, 40, 40, 85));
    ASSERT_TRUE(jpeg.has_value());
    const QString thumbs = cache.path() + QStringLiteral("/thumbnails");
    // Walks the folder anew on each call, so a temporary file left behind by a rewrite would be
    // counted.
    const auto cachedFiles = [&thumbs] {
        QStringList files;
        QDirIterator it(thumbs, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            files.append(it.next());
        return files;
    };
    // With just one file in the cache it is clear which one belongs to this thumbnail; the damage
    // below is done to that file.
    ASSERT_EQ(cachedFiles().size(), 1);
    const QString file = cachedFiles().first();
    QFile whole(file);
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    const QByteArray written = whole.readAll();
    whole.close();
    // The cached file is longer than the JPEG that was answered, so it holds more than the
    // picture. This is why a plain JPEG put in its place counts as damage.
    ASSERT_GT(written.size(), jpeg->size());

    struct Damage {
        const char *what;
        QByteArray bytes;
    };
    QByteArray flipped = written;
    // Turns over a single bit in the middle. The length stays right, so a check of the size alone
    // would miss it.
    flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x10);
    // The zero-filled file also keeps the right length, and the last two are good pictures that
    // are wrong as cache files. Building the last entry asks for a second thumbnail, which adds
    // its own file to the cache; that is why two files are expected at the end.
    const QList<Damage> damages = {
        {"empty", QByteArray()},
        {"cut short", written.left(written.size() - 1)},
        {"zero-filled", QByteArray(written.size(), '\0')},
        {"one byte changed", flipped},
        {"a plain JPEG", *jpeg},
        {"a JPEG of another picture", *runSync(library.thumbnail(QStringLiteral("2024/Trip/IMG_0001.JPG"), 40, 40, 85))},
    };
    for (const Damage &d : damages) {
        MediaMaker::write(file, d.bytes);
        // The answer must equal the first one byte for byte, which works because rendering the
        // same photo again gives the same bytes. The file on disk is compared in the same way, so
        // what is stored may not hold anything that varies, such as the time of writing.
        EXPECT_EQ(runSync(library.thumbnail(id, 40, 40, 85)), jpeg) << d.what;
        QFile again(file);
        ASSERT_TRUE(again.open(QIODevice::ReadOnly));
        EXPECT_EQ(again.readAll(), written) << d.what;
    }
    // Nothing left beside the two thumbnails (no temporary files).
    EXPECT_EQ(cachedFiles().size(), 2);
}

// A file belongs to the library by its name, even if its content cannot be read. A thumbnail that
// cannot be made is answered with no value.
TEST(FolderPhotoLibrary, CorruptFilesAreIndexedWithoutAThumbnail) {
    mv::test::NativeTempDir dir;
    const QString root = dir.path() + QStringLiteral("/lib");
    MediaMaker::image(root + QStringLiteral("/good.jpg"), 64, 48);
    QFile good(root + QStringLiteral("/good.jpg"));
    ASSERT_TRUE(good.open(QIODevice::ReadOnly));
    // Keeps the first third of a valid JPEG: the beginning is intact and the picture data breaks
    // off.
    MediaMaker::write(root + QStringLiteral("/truncated.jpg"), good.read(good.size() / 3));
    MediaMaker::write(root + QStringLiteral("/garbage.mp4"), QByteArray(5000, 'x'));
    MediaMaker::write(root + QStringLiteral("/empty.heic"), QByteArray());
    FolderPhotoLibrary library(unwatched(root, dir.path() + QStringLiteral("/cache")));
    const Album all{QStringLiteral("/"), QStringLiteral("lib"), true, MediaTypes::imagesAndVideos, mv::MediaLibrary::newestFirst()};
    // The good photo and the three broken ones are all counted.
    EXPECT_EQ(runSync(library.assetCount(all)), 4);
    for (const char *id : {"garbage.mp4", "empty.heic"})
        EXPECT_FALSE(runSync(library.thumbnail(QString::fromLatin1(id), 32, 32, 80)).has_value()) << id;
    // A truncated JPEG may decode partly; it must not crash and its header size is kept.
    const AssetList t = runSync(library.assetsByIds({QStringLiteral("truncated.jpg")}));
    ASSERT_EQ(t.size(), 1);
    EXPECT_GT(t[0]->createdUs, 0);
    // The answer is left open on purpose, since a partly decoded picture is as good as none here.
    // The call only has to return.
    runSync(library.thumbnail(QStringLiteral("truncated.jpg"), 32, 32, 80));
}

// Each kind of file says in its own way how it is turned; the thumbnail comes out
// upright and the asset's size and orientation say the same.
TEST(FolderPhotoLibrary, RawPreviewsTurnedVideosAndHeicComeOutUpright) {
    mv::test::NativeTempDir dir;
    const QString root = dir.path() + QStringLiteral("/lib");
    // Only the largest embedded preview carries the red corner: the main image is grey,
    // the thumbnail too small for the box.
    MediaMaker::rawWithPreviews(root + QStringLiteral("/RAW_0001.CR2"), 200, 150, 6);
    // ffprobe reads rotate=90 as a quarter turn counter-clockwise, 270 as clockwise.
    MediaMaker::turnedVideo(root + QStringLiteral("/ccw.mp4"), 64, 48, 90);
    MediaMaker::turnedVideo(root + QStringLiteral("/cw.mp4"), 64, 48, 270);
    // A HEIC whose EXIF says 6 while its container turns nothing.
    const QString heicSource = dir.path() + QStringLiteral("/heic-source.jpg");
    MediaMaker::image(heicSource, 60, 40);
    MediaMaker::exif(heicSource, {QStringLiteral("set Exif.Image.Orientation 6")});
    MediaMaker::run(QStringLiteral("vips"), {QStringLiteral("copy"), heicSource, root + QStringLiteral("/tagged.heic")});
    {
        QFile heic(root + QStringLiteral("/tagged.heic"));
        ASSERT_TRUE(heic.open(QIODevice::ReadOnly));
        // The length 10 has to be given, because the bytes contain zeros and a plain C string
        // would end at the first of them. Without this check the last row could pass merely
        // because the tag was lost in the conversion.
        ASSERT_TRUE(heic.readAll().contains(QByteArray("\x12\x01\x03\x00\x01\x00\x00\x00\x06\x00", 10)))
            << "the HEIC should carry its own Orientation 6";
    }
    FolderPhotoLibrary library(unwatched(root, dir.path() + QStringLiteral("/cache")));

    // Width and height are as stored, while thumb is the size after turning and fitting. The
    // points red and grey are where the coloured corner must be and where it must not be.
    struct Row {
        const char *id;
        int width, height, orientation;
        QSize thumb; // in a 64 × 64 box
        QPoint red, grey;
    };
    // The RAW turned upright is 150 × 200, and fitted into 64 × 64 that makes 48 × 64. Orientation
    // 6 brings the red corner to the top right, 8 brings it to the bottom left. The HEIC counts as
    // not turned whatever its tag says, and since 60 × 40 already fits the box it is not enlarged.
    const QList<Row> rows = {
        {"RAW_0001.CR2", 200, 150, 6, {48, 64}, {45, 2}, {2, 2}},
        {"ccw.mp4", 64, 48, 8, {48, 64}, {2, 61}, {45, 2}},
        {"cw.mp4", 64, 48, 6, {48, 64}, {45, 2}, {2, 61}},
        {"tagged.heic", 60, 40, 1, {60, 40}, {2, 2}, {57, 37}},
    };
    const QString out = dir.path() + QStringLiteral("/thumb.jpg");
    for (const Row &r : rows) {
        SCOPED_TRACE(r.id);
        const AssetList found = runSync(library.assetsByIds({QString::fromLatin1(r.id)}));
        ASSERT_EQ(found.size(), 1);
        EXPECT_EQ(found[0]->width, r.width);
        EXPECT_EQ(found[0]->height, r.height);
        EXPECT_EQ(found[0]->orientation, r.orientation);
        const auto jpeg = runSync(library.thumbnail(QString::fromLatin1(r.id), 64, 64, 90));
        ASSERT_TRUE(jpeg.has_value());
        MediaMaker::write(out, *jpeg);
        EXPECT_EQ(MediaMaker::size(out), r.thumb);
        const QList<int> red = MediaMaker::pixel(out, r.red.x(), r.red.y());
        const QList<int> grey = MediaMaker::pixel(out, r.grey.x(), r.grey.y());
        ASSERT_EQ(red.size(), 3);
        ASSERT_EQ(grey.size(), 3);
        // Red means much red and little green. Grey is limited from both sides, little red but
        // some green, so that a black picture fails as well.
        EXPECT_GT(red[0], 150);
        EXPECT_LT(red[1], 80);
        EXPECT_LT(grey[0], 130);
        EXPECT_GT(grey[1], 60);
    }
}

TEST(FolderPhotoLibrary, ReindexReadsOnlyWhatChangedAndWatchingSettlesBursts) {
    // A pass over fifty new files takes a while on a busy machine: wait for each state
    // as long as it takes, within a bound no healthy run comes near.
    constexpr std::chrono::seconds kBusy{90};
    mv::test::NativeTempDir dir;
    const QString root = dir.path() + QStringLiteral("/lib");
    MediaMaker::image(root + QStringLiteral("/a/one.jpg"), 16, 16);
    MediaMaker::image(root + QStringLiteral("/a/two.jpg"), 16, 16);
    MediaMaker::image(root + QStringLiteral("/b/three.jpg"), 16, 16);
    // Made before the library opens, so the copies arrive later in a folder that is already
    // watched. With the root, a and b this gives the four watches checked below.
    QDir().mkpath(root + QStringLiteral("/incoming"));
    mv::test::FakeClock clock;
    FolderPhotoLibrary library(mv::test::watched(root, dir.path() + QStringLiteral("/cache"), clock));
    const Album all{QStringLiteral("/"), QStringLiteral("lib"), true, MediaTypes::imagesAndVideos, mv::MediaLibrary::newestFirst()};
    EXPECT_EQ(runSync(library.assetCount(all)), 3);
    EXPECT_EQ(library.metadataReads(), 3);
    EXPECT_EQ(library.watchCount(), 4);
    // Nothing has changed on the disk, so the pass answers false and the count of reads stays at
    // 3.
    EXPECT_FALSE(runSync(library.reindex()));
    EXPECT_EQ(library.metadataReads(), 3);

    QSignalSpy notices(&library, &PhotoLibrary::changed);
    // Touching one file re-reads only it.
    MediaMaker::setMtime(root + QStringLiteral("/a/one.jpg"), 1'600'000'000);
    EXPECT_TRUE(runSync(library.reindex()));
    // Three reads from the first pass and one for the touched file. The other two are recognised
    // as unchanged.
    EXPECT_EQ(library.metadataReads(), 4);
    // A removed file drops.
    QFile::remove(root + QStringLiteral("/a/two.jpg"));
    // A removed file counts as a change, but there is nothing to read for it.
    EXPECT_TRUE(runSync(library.reindex()));
    EXPECT_EQ(library.metadataReads(), 4);
    EXPECT_EQ(runSync(library.assetCount(all)), 2);
    // The watches have seen the two edits above as well. Those events are taken in here and their
    // waiting time is run out, so that a late pass or notice from them is not counted among those
    // of the burst below.
    mv::test::drainEvents();
    clock.advance(std::chrono::seconds(2));
    // Whatever pass those events started has finished once a pass queued after it has.
    EXPECT_FALSE(runSync(library.reindex()));
    mv::test::drainEvents();
    // Forgets the notices sent so far; the checks from here on count from zero.
    notices.clear();

    // Fifty files copied in: one settled pass, one notice, then all are listed.
    const QString source = root + QStringLiteral("/b/three.jpg");
    for (int i = 0; i < 50; ++i)
        QFile::copy(source, root + QStringLiteral("/incoming/copy%1.jpg").arg(i, 2, 10, QChar(u'0')));
    // The events come from the kernel in real time while the fake clock stands still. A waiting
    // timer shows that the first copies were noticed, and only then does moving the clock have an
    // effect.
    ASSERT_TRUE(mv::test::processEventsUntil([&] { return clock.pendingTimers() > 0; }, kBusy));
    mv::test::drainEvents();
    // One millisecond short of a full second nothing may be announced; the last millisecond below
    // completes the second and starts the pass.
    clock.advance(std::chrono::milliseconds(999));
    mv::test::drainEvents();
    EXPECT_EQ(notices.size(), 0);
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(mv::test::processEventsUntil([&] { return notices.size() > 0; }, kBusy));
    mv::test::drainEvents();
    // A second pass for the same burst would show up within these five seconds, and the count of
    // notices would no longer be 1.
    clock.advance(std::chrono::seconds(5));
    mv::test::drainEvents();
    EXPECT_EQ(notices.size(), 1);
    EXPECT_EQ(runSync(library.assetCount(all)), 52);
    // Four reads before the burst and one for each of the fifty copies. More would mean that a
    // copy was read twice.
    EXPECT_EQ(library.metadataReads(), 54);

    // A new folder is watched too.
    QDir().mkpath(root + QStringLiteral("/later"));
    ASSERT_TRUE(mv::test::processEventsUntil([&] { return clock.pendingTimers() > 0; }, kBusy));
    clock.advance(std::chrono::seconds(1));
    // The photo must not be written until the fifth watch is in place, so that it is noticed
    // through the new folder's own watch.
    ASSERT_TRUE(mv::test::processEventsUntil([&] { return library.watchCount() == 5; }, kBusy));
    MediaMaker::image(root + QStringLiteral("/later/new.jpg"), 16, 16);
    ASSERT_TRUE(mv::test::processEventsUntil([&] { return clock.pendingTimers() > 0; }, kBusy));
    mv::test::drainEvents();
    clock.advance(std::chrono::seconds(1));
    // The second notice belongs to the photo. Waiting for it before counting makes sure that the
    // pass has finished.
    ASSERT_TRUE(mv::test::processEventsUntil([&] { return notices.size() == 2; }, kBusy));
    EXPECT_EQ(runSync(library.assetCount(all)), 53);
}

TEST(FolderPhotoLibrary, ARootThatIsALinkIsFollowedAndWatched) {
    // The picture folder kept on another disk, ~/Pictures a link to it.
    mv::test::NativeTempDir dir;
    const QString real = dir.path() + QStringLiteral("/disk/photos");
    const QString root = dir.path() + QStringLiteral("/Pictures");
    MediaMaker::image(real + QStringLiteral("/top.jpg"), 16, 16);
    MediaMaker::image(real + QStringLiteral("/trip/a.jpg"), 16, 16);
    // Links inside the library are left out, but the root itself may be one, and then its target
    // is what gets listed.
    ASSERT_TRUE(QFile::link(real, root));
    mv::test::FakeClock clock;
    FolderPhotoLibrary library(mv::test::watched(root, dir.path() + QStringLiteral("/cache"), clock));
    const Album all{QStringLiteral("/"), QStringLiteral("Pictures"), true, MediaTypes::imagesAndVideos,
                    mv::MediaLibrary::newestFirst()};
    EXPECT_EQ(runSync(library.assetCount(all)), 2);
    // The path is given through the link, as the root was configured, and not as the folder it
    // points to.
    EXPECT_EQ(runSync(library.originalFile(QStringLiteral("trip/a.jpg"))), root + QStringLiteral("/trip/a.jpg"));
    EXPECT_EQ(library.watchCount(), 2) << "the root and its folder";

    // A photo arriving at the top is seen through the root's watch.
    QSignalSpy notices(&library, &PhotoLibrary::changed);
    // Written by way of the real folder, so the watch has to be on the link's target and not on
    // the link.
    MediaMaker::image(real + QStringLiteral("/new.jpg"), 16, 16);
    ASSERT_TRUE(mv::test::processEventsUntil([&] { return clock.pendingTimers() > 0; }));
    mv::test::drainEvents();
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(mv::test::processEventsUntil([&] { return notices.size() > 0; }));
    EXPECT_EQ(runSync(library.assetCount(all)), 3);
}

TEST(FolderPhotoLibrary, DeleteMovesFilesAndCompanionsToTheTrash) {
    mv::test::NativeTempDir dir;
    // The home folder is replaced before anything is deleted, so the files go to a Trash inside
    // the test's own folder and not to that of the person running it.
    mv::test::TemporaryHome home(dir.path() + QStringLiteral("/home"),
                                 QFile::encodeName(dir.path() + QStringLiteral("/home/.local/share")));
    const QString root = dir.path() + QStringLiteral("/lib");
    MediaMaker::image(root + QStringLiteral("/IMG_1.JPG"), 16, 16);
    MediaMaker::video(root + QStringLiteral("/IMG_1.MOV"), 1);
    MediaMaker::image(root + QStringLiteral("/RAW_2.JPG"), 16, 16);
    QFile::copy(root + QStringLiteral("/RAW_2.JPG"), root + QStringLiteral("/RAW_2.DNG"));
    MediaMaker::write(root + QStringLiteral("/RAW_2.xmp"), "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
    MediaMaker::image(root + QStringLiteral("/keep.jpg"), 16, 16);
    // Checksums from before the deletion. Afterwards they show that the files in the Trash are the
    // same ones, byte for byte.
    QHash<QString, QString> sums;
    for (const char *n : {"IMG_1.JPG", "IMG_1.MOV", "RAW_2.JPG", "RAW_2.DNG", "RAW_2.xmp"})
        sums.insert(QString::fromLatin1(n), mv::test::b3sum(root + u'/' + QLatin1String(n)));
    // The log callback below writes to this list by reference, so it is declared before the
    // library and outlives it.
    QStringList warnings;
    FolderPhotoLibrary::Options o = unwatched(root, dir.path() + QStringLiteral("/cache"));
    o.log = [&](FolderPhotoLibrary::LogLevel level, const QString &, const QString &message) {
        if (level == FolderPhotoLibrary::LogLevel::warn)
            warnings.append(message);
    };
    auto library = std::make_shared<FolderPhotoLibrary>(o);
    mv::MediaLibrary media(library);
    const qint64 logBefore = mv::Log::instance().revision();
    // Deleting nothing must leave no line in the log, which the unchanged revision shows.
    EXPECT_TRUE(runSync(media.deleteAssets({})).isEmpty());
    EXPECT_EQ(mv::Log::instance().revision(), logBefore);
    // Four ids are asked for and two are found. The last one would lead back to keep.jpg if ".."
    // were followed, so the checks that keep.jpg is still there also cover this case.
    const QStringList deleted = runSync(media.deleteAssets({"IMG_1.JPG", "RAW_2.JPG", "nothing.jpg", "../lib/keep.jpg"}));
    EXPECT_EQ(deleted, (QStringList{"IMG_1.JPG", "RAW_2.JPG"}));
    const QString trash = dir.path() + QStringLiteral("/home/.local/share/Trash");
    for (auto it = sums.cbegin(); it != sums.cend(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        EXPECT_FALSE(QFile::exists(root + u'/' + it.key()));
        const QString trashed = trash + QStringLiteral("/files/") + it.key();
        ASSERT_TRUE(QFile::exists(trashed));
        EXPECT_EQ(mv::test::b3sum(trashed), it.value());
        // The freedesktop.org Trash keeps a .trashinfo file for each item, with the original path
        // for restoring it. Companions get one of their own.
        EXPECT_TRUE(QFile::exists(trash + QStringLiteral("/info/") + it.key() + QStringLiteral(".trashinfo")));
    }
    EXPECT_TRUE(QFile::exists(root + QStringLiteral("/keep.jpg")));
    const Album all{QStringLiteral("/"), QStringLiteral("lib"), true, MediaTypes::imagesAndVideos, mv::MediaLibrary::newestFirst()};
    // This library does not watch, and no reindex() is called in between, so the deletion itself
    // must have taken the photos off the list.
    EXPECT_EQ(idsOf(runSync(library->assetRange(all, 0, 10))), QStringList{"keep.jpg"});
    // Counts the ids asked for and deleted, not files: five files were moved, yet the line says 2.
    EXPECT_EQ(mv::Log::instance().entries().first().message, QStringLiteral("deleted 2/4 originals"));
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(u'\n').toStdString();

    // Without a Trash to take it, the photo stays listed where it was.
    mv::test::ScopedEnv broken("XDG_DATA_HOME", QFile::encodeName(dir.path() + QStringLiteral("/a-file")));
    MediaMaker::write(dir.path() + QStringLiteral("/a-file"), "x");
    EXPECT_TRUE(runSync(media.deleteAssets({"keep.jpg"})).isEmpty());
    EXPECT_TRUE(QFile::exists(root + QStringLiteral("/keep.jpg")));
    EXPECT_EQ(idsOf(runSync(library->assetRange(all, 0, 10))), QStringList{"keep.jpg"});
    // The list was empty until now, so this single warning comes from the failed move.
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].startsWith(QStringLiteral("could not move keep.jpg to the Trash: "))) << warnings[0].toStdString();
    EXPECT_TRUE(home.strays().isEmpty());
}

// The root and its two folders need three watches and only two are allowed. The library must then
// give up watching altogether and look at the whole tree at fixed times.
TEST(FolderPhotoLibrary, OutOfWatchesFallsBackToATimedRescan) {
    mv::test::NativeTempDir dir;
    const QString root = dir.path() + QStringLiteral("/lib");
    MediaMaker::image(root + QStringLiteral("/a/one.jpg"), 16, 16);
    MediaMaker::image(root + QStringLiteral("/b/two.jpg"), 16, 16);
    mv::test::FakeClock clock;
    QStringList warnings;
    FolderPhotoLibrary::Options o;
    o.root = root;
    o.cacheDir = dir.path() + QStringLiteral("/cache");
    o.clock = &clock;
    o.watchLimit = 2;
    o.log = [&](FolderPhotoLibrary::LogLevel level, const QString &, const QString &message) {
        if (level == FolderPhotoLibrary::LogLevel::warn)
            warnings.append(message);
    };
    FolderPhotoLibrary library(o);
    const Album all{QStringLiteral("/"), QStringLiteral("lib"), true, MediaTypes::imagesAndVideos, mv::MediaLibrary::newestFirst()};
    EXPECT_EQ(runSync(library.assetCount(all)), 2);
    EXPECT_TRUE(library.rescanning());
    // The watches already set are given up too: watching some folders but not others would miss
    // changes without any sign of it.
    EXPECT_EQ(library.watchCount(), 0);
    EXPECT_EQ(warnings.size(), 1);
    // Giving up its watches is no change on the disk: only the rescan waits, and no
    // pass of its own comes before it. (The kernel tells of each removed watch at once.)
    mv::test::drainEvents();
    EXPECT_EQ(clock.pendingTimers(), 1);
    QSignalSpy notices(&library, &PhotoLibrary::changed);
    // With no watches left nobody notices this file, and it stays unknown until the rescan.
    MediaMaker::image(root + QStringLiteral("/b/three.jpg"), 16, 16);
    // The rescan is due after 60 seconds: at 59 there must be no notice yet, and one second more
    // brings it.
    clock.advance(std::chrono::seconds(59));
    mv::test::drainEvents();
    EXPECT_EQ(notices.size(), 0);
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(mv::test::processEventsUntil([&] { return notices.size() == 1; }));
    EXPECT_EQ(runSync(library.assetCount(all)), 3);
    // And it keeps looking.
    QFile::remove(root + QStringLiteral("/a/one.jpg"));
    // A second full round shows that the timer is set again after each rescan, and that removals
    // are found this way too.
    clock.advance(std::chrono::seconds(60));
    ASSERT_TRUE(mv::test::processEventsUntil([&] { return notices.size() == 2; }));
    EXPECT_EQ(runSync(library.assetCount(all)), 2);
    // The warning is given once, when the watches run out, and is not repeated with each rescan.
    EXPECT_EQ(warnings.size(), 1);
}
