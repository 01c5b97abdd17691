#include "mediakit/imaging.h"
#include "mediakit/module/jpeg_shrink.h"
#include "mediakit/photo_decode.h"

#include "media_fixtures.h"
#include "tree.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace mv::mediakit;
using namespace mv::test;

namespace {

// The grey value at (x, y).
int greyAt(const Pixels &p, int x, int y) { return quint8(p.data[qsizetype(y) * p.width + x]); }

} // namespace

TEST(RenderPixels, TheRenderingsPictureWithoutTheJpeg) {
    QTemporaryDir dir;
    // Blue with a green corner stored at the top left; orientation 6 shows it at the top right.
    const QString turned = dir.filePath(QStringLiteral("turned.jpg"));
    fixtures::writeFile(turned, fixtures::markedJpeg(400, 300, QColor(20, 40, 220)));
    fixtures::setOrientation(turned, 6);
    const QByteArray path = QFile::encodeName(turned);

    const std::optional<Pixels> grey = renderPixels(path, MediaKind::photo, 1, QSize(120, 120), PixelLayout::grey);
    ASSERT_TRUE(grey.has_value());
    const QImage rendered = fixtures::decode(renderFile(path, MediaKind::photo, 1, QSize(120, 120), 90).value());
    EXPECT_EQ(QSize(grey->width, grey->height), rendered.size());
    EXPECT_EQ(QSize(grey->width, grey->height), QSize(90, 120));
    ASSERT_EQ(grey->data.size(), qsizetype(grey->width) * grey->height);
    // Green is brighter than blue: the corner is where the rendering has it.
    EXPECT_GT(greyAt(*grey, grey->width - 5, 5), greyAt(*grey, 5, 5) + 40);

    const std::optional<Pixels> rgb = renderPixels(path, MediaKind::photo, 1, QSize(4000, 4000), PixelLayout::rgb);
    ASSERT_TRUE(rgb.has_value());
    EXPECT_EQ(QSize(rgb->width, rgb->height), QSize(300, 400)); // never enlarged
    EXPECT_EQ(rgb->data.size(), qsizetype(rgb->width) * rgb->height * 3);

    // Past the pixel cap, and not a picture at all: none.
    EXPECT_FALSE(renderPixels(path, MediaKind::photo, 1, QSize(120, 120), PixelLayout::grey, 100'000).has_value());
    const QString junk = dir.filePath(QStringLiteral("junk.jpg"));
    fixtures::writeFile(junk, QByteArray("not a picture"));
    EXPECT_FALSE(
        renderPixels(QFile::encodeName(junk), MediaKind::photo, 1, QSize(120, 120), PixelLayout::grey).has_value());
}

// A plain JPEG is decoded the quick way (read whole, libjpeg shrinking at the factor
// vips picks); the face search and the fingerprints read these pixels, so they must be
// vips's own to the bit: same shrink factor (near its thresholds too), resize, turn and
// colour profile. A progressive file is not for the quick way and still renders.
TEST(RenderPixels, QuickJpegDecodeGivesVipssPixelsExactly) {
    using mv::mediakit::detail::PhotoDecode;
    QTemporaryDir dir;
    // Detail everywhere (a shrink factor off by one level shows at once), a green corner.
    const auto sourceOf = [&dir](int w, int h) {
        QImage source(w, h, QImage::Format_RGB32);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                source.setPixel(x, y, qRgb((x / 7 * 37 + y) & 255, (y / 5 * 23) & 255, ((x + y) / 11 * 13) & 255));
        for (int y = 0; y < h / 8; ++y)
            for (int x = 0; x < w / 8; ++x)
                source.setPixel(x, y, qRgb(0, 200, 0));
        const QString png = dir.filePath(QStringLiteral("source-%1x%2.png").arg(w).arg(h));
        if (!QFile::exists(png))
            EXPECT_TRUE(source.save(png));
        return png;
    };
    const QString wide = sourceOf(2400, 1600);
    const QString grey = dir.filePath(QStringLiteral("grey.png"));
    MediaMaker::run(QStringLiteral("vips"), {QStringLiteral("colourspace"), wide, grey, QStringLiteral("b-w")});

    struct Case {
        const char *what;
        QStringList make; // a vips command; %1 is the output with its save options
        int orientation;
        QSize box;
    };
    const QString exact = sourceOf(2048, 1536);
    const QString edge = sourceOf(2392, 800);
    const Case cases[] = {
        {"shrunk by 8 on load", {"copy", wide, "%1"}, 1, {128, 128}},
        {"shrunk by 4 (thumbnail)", {"copy", wide, "%1"}, 1, {256, 256}},
        {"shrunk by 2 (face picture)", {"copy", wide, "%1"}, 1, {512, 512}},
        {"not shrunk on load", {"copy", wide, "%1"}, 1, {1000, 1000}},
        {"never enlarged", {"copy", wide, "%1"}, 1, {4000, 4000}},
        {"a box of another shape", {"copy", wide, "%1"}, 1, {600, 100}},
        // 2048 / 256 is 8 exactly; 2392 × 800 in 300 is 300 × 100, one side's shrink
        // just below 8 and the other's 8.
        {"shrink exactly at a threshold", {"copy", exact, "%1"}, 1, {256, 256}},
        {"sides' shrinks either side of a threshold", {"copy", edge, "%1"}, 1, {300, 300}},
        {"grey", {"copy", grey, "%1"}, 1, {256, 256}},
        {"a Display P3 profile", {"icc_transform", wide, "%1", "p3", "--input-profile", "srgb"}, 1, {256, 256}},
        {"orientation 6", {"copy", wide, "%1"}, 6, {512, 512}},
        {"orientation 3", {"copy", wide, "%1"}, 3, {256, 256}},
        {"orientation 5", {"copy", edge, "%1"}, 5, {300, 300}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString out = dir.filePath(QStringLiteral("%1.jpg").arg(n++));
        QStringList args = c.make;
        args.replaceInStrings(QStringLiteral("%1"), out + QStringLiteral("[Q=90]"));
        MediaMaker::run(QStringLiteral("vips"), args);
        if (c.orientation != 1)
            fixtures::setOrientation(out, c.orientation);
        const QByteArray path = QFile::encodeName(out);
        for (const PixelLayout layout : {PixelLayout::grey, PixelLayout::rgb}) {
            const std::optional<Pixels> quick = mv::mediakit::detail::renderPhotoPixels(path, c.box, layout, 0, PhotoDecode::quickOnly);
            const std::optional<Pixels> vips = mv::mediakit::detail::renderPhotoPixels(path, c.box, layout, 0, PhotoDecode::vipsOnly);
            ASSERT_TRUE(quick.has_value());
            ASSERT_TRUE(vips.has_value());
            EXPECT_EQ(QSize(quick->width, quick->height), QSize(vips->width, vips->height));
            EXPECT_TRUE(quick->data == vips->data) << "pixels differ, layout " << int(layout);
            const std::optional<Pixels> public_ = renderPixels(path, MediaKind::photo, 1, c.box, layout);
            ASSERT_TRUE(public_.has_value());
            EXPECT_TRUE(public_->data == quick->data);
        }
        const std::optional<QByteArray> quickJpeg = mv::mediakit::detail::renderPhoto(path, c.box, 85, PhotoDecode::quickOnly);
        const std::optional<QByteArray> vipsJpeg = mv::mediakit::detail::renderPhoto(path, c.box, 85, PhotoDecode::vipsOnly);
        ASSERT_TRUE(quickJpeg.has_value());
        ASSERT_TRUE(vipsJpeg.has_value());
        EXPECT_TRUE(*quickJpeg == *vipsJpeg) << "the renderings' bytes differ";
    }

    // Not for the quick way, rendered through vips all the same: a progressive file, and
    // sides the shrink factor does not divide (vips resizes by their exact fractions).
    const QString progressive = dir.filePath(QStringLiteral("progressive.jpg"));
    MediaMaker::run(QStringLiteral("vips"), {QStringLiteral("copy"), wide, progressive + QStringLiteral("[Q=90,interlace]")});
    const QString odd = dir.filePath(QStringLiteral("odd.jpg"));
    MediaMaker::run(QStringLiteral("vips"), {QStringLiteral("copy"), sourceOf(2399, 1603), odd + QStringLiteral("[Q=90]")});
    for (const QString &file : {progressive, odd}) {
        SCOPED_TRACE(file.toStdString());
        const QByteArray path = QFile::encodeName(file);
        EXPECT_FALSE(mv::mediakit::detail::renderPhotoPixels(path, {300, 300}, PixelLayout::grey, 0, PhotoDecode::quickOnly).has_value());
        const std::optional<Pixels> rendered = renderPixels(path, MediaKind::photo, 1, {300, 300}, PixelLayout::grey);
        const std::optional<Pixels> vips =
            mv::mediakit::detail::renderPhotoPixels(path, {300, 300}, PixelLayout::grey, 0, PhotoDecode::vipsOnly);
        ASSERT_TRUE(rendered.has_value());
        ASSERT_TRUE(vips.has_value());
        EXPECT_TRUE(rendered->data == vips->data);
    }
}

// Whether a photo goes the quick way is decided from its header, before the file is
// read whole: the size told must be the one the decode then holds, and refuses past,
// or a photo is read whole for nothing (the quick decode refuses it after all) or a
// fitting one streams through vips needlessly.
TEST(RenderPixels, QuickDecodeSizeIsKnownBeforeTheFileIsRead) {
    using namespace mv::mediakit::detail;
    const auto jpegOf = [](int w, int h, bool grey) {
        QImage image(w, h, grey ? QImage::Format_Grayscale8 : QImage::Format_RGB32);
        image.fill(QColor(90, 140, 30));
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        EXPECT_TRUE(image.save(&buffer, "JPEG", 80));
        return bytes;
    };
    struct Case {
        const char *what;
        int w, h;
        bool grey;
        QSize target;
        qint64 bytes; // 0: the quick decode refuses these sides
    };
    const Case cases[] = {
        {"shrunk by 4", 2400, 1600, false, {300, 200}, 600 * 400 * 3},
        {"shrunk by 8", 2400, 1600, false, {150, 100}, 300 * 200 * 3},
        {"not shrunk", 2400, 1600, false, {1000, 667}, 2400 * 1600 * 3},
        {"grey, one band", 2400, 1600, true, {256, 171}, 600 * 400},
        {"12 MP fitted in 2048: past the cap unshrunk", 4000, 3000, false, {2048, 1536}, 4000 * 3000 * 3},
        {"sides the factor does not divide", 2399, 1603, false, {300, 200}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const qint64 told = shrunkJpegToSizeBytes(c.w, c.h, c.grey ? 1 : 3, c.target);
        EXPECT_EQ(told, c.bytes);
        const QByteArray jpeg = jpegOf(c.w, c.h, c.grey);
        if (told == 0) {
            EXPECT_FALSE(shrunkJpegToSize(jpeg, c.target, kShrunkPixelsMax));
            continue;
        }
        const VipsPtr decoded = shrunkJpegToSize(jpeg, c.target, told);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(qint64(decoded->Xsize) * decoded->Ysize * decoded->Bands, told);
        EXPECT_FALSE(shrunkJpegToSize(jpeg, c.target, told - 1));
        EXPECT_EQ(told <= kShrunkPixelsMax, bool(shrunkJpegToSize(jpeg, c.target, kShrunkPixelsMax)));
    }
}

// Resizes on many threads at once, as the library's workers and the thumbnail pool
// do: every one answers with a picture of the right size.
TEST(RenderPixels, ManyThreadsResizeAtOnce) {
    const QByteArray jpeg = fixtures::markedJpeg(64, 48, QColor(200, 40, 40));
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    constexpr int kThreads = 8, kEach = 100;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                const std::optional<QByteArray> small = decodeResizeEncodeJpeg(jpeg, 20 * 15);
                if (small && fixtures::decode(*small).size() == fitWithin(QSize(64, 48), 20 * 15))
                    ++good;
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(good.load(), kThreads * kEach);
}
