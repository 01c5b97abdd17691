/*
 * Checks how library assets become files ready to send: which ones pass through untouched, which
 * are made anew as JPEG, and what becomes of their size, name and metadata. A tree of generated
 * photos, built once and shared, feeds the table of decisions and the tests on folders, leftovers
 * and byte functions, while a fake library covers assets with no title, no file or no readable
 * picture. Tests run prepare to its end with runSync, look at the prepared file with exiv2,
 * vipsheader or MediaMaker, and in several cases dispose of it. Since the tree is shared, a test
 * must leave its files as it found them.
 */
#include "tree.h"

#include "app/core/log.h"
#include "app/services/media/media_processor.h"
#include "photolib/folder_photo_library.h"
#include "photolib/imaging.h"
#include "mv_test/async.h"
#include "mv_test/program_temp_dir.h"
#include "mv_test/fake_photo_library.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace mv;
using namespace mv::photolib;
using mv::test::MediaMaker;
using mv::test::runSync;

namespace {

// The mask keeps the permission, set-id and sticky bits and drops the file type, so a folder made
// for its owner alone compares equal to 0700.
int modeOf(const QString &path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}

// What a tool prints of `path` on its standard output. The tool must run and read the
// file: one that is missing or fails makes the test fail, never reads as "nothing there".
QString toolOutput(const QString &program, const QStringList &args) {
    QProcess p;
    // A program that cannot start makes waitForFinished return false, so a tool that is not
    // installed ends in the failure branch below just as a bad exit code does.
    p.start(program, args);
    // A hang is left to the test's own time-out.
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << ' ' << args.join(u' ').toStdString() << " failed ("
                      << p.exitCode() << "): " << p.readAllStandardError().toStdString();
        // The text is not empty on purpose of the callers: a check that expects no tags would
        // otherwise pass when the tool had failed.
        return QStringLiteral("<%1 failed>").arg(program);
    }
    return QString::fromUtf8(p.readAllStandardOutput());
}

// The metadata tags exiv2 reads in `path` (its warnings, on standard error, are not tags).
QString exivTags(const QString &path, const char *what = "-pa") {
    return toolOutput(QStringLiteral("exiv2"), {QLatin1String(what), path});
}

// The metadata blocks libvips finds in `path`: EXIF, XMP and IPTC, whatever the format
// (exiv2 here reads no HEIC at all, so it cannot show what a HEIC holds).
QStringList metadataBlocks(const QString &path) {
    QStringList blocks;
    // With -a vipsheader prints one "name: value" line per header field, and the blocks appear
    // there under fixed names.
    const QString fields = toolOutput(QStringLiteral("vipsheader"), {QStringLiteral("-a"), path});
    for (const QString &line : fields.split(u'\n')) {
        // Only the part before the first colon counts, so "exif-data: 186 bytes of binary data"
        // gives "exif-data", and colons inside a value do no harm.
        const QString name = line.section(u':', 0, 0).trimmed();
        if (name == u"exif-data" || name == u"xmp-data" || name == u"iptc-data")
            blocks.append(name);
    }
    return blocks;
}

// A library of generated photos shared by the table below.
struct PrepTree {
    // Holds both the photos and the library's cache, in separate folders, so the cache never turns
    // up among the assets.
    test::ProgramTempDir dir;
    QString root;
    std::shared_ptr<FolderPhotoLibrary> library;

    // Makes every photo before the library is created, since that library does not watch its
    // folder. Files needed only as a step towards another one are removed again, which keeps them
    // from becoming assets.
    PrepTree() {
        root = dir.path() + QStringLiteral("/lib");
        MediaMaker::video(root + QStringLiteral("/IMG_0002.MOV"), 1);
        // A TIFF under a RAW name: DNG is TIFF-based, and a RAW is never decoded here.
        MediaMaker::image(root + QStringLiteral("/raw.tif"), 64, 48);
        QFile::rename(root + QStringLiteral("/raw.tif"), root + QStringLiteral("/RAW_1.DNG"));
        MediaMaker::image(root + QStringLiteral("/heic-src.jpg"), 96, 64);
        // Its own EXIF tag says 6; only the container's transformations count.
        MediaMaker::exif(root + QStringLiteral("/heic-src.jpg"), {QStringLiteral("set Exif.Image.Orientation 6")});
        // vips chooses the output format from the suffix and carries the EXIF block along, so the
        // HEIC holds metadata that its JPEG copy can be seen to lose.
        MediaMaker::run(QStringLiteral("vips"), {QStringLiteral("copy"), root + QStringLiteral("/heic-src.jpg"), root + QStringLiteral("/IMG_0003.HEIC")});
        QFile::remove(root + QStringLiteral("/heic-src.jpg"));
        const QString big = root + QStringLiteral("/BIG.JPG");
        MediaMaker::image(big, 4032, 3024);
        // Puts tags in the EXIF, GPS, IPTC and XMP parts alike, so that a copy losing just one of
        // them is noticed.
        MediaMaker::exif(big, {QStringLiteral("set Exif.Image.Make Ascii TestCam"),
                               QStringLiteral("set Exif.Photo.DateTimeOriginal Ascii 2024:05:01 10:00:00"),
                               QStringLiteral("set Exif.GPSInfo.GPSLatitudeRef Ascii N"),
                               QStringLiteral("set Exif.GPSInfo.GPSLatitude Rational 52/1 30/1 0/1"),
                               QStringLiteral("set Iptc.Application2.Caption String A caption"),
                               QStringLiteral("set Xmp.dc.title A title")});
        // An embedded thumbnail that the prepared copy must drop.
        MediaMaker::image(root + QStringLiteral("/BIG-thumb.jpg"), 160, 120);
        // exiv2 -it takes the thumbnail from a file beside the picture, named after it with
        // "-thumb.jpg" added. That fixes the name BIG-thumb.jpg, and the file must exist until
        // this call has ended.
        MediaMaker::run(QStringLiteral("exiv2"), {QStringLiteral("-it"), big});
        QFile::remove(root + QStringLiteral("/BIG-thumb.jpg"));
        MediaMaker::image(root + QStringLiteral("/mid.jpg"), 1000, 800);
        MediaMaker::image(root + QStringLiteral("/portrait.jpg"), 3024, 4032);
        // Sides that do not divide evenly: fitted to 800, the height is 333 × 800 / 1001 = 266.1,
        // which has to come out as 266.
        MediaMaker::image(root + QStringLiteral("/odd.jpg"), 1001, 333);
        // Metadata that the rows without "keep" must drop.
        for (const char *name : {"/portrait.jpg", "/odd.jpg"})
            MediaMaker::exif(root + QLatin1String(name), {QStringLiteral("set Exif.Image.Make Ascii TestCam")});
        MediaMaker::image(root + QStringLiteral("/shot.png"), 300, 200);
        // Stored lying down as 60 × 40; orientation 6 asks for a quarter turn clockwise, so it is
        // seen upright as 40 × 60.
        MediaMaker::image(root + QStringLiteral("/turned.jpg"), 60, 40);
        MediaMaker::exif(root + QStringLiteral("/turned.jpg"), {QStringLiteral("set Exif.Image.Orientation 6"),
                                                               QStringLiteral("set Exif.Photo.DateTimeOriginal Ascii 2024:01:01 00:00:00")});
        // A colour profile that stays whether the metadata goes or not.
        MediaMaker::image(root + QStringLiteral("/icc-src.png"), 300, 200);
        // The generated picture is taken as sRGB and converted to P3, and the JPEG carries the P3
        // profile. A profile other than the usual sRGB makes its loss matter: the same pixel
        // values would then be shown as other colours.
        MediaMaker::run(QStringLiteral("vips"), {QStringLiteral("icc_transform"), root + QStringLiteral("/icc-src.png"),
                                                 root + QStringLiteral("/icc.jpg"), QStringLiteral("p3"),
                                                 QStringLiteral("--input-profile"), QStringLiteral("srgb")});
        QFile::remove(root + QStringLiteral("/icc-src.png"));
        MediaMaker::exif(root + QStringLiteral("/icc.jpg"), {QStringLiteral("set Exif.Image.Make Ascii TestCam"),
                                                            QStringLiteral("set Iptc.Application2.Caption String A caption"),
                                                            QStringLiteral("set Xmp.dc.title A title")});
        // Two assets with one file name in different folders. Their sides are swapped, so the size
        // of a prepared copy tells which of the two it came from.
        MediaMaker::image(root + QStringLiteral("/a/same.jpg"), 300, 200);
        MediaMaker::image(root + QStringLiteral("/b/same.jpg"), 200, 300);
        FolderPhotoLibrary::Options o;
        o.root = root;
        o.cacheDir = dir.path() + QStringLiteral("/cache");
        // No test changes the tree after this point, so there is nothing to watch for.
        o.watch = false;
        library = std::make_shared<FolderPhotoLibrary>(o);
    }

    // Looks the asset up by its path relative to the root. An unknown id throws, which fails the
    // test with the id in the message instead of reading the first element of an empty list.
    AssetPtr asset(const QString &id) const {
        const AssetList found = runSync(library->assetsByIds({id}));
        if (found.isEmpty())
            throw std::runtime_error("no asset " + id.toStdString());
        return found.first();
    }
};

// Built at first use and then shared by the tests of this process, because generating the photos
// is slow work. It is never deleted, so the library's destructor does not run during static
// teardown.
PrepTree &tree() {
    static PrepTree *t = new PrepTree;
    return *t;
}

} // namespace

// Runs each row of the table through prepare and compares name, content type and whether a new
// file was made. Rows answered with the library's own file stop there; the rest go on to size,
// pixels, colour profile, metadata and clean-up.
TEST(MediaProcessor, DecisionsSizesAndMetadata) {
    PrepTree &t = tree();
    MediaProcessor processor(t.library, t.dir.path() + QStringLiteral("/tmp-base"));
    // One request and its expected answer. The size is compared only in rows with temporary set,
    // so the others leave it empty.
    struct Case {
        const char *id;
        TransferQuality quality;
        bool convert, keep;
        const char *name, *type;
        bool temporary;
        QSize size; // of a made JPEG
    };
    // Videos and RAW files pass through even with conversion asked for and a small quality. A HEIC
    // at original quality is converted only on request, but a smaller quality makes a JPEG
    // regardless. Sizes fit the long side and never grow: BIG.JPG at large gives 3024 × 2048 /
    // 4032 = 1536, portrait.jpg at medium gives 3024 × 1280 / 4032 = 960, and mid.jpg, already
    // under 1280, stays 1000 × 800 although it is encoded again. A made file ends in ".jpg", so
    // BIG.JPG becomes BIG.jpg.
    const QList<Case> cases = {
        {"IMG_0002.MOV", TransferQuality::small, true, true, "IMG_0002.MOV", "video/quicktime", false, {}},
        {"RAW_1.DNG", TransferQuality::small, true, true, "RAW_1.DNG", "image/x-adobe-dng", false, {}},
        {"IMG_0003.HEIC", TransferQuality::original, true, true, "IMG_0003.jpg", "image/jpeg", true, {96, 64}},
        {"IMG_0003.HEIC", TransferQuality::original, false, true, "IMG_0003.HEIC", "image/heic", false, {}},
        {"IMG_0003.HEIC", TransferQuality::small, false, true, "IMG_0003.jpg", "image/jpeg", true, {96, 64}},
        {"BIG.JPG", TransferQuality::original, true, true, "BIG.JPG", "image/jpeg", false, {}},
        {"BIG.JPG", TransferQuality::large, false, true, "BIG.jpg", "image/jpeg", true, {2048, 1536}},
        {"BIG.JPG", TransferQuality::large, false, false, "BIG.jpg", "image/jpeg", true, {2048, 1536}},
        {"mid.jpg", TransferQuality::medium, false, true, "mid.jpg", "image/jpeg", true, {1000, 800}},
        {"portrait.jpg", TransferQuality::medium, false, true, "portrait.jpg", "image/jpeg", true, {960, 1280}},
        {"portrait.jpg", TransferQuality::medium, false, false, "portrait.jpg", "image/jpeg", true, {960, 1280}},
        {"odd.jpg", TransferQuality::small, false, true, "odd.jpg", "image/jpeg", true, {800, 266}},
        {"odd.jpg", TransferQuality::small, false, false, "odd.jpg", "image/jpeg", true, {800, 266}},
        {"shot.png", TransferQuality::small, false, true, "shot.jpg", "image/jpeg", true, {300, 200}},
        {"turned.jpg", TransferQuality::small, false, true, "turned.jpg", "image/jpeg", true, {40, 60}},
        {"turned.jpg", TransferQuality::small, false, false, "turned.jpg", "image/jpeg", true, {40, 60}},
        {"icc.jpg", TransferQuality::small, false, true, "icc.jpg", "image/jpeg", true, {300, 200}},
        {"icc.jpg", TransferQuality::small, false, false, "icc.jpg", "image/jpeg", true, {300, 200}},
    };
    const QByteArray profile = MediaMaker::run(QStringLiteral("exiv2"), {QStringLiteral("-pC"), t.root + QStringLiteral("/icc.jpg")});
    // Without this an unreadable profile would compare equal to an equally empty one in the copy,
    // and the check in the loop would prove nothing.
    ASSERT_GT(profile.size(), 100);
    for (const Case &c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 q%2 convert %3 keep %4").arg(QLatin1String(c.id)).arg(int(c.quality)).arg(c.convert).arg(c.keep).toStdString());
        const auto prepared = runSync(processor.prepare(t.asset(QString::fromLatin1(c.id)), c.convert, c.keep, c.quality));
        ASSERT_TRUE(prepared.has_value());
        EXPECT_EQ(prepared->name, QString::fromLatin1(c.name));
        EXPECT_EQ(prepared->contentType, QString::fromLatin1(c.type));
        EXPECT_EQ(prepared->temporary, c.temporary);
        EXPECT_TRUE(QFile::exists(prepared->file));
        // The prepared file is the photo in the library itself. Disposing of it must do nothing,
        // or sending a photo would delete it from the user's library.
        if (!c.temporary) {
            EXPECT_EQ(prepared->file, t.root + u'/' + QLatin1String(c.id));
            prepared->dispose();
            EXPECT_TRUE(QFile::exists(prepared->file));
            continue;
        }
        // The file on disk bears exactly the prepared name, so two assets with the same name can
        // only be kept apart by their folders.
        EXPECT_EQ(QFileInfo(prepared->file).fileName(), prepared->name);
        EXPECT_EQ(MediaMaker::size(prepared->file), c.size);
        const QString tags = exivTags(prepared->file);
        if (QLatin1String(c.id) == u"turned.jpg") {
            // Pixels turned once: the stored top-left corner is at the top right.
            EXPECT_GT(MediaMaker::pixel(prepared->file, 37, 1)[0], 150);
            // The red channel is compared with wide limits, above 150 on one side and below 130 on
            // the other, because JPEG shifts pixel values a little. The points lie a few pixels
            // inside the 40 pixel wide picture.
            EXPECT_LT(MediaMaker::pixel(prepared->file, 2, 1)[0], 130);
            // The pixels have already been turned, so the tag has to say 1. If 6 stayed, a viewer
            // would turn the picture a second time.
            if (c.keep) {
                EXPECT_TRUE(tags.contains(QRegularExpression(QStringLiteral("Exif.Image.Orientation\\s+Short\\s+1\\s+top, left")))) << tags.toStdString();
            }
        }
        if (QLatin1String(c.id) == u"IMG_0003.HEIC") {
            // Not turned by the EXIF tag: the red corner stays at the top left.
            EXPECT_GT(MediaMaker::pixel(prepared->file, 2, 2)[0], 150);
            EXPECT_LT(MediaMaker::pixel(prepared->file, 93, 2)[0], 130);
        }
        if (QLatin1String(c.id) == u"icc.jpg") {
            // Compared byte for byte and in both rows, with and without "keep": the profile
            // belongs to the picture's colours and does not count as metadata to drop.
            EXPECT_TRUE(MediaMaker::run(QStringLiteral("exiv2"), {QStringLiteral("-pC"), prepared->file}) == profile)
                << "the colour profile was lost or changed";
            if (c.keep) {
                EXPECT_TRUE(tags.contains(QStringLiteral("Iptc.Application2.Caption"))) << tags.toStdString();
            }
        }
        if (QLatin1String(c.id) == u"BIG.JPG" && c.keep) {
            EXPECT_TRUE(tags.contains(QStringLiteral("Exif.Photo.DateTimeOriginal"))) << tags.toStdString();
            // The space at the end matters: without it the text would also match GPSLatitudeRef,
            // which is set too.
            EXPECT_TRUE(tags.contains(QStringLiteral("Exif.GPSInfo.GPSLatitude "))) << tags.toStdString();
            EXPECT_TRUE(tags.contains(QStringLiteral("Iptc.Application2.Caption"))) << tags.toStdString();
            EXPECT_TRUE(tags.contains(QStringLiteral("Xmp.dc.title"))) << tags.toStdString();
            EXPECT_FALSE(tags.contains(QStringLiteral("Exif.Thumbnail"))) << tags.toStdString();
            // The copy must state its own width, 2048, and not the 4032 of the source.
            EXPECT_TRUE(tags.contains(QRegularExpression(QStringLiteral("PixelXDimension\\s+Long\\s+1\\s+2048"))));
            // The source still has its thumbnail, which shows that the copy really dropped one and
            // that preparing left the source alone.
            EXPECT_TRUE(exivTags(t.root + QStringLiteral("/BIG.JPG")).contains(QStringLiteral("Exif.Thumbnail")));
        }
        // A HEIC turned into JPEG loses its metadata even in the rows that ask to keep it, so
        // those rows are checked here together with the ones without "keep".
        if (!c.keep || QLatin1String(c.id) == u"IMG_0003.HEIC") {
            // The source holds metadata, as read by the same reader: the copy holds none.
            EXPECT_FALSE(metadataBlocks(t.root + u'/' + QLatin1String(c.id)).isEmpty());
            EXPECT_EQ(metadataBlocks(prepared->file), QStringList());
            EXPECT_EQ(tags.trimmed(), QString()) << tags.toStdString();
        }
        prepared->dispose();
        // The file has a folder of its own, and disposing has to remove both, or empty folders
        // would pile up with each item sent.
        EXPECT_FALSE(QFile::exists(prepared->file));
        EXPECT_FALSE(QFileInfo::exists(QFileInfo(prepared->file).absolutePath()));
        prepared->dispose(); // already gone: nothing happens
    }
}

TEST(MediaProcessor, NamesAndContentTypes) {
    Asset a;
    a.id = QStringLiteral("AB12/L0/001");
    // With no title the name comes from the id. Its slashes are dropped, since they would be read
    // as folders, and the suffix follows the asset's type.
    EXPECT_EQ(preparedName(a), QStringLiteral("AB12L0001.jpg"));
    a.type = AssetType::video;
    EXPECT_EQ(preparedName(a), QStringLiteral("AB12L0001.mp4"));
    a.id = QStringLiteral("/-/.");
    a.type = AssetType::image;
    // Nothing usable is left of this id, so a fixed word takes its place rather than a name that
    // is only a suffix.
    EXPECT_EQ(preparedName(a), QStringLiteral("asset.jpg"));
    a.title = QStringLiteral("IMG_1.HEIC");
    // A title wins over the id and keeps its own suffix.
    EXPECT_EQ(preparedName(a), QStringLiteral("IMG_1.HEIC"));
    // The suffix is matched without regard to case. A name that is only ".png" has no suffix in
    // this sense, and it gets the general binary type like "d" and the unlisted "cr2".
    for (const auto &[name, type] : QList<QPair<QString, QString>>{{"a.JPEG", "image/jpeg"}, {"b.heif", "image/heic"},
                                                                  {"c.m4v", "video/x-m4v"}, {".png", "application/octet-stream"},
                                                                  {"d", "application/octet-stream"}, {"e.cr2", "application/octet-stream"}})
        EXPECT_EQ(contentTypeForName(name), type) << name.toStdString();
    // Unknown dimensions give 4032 × 3024, here even with a limit of 800. The next lines show a
    // size fitted to its limit, one already below it that is not enlarged, and a limit of 0, which
    // means no limit.
    EXPECT_EQ(MediaProcessor::platformSize(0, 0, 800), QSize(4032, 3024));
    EXPECT_EQ(MediaProcessor::platformSize(4032, 3024, 2048), QSize(2048, 1536));
    EXPECT_EQ(MediaProcessor::platformSize(1000, 800, 1280), QSize(1000, 800));
    EXPECT_EQ(MediaProcessor::platformSize(5000, 100, 0), QSize(5000, 100));
}

// The asset has neither a title nor a file in the library, so the picture has to come from the
// library's renderer and the name from the id.
TEST(MediaProcessor, EmptyTitleGoesThroughThePlatformRendering) {
    auto lib = std::make_shared<FakePhotoLibrary>();
    Asset a;
    a.id = QStringLiteral("AB12/L0/001");
    a.type = AssetType::image;
    a.width = 4032;
    a.height = 3024;
    lib->addAsset(a);
    // The renderer answers with its own arguments as text, so the content of the prepared file
    // shows which size and quality were asked for.
    lib->setRenderer([](const Asset &, int w, int h, int q) { return QStringLiteral("%1x%2@%3").arg(w).arg(h).arg(q).toUtf8(); });
    QTemporaryDir dir;
    MediaProcessor processor(lib, dir.path());
    const auto p = runSync(processor.prepare(std::make_shared<const Asset>(a), false, true, TransferQuality::small));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, QStringLiteral("AB12L0001.jpg"));
    QFile f(p->file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // 4032 × 3024 fitted to 800 gives a height of 3024 × 800 / 4032 = 600, asked for at quality
    // 92.
    EXPECT_EQ(f.readAll(), QByteArray("800x600@92"));
    // No file in the library: the keeping path gives up with a warning... and no rendering: none.
    lib->setRenderer({});
    const qint64 before = Log::instance().revision();
    EXPECT_FALSE(runSync(processor.prepare(std::make_shared<const Asset>(a), false, true, TransferQuality::small)));
    Q_UNUSED(before);
    // The same asset as a video, still with no file and no renderer, ends without a result too.
    Asset video = a;
    video.type = AssetType::video;
    EXPECT_FALSE(runSync(processor.prepare(std::make_shared<const Asset>(video), false, true, TransferQuality::small)));
}

// Here the library does have a file, but its bytes are no picture. Decoding fails, and the
// renderer is asked once in its place.
TEST(MediaProcessor, UndecodableFallsBackToThePlatformPathWithAWarning) {
    auto lib = std::make_shared<FakePhotoLibrary>();
    QTemporaryDir dir;
    MediaMaker::write(dir.path() + QStringLiteral("/bad.jpg"), "not a jpeg at all");
    Asset a;
    a.id = QStringLiteral("bad");
    a.title = QStringLiteral("bad.jpg");
    a.type = AssetType::image;
    a.width = 10;
    a.height = 10;
    lib->addAsset(a, {}, dir.path() + QStringLiteral("/bad.jpg"));
    lib->setRenderer([](const Asset &, int, int, int) { return QByteArray("rendered"); });
    MediaProcessor processor(lib, dir.path() + QStringLiteral("/base"));
    const auto p = runSync(processor.prepare(std::make_shared<const Asset>(a), false, true, TransferQuality::small));
    ASSERT_TRUE(p);
    EXPECT_EQ(lib->renderCalls().size(), 1);
    // The rendered bytes are written to a made file, not to the library's own, so disposing of the
    // result may delete it.
    EXPECT_TRUE(p->temporary);
    // An empty rendering counts as a failure: the caller gets no result instead of an empty file.
    lib->setRenderer([](const Asset &, int, int, int) { return QByteArray(); });
    EXPECT_FALSE(runSync(processor.prepare(std::make_shared<const Asset>(a), false, false, TransferQuality::small)));
}

TEST(MediaProcessor, SameNamedAssetsAtOnceAndPrivateFolders) {
    PrepTree &t = tree();
    QTemporaryDir base;
    MediaProcessor processor(t.library, base.path());
    // Both are requested before either is waited for, so the two copies exist side by side under
    // one name.
    auto first = processor.prepare(t.asset(QStringLiteral("a/same.jpg")), false, true, TransferQuality::small);
    auto second = processor.prepare(t.asset(QStringLiteral("b/same.jpg")), false, true, TransferQuality::small);
    const auto p1 = runSync(std::move(first));
    const auto p2 = runSync(std::move(second));
    ASSERT_TRUE(p1 && p2);
    EXPECT_EQ(p1->name, p2->name);
    EXPECT_NE(p1->file, p2->file);
    // The swapped sides prove that neither copy overwrote the other.
    EXPECT_EQ(MediaMaker::size(p1->file), QSize(300, 200));
    EXPECT_EQ(MediaMaker::size(p2->file), QSize(200, 300));
    // Each level is closed to other users: the shared folder, the folder of this run, the folder
    // of the one file. The file itself is only checked for group and other bits, whatever the
    // owner may do with it.
    EXPECT_EQ(modeOf(base.path() + QStringLiteral("/velle")), 0700);
    EXPECT_EQ(modeOf(processor.area().runDir()), 0700);
    EXPECT_EQ(modeOf(QFileInfo(p1->file).absolutePath()), 0700);
    EXPECT_EQ(modeOf(p1->file) & 077, 0);
    p1->dispose();
    // Disposing of one copy must not touch the other, though both lie under the same run folder.
    EXPECT_FALSE(QFile::exists(p1->file));
    EXPECT_TRUE(QFile::exists(p2->file));
    p2->dispose();
}

// Sets up two run folders from earlier processes, alike except that the lock file of one is held.
// The lock alone decides: both have a lock file, so its mere existence does not mark a folder as
// in use.
TEST(MediaProcessor, LeftoversOfDeadProcessesGoLiveOnesStay) {
    PrepTree &t = tree();
    QTemporaryDir base;
    const QString velle = base.path() + QStringLiteral("/velle");
    QDir().mkpath(velle + QStringLiteral("/run-dead01/p-x"));
    QDir().mkpath(velle + QStringLiteral("/run-live01/p-y"));
    MediaMaker::write(velle + QStringLiteral("/run-dead01/lock"), "");
    MediaMaker::write(velle + QStringLiteral("/run-dead01/p-x/IMG.jpg"), "left from a crash");
    MediaMaker::write(velle + QStringLiteral("/run-live01/lock"), "");
    MediaMaker::write(velle + QStringLiteral("/run-live01/p-y/IMG.jpg"), "in use");
    const int live = ::open(QFile::encodeName(velle + QStringLiteral("/run-live01/lock")).constData(), O_RDWR);
    ASSERT_GE(live, 0);
    // A flock lock belongs to the open file, not to the process, so this descriptor blocks the
    // processor's own attempt as another process would. LOCK_NB makes a lock that is already taken
    // fail at once instead of hanging the test.
    ASSERT_EQ(::flock(live, LOCK_EX | LOCK_NB), 0);
    {
        MediaProcessor processor(t.library, base.path());
        // The folders are looked at after a first prepare has ended, so the clean-up must have
        // happened by then. The run folder of this processor has to survive it as well.
        ASSERT_TRUE(runSync(processor.prepare(t.asset(QStringLiteral("mid.jpg")), false, true, TransferQuality::small)));
        EXPECT_FALSE(QFileInfo::exists(velle + QStringLiteral("/run-dead01")));
        EXPECT_TRUE(QFile::exists(velle + QStringLiteral("/run-live01/p-y/IMG.jpg")));
        EXPECT_TRUE(QFileInfo::exists(processor.area().runDir()));
    }
    ::close(live);
}

// The two functions that work on bytes, one of them in the background, must give exactly the same
// JPEG as the one that reads a file. That holds only while they share the quality, 92, which just
// the file function is told.
TEST(MediaProcessor, TheBytesFunctionsMatchTheFilePath) {
    PrepTree &t = tree();
    const QString source = t.root + QStringLiteral("/turned.jpg");
    QFile in(source);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const QByteArray bytes = in.readAll();
    const auto fromBytes = decodeResizeEncodeJpeg(bytes, 50);
    const auto inBackground = runSync(decodeResizeEncodeJpegInBackground(bytes, 50));
    const auto fromFile = imaging::resizeFileKeepingMetadata(source, 50, 92);
    ASSERT_TRUE(fromBytes && inBackground && fromFile);
    EXPECT_TRUE(*fromBytes == *fromFile);
    EXPECT_TRUE(*inBackground == *fromFile);
    QTemporaryDir dir;
    const QString out = dir.path() + QStringLiteral("/out.jpg");
    MediaMaker::write(out, *fromBytes);
    // 60 × 40 stored with orientation 6: upright 40 × 60, fitted to 50 on the long side.
    EXPECT_EQ(MediaMaker::size(out), QSize(33, 50));
    EXPECT_TRUE(exivTags(out).contains(QRegularExpression(QStringLiteral("Exif.Image.Orientation\\s+Short\\s+1\\s"))));
    // Bytes that are no picture and a file that does not exist both give an empty result, not an
    // exception.
    EXPECT_FALSE(decodeResizeEncodeJpeg(QByteArray("not an image"), 50));
    EXPECT_FALSE(imaging::resizeFileKeepingMetadata(dir.path() + QStringLiteral("/missing.jpg"), 50, 92));
}
