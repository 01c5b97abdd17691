#include "mediakit/image_thumbnailer.h"

#include "media_fixtures.h"
#include "tree.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

using namespace mv::mediakit;
using namespace mv::test;

namespace {

const QColor kBlue(20, 40, 220);
const QColor kRed(220, 20, 20);
const QColor kGreen(0, 200, 0);

// One set of pictures for all cases: a 4000 × 3000 blue photo with a 160 × 120 red
// EXIF thumbnail, the same turned by orientation 6 (both carry a green corner as
// stored), the photo without a thumbnail, and a small one.
struct Pictures {
    QTemporaryDir dir;
    QString withThumbnail, turned, plain, small, raw, heic;

    Pictures() {
        const QByteArray big = fixtures::markedJpeg(4000, 3000, kBlue);
        const QByteArray thumbnail = fixtures::markedJpeg(160, 120, kRed);
        plain = dir.filePath(QStringLiteral("plain.jpg"));
        withThumbnail = dir.filePath(QStringLiteral("thumb.jpg"));
        turned = dir.filePath(QStringLiteral("turned.jpg"));
        small = dir.filePath(QStringLiteral("small.jpg"));
        raw = dir.filePath(QStringLiteral("turned.dng"));
        fixtures::writeFile(plain, big);
        fixtures::writeFile(withThumbnail, big);
        fixtures::setExifThumbnail(withThumbnail, thumbnail);
        fixtures::writeFile(turned, big);
        fixtures::setExifThumbnail(turned, thumbnail);
        fixtures::setOrientation(turned, 6);
        fixtures::writeFile(small, fixtures::markedJpeg(100, 75, kBlue));
        // A RAW whose previews (160 × 120 and 40 × 30, grey with a red corner) are
        // all there is to show: its main image is plain grey.
        MediaMaker::rawWithPreviews(raw, 64, 48, 8);
        // A HEIC whose EXIF says 6 while its container turns nothing: libheif has
        // the last word, so it stays as stored.
        const QString source = dir.filePath(QStringLiteral("heic-source.jpg"));
        fixtures::writeFile(source, fixtures::markedJpeg(600, 400, kBlue));
        fixtures::setOrientation(source, 6);
        heic = dir.filePath(QStringLiteral("tagged.heic"));
        MediaMaker::run(QStringLiteral("vips"), {QStringLiteral("copy"), source, heic});
    }
};

Pictures &pictures() {
    static Pictures p;
    return p;
}

QColor pixelAt(const QImage &image, double fx, double fy) {
    return image.pixelColor(int(fx * (image.width() - 1)), int(fy * (image.height() - 1)));
}

} // namespace

TEST(ImageThumbnailer, EmbeddedPreviewOrWholePicture) {
    Pictures &p = pictures();
    struct Case {
        const char *what;
        QString path;
        int px;
        QSize size;
        QColor fill;
        // Where the green corner must be, as fractions of the thumbnail.
        double greenX, greenY;
    };
    const Case cases[] = {
        {"embedded at 256 (160 ≥ 128), never enlarged", p.withThumbnail, 256, {160, 120}, kRed, 0.05, 0.05},
        {"embedded at 257 (integer half: 128)", p.withThumbnail, 257, {160, 120}, kRed, 0.05, 0.05},
        {"whole picture at 512 (160 < 256)", p.withThumbnail, 512, {512, 384}, kBlue, 0.05, 0.05},
        {"no embedded preview", p.plain, 256, {256, 192}, kBlue, 0.05, 0.05},
        {"orientation 6, embedded", p.turned, 256, {120, 160}, kRed, 0.95, 0.05},
        {"orientation 6, whole picture", p.turned, 512, {384, 512}, kBlue, 0.95, 0.05},
        {"a small picture is not enlarged", p.small, 256, {100, 75}, kBlue, 0.05, 0.05},
        {"HEIC turned by its container only", p.heic, 300, {300, 200}, kBlue, 0.05, 0.05},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const ImageThumbnailer thumbnailer({c.px, 80});
        const std::optional<QByteArray> jpeg = thumbnailer.fromFile(QFile::encodeName(c.path));
        ASSERT_TRUE(jpeg.has_value());
        const QImage image = fixtures::decode(*jpeg);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), c.size);
        EXPECT_TRUE(fixtures::near(pixelAt(image, 0.6, 0.6), c.fill)) << pixelAt(image, 0.6, 0.6).name().toStdString();
        EXPECT_TRUE(fixtures::near(pixelAt(image, c.greenX, c.greenY), kGreen))
            << pixelAt(image, c.greenX, c.greenY).name().toStdString();

        // The buffer entry gives the same picture.
        QFile f(c.path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const std::optional<QByteArray> fromMemory = thumbnailer.fromBuffer(f.readAll(), c.path);
        ASSERT_TRUE(fromMemory.has_value());
        EXPECT_EQ(fixtures::decode(*fromMemory).size(), c.size);
    }
}

TEST(ImageThumbnailer, RawShowsItsPreviewTurned) {
    // Orientation 8 turns the stored top-left corner to the bottom left. Asked larger
    // than any preview, the largest one serves, never the grey main image.
    for (const int px : {256, 512}) {
        SCOPED_TRACE(px);
        const std::optional<QByteArray> jpeg = ImageThumbnailer({px, 80}).fromFile(QFile::encodeName(pictures().raw));
        ASSERT_TRUE(jpeg.has_value());
        const QImage image = fixtures::decode(*jpeg);
        EXPECT_EQ(image.size(), QSize(120, 160));
        EXPECT_TRUE(fixtures::near(pixelAt(image, 0.05, 0.95), QColor(230, 20, 20)))
            << pixelAt(image, 0.05, 0.95).name().toStdString();
    }
}

TEST(ImageThumbnailer, OwnRuleDecides) {
    // A rule that never takes a preview: the whole picture at any size.
    const ImageThumbnailer whole({256, 80, [](QSize, int) { return false; }});
    const std::optional<QByteArray> jpeg = whole.fromFile(QFile::encodeName(pictures().withThumbnail));
    ASSERT_TRUE(jpeg.has_value());
    EXPECT_TRUE(fixtures::near(pixelAt(fixtures::decode(*jpeg), 0.6, 0.6), kBlue));
}

TEST(ImageThumbnailer, NothingButRegularImageFiles) {
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("x.jpg"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString text = dir.filePath(QStringLiteral("notes.jpg"));
    fixtures::writeFile(text, "not a picture at all\n");
    const QString truncated = dir.filePath(QStringLiteral("cut.jpg"));
    fixtures::writeFile(truncated, fixtures::markedJpeg(400, 300, kBlue).left(200));
    const QString empty = dir.filePath(QStringLiteral("empty.jpg"));
    fixtures::writeFile(empty, QByteArray());
    const ImageThumbnailer thumbnailer({256, 80});
    QElapsedTimer timer;
    timer.start();
    for (const QString &path : {fifo, text, truncated, empty, dir.path(), QStringLiteral("/dev/zero"),
                                dir.filePath(QStringLiteral("missing.jpg"))}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_FALSE(thumbnailer.fromFile(QFile::encodeName(path)).has_value());
    }
    // Neither the FIFO nor the device was read from: reading either would not end. A
    // ceiling on such a hang, not a speed.
    EXPECT_LT(timer.elapsed(), 60000);
    EXPECT_FALSE(thumbnailer.fromBuffer(QByteArray()).has_value());
    EXPECT_FALSE(ImageThumbnailer({0, 80}).fromFile(QFile::encodeName(pictures().plain)).has_value());
}

// A plain (baseline) JPEG is decoded by a quicker way than a progressive one, which
// vips reads. Both files of each pair hold the same coefficients, so the two ways
// must give the same thumbnail: same size, orientation, colour profile applied, and
// pixels within rounding.
TEST(ImageThumbnailer, PlainAndProgressiveJpegsGiveTheSameThumbnail) {
    QTemporaryDir dir;
    // Detail everywhere (a shrink too strong or too weak shows at once), a green
    // corner as stored.
    QImage source(2400, 1600, QImage::Format_RGB32);
    for (int y = 0; y < source.height(); ++y)
        for (int x = 0; x < source.width(); ++x)
            source.setPixel(x, y, qRgb((x / 7 * 37) & 255, (y / 5 * 23) & 255, ((x + y) / 11 * 13) & 255));
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 200; ++x)
            source.setPixel(x, y, qRgb(0, 200, 0));
    const QString png = dir.filePath(QStringLiteral("source.png"));
    ASSERT_TRUE(source.save(png));
    const QString grey = dir.filePath(QStringLiteral("grey.png"));
    MediaMaker::run(QStringLiteral("vips"), {QStringLiteral("colourspace"), png, grey, QStringLiteral("b-w")});

    struct Case {
        const char *what;
        QStringList make; // a vips command; %1 is the output's save options' target
        int orientation;
        int px;
        QSize size;
    };
    const Case cases[] = {
        {"colour, shrunk by 4 on load", {"copy", png, "%1"}, 1, 256, {256, 171}},
        {"colour, shrunk by 8 on load", {"copy", png, "%1"}, 1, 128, {128, 85}},
        {"colour, not shrunk on load", {"copy", png, "%1"}, 1, 1024, {1024, 683}},
        {"grey", {"copy", grey, "%1"}, 1, 256, {256, 171}},
        {"a Display P3 profile, turned to sRGB",
         {"icc_transform", png, "%1", "p3", "--input-profile", "srgb"}, 1, 256, {256, 171}},
        {"orientation 6", {"copy", png, "%1"}, 6, 256, {171, 256}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QImage thumbnails[2];
        for (const bool progressive : {false, true}) {
            const QString out = dir.filePath(QStringLiteral("%1-%2.jpg").arg(n).arg(progressive));
            QStringList args = c.make;
            args.replaceInStrings(QStringLiteral("%1"), out + (progressive ? "[Q=90,interlace]" : "[Q=90]"));
            MediaMaker::run(QStringLiteral("vips"), args);
            if (c.orientation != 1)
                fixtures::setOrientation(out, c.orientation);
            const std::optional<QByteArray> jpeg = ImageThumbnailer({c.px, 90}).fromFile(QFile::encodeName(out));
            ASSERT_TRUE(jpeg.has_value()) << progressive;
            thumbnails[progressive] = fixtures::decode(*jpeg).convertToFormat(QImage::Format_RGB32);
            EXPECT_EQ(thumbnails[progressive].size(), c.size) << progressive;
        }
        ++n;
        EXPECT_LE(fixtures::largestDifference(thumbnails[0], thumbnails[1]), 3);
        EXPECT_GE(fixtures::largestDifference(thumbnails[0], thumbnails[1]), 0);
        // The stored corner, where the orientation puts it, in sRGB green.
        const double gx = c.orientation == 6 ? 0.97 : 0.03;
        if (c.make[1] != grey)
            EXPECT_TRUE(fixtures::near(pixelAt(thumbnails[0], gx, 0.03), kGreen, 30))
                << pixelAt(thumbnails[0], gx, 0.03).name().toStdString();
    }
}
