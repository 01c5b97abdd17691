#include "mediakit/imaging.h"

#include "media_fixtures.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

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
