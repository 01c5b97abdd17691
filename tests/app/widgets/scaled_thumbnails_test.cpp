/*
 * Exercises a cache of images scaled to cover a tile: how a source is cropped, when a cached
 * result is reused or remade, and what is dropped when the byte bound is reached. Each test builds
 * its own cache, so its counts start at zero. Reuse is told by QImage::cacheKey, which stays the
 * same for a shared copy and differs for an image made anew.
 */
#include "app/ui/widgets/scaled_thumbnails.h"

#include <QColor>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

using namespace mv;

namespace {

// The QImage constructor leaves its pixels uninitialised, so the fill is needed before anything
// reads them. RGB32 takes 4 bytes a pixel, which the byte-bound test relies on.
QImage filled(QSize size, QColor color)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

// 400 × 200: a green left quarter, a red middle half, a blue right quarter.
QImage striped()
{
    QImage image = filled(QSize(400, 200), Qt::red);
    QPainter p(&image);
    p.fillRect(0, 0, 100, 200, Qt::green);
    p.fillRect(300, 0, 100, 200, Qt::blue);
    return image;
}

} // namespace

// Columns 1 and 98 tell a crop from a squash: 400 squeezed into 100 would leave green in columns 0
// to 24 and blue from 75 on.
TEST(ScaledThumbnails, CoversTheTileKeepingTheMiddle)
{
    ScaledThumbnails scaled;
    const QImage tile = scaled.scaled(QStringLiteral("a"), striped(), QSize(100, 100), 1.0);
    ASSERT_EQ(tile.size(), QSize(100, 100));
    // Halved to 200 × 100, then its middle 100 columns: the red half only.
    for (const QPoint at : {QPoint(1, 50), QPoint(50, 1), QPoint(98, 98)})
        EXPECT_EQ(QColor(tile.pixel(at)), QColor(Qt::red)) << at.x() << "," << at.y();

    // The size asked for is logical: 50 at ratio 2.0 gives 100 device pixels, and the ratio set on
    // the image makes it draw at 50 again. A null source answers a null image.
    const QImage sharp = scaled.scaled(QStringLiteral("b"), filled(QSize(280, 280), Qt::blue), QSize(50, 50), 2.0);
    EXPECT_EQ(sharp.size(), QSize(100, 100));
    EXPECT_EQ(sharp.devicePixelRatio(), 2.0);
    EXPECT_TRUE(scaled.scaled(QStringLiteral("c"), QImage(), QSize(50, 50), 2.0).isNull());
}

// Made once per id; made again for another source image, and all of them for
// another size or pixel ratio (a density change).
TEST(ScaledThumbnails, MadeOnceUntilTheSourceOrSizeChanges)
{
    ScaledThumbnails scaled;
    const QImage source = filled(QSize(280, 280), Qt::red);
    const qint64 first = scaled.scaled(QStringLiteral("a"), source, QSize(100, 100), 1.0).cacheKey();
    // QImage(source) shares the pixels and the cacheKey of its source, so a fresh QImage object
    // alone does not count as another source.
    EXPECT_EQ(scaled.scaled(QStringLiteral("a"), QImage(source), QSize(100, 100), 1.0).cacheKey(), first);

    const QImage redone = scaled.scaled(QStringLiteral("a"), filled(QSize(280, 280), Qt::blue), QSize(100, 100), 1.0);
    EXPECT_NE(redone.cacheKey(), first);
    EXPECT_EQ(QColor(redone.pixel(50, 50)), QColor(Qt::blue));

    // Two ids are held at 100 × 100. Asking for "b" at 60 × 60 drops both and stores one, so the
    // count falls to 1; ratio 1.5 does so again, with 60 × 1.5 = 90 pixels.
    scaled.scaled(QStringLiteral("b"), source, QSize(100, 100), 1.0);
    EXPECT_EQ(scaled.count(), 2);
    EXPECT_EQ(scaled.scaled(QStringLiteral("b"), source, QSize(60, 60), 1.0).size(), QSize(60, 60));
    EXPECT_EQ(scaled.count(), 1);
    EXPECT_EQ(scaled.scaled(QStringLiteral("b"), source, QSize(60, 60), 1.5).size(), QSize(90, 90));
    EXPECT_EQ(scaled.count(), 1);
}

TEST(ScaledThumbnails, BoundedByBytesLeastRecentlyUsedFirst)
{
    // One tile is 100 × 100 × 4 = 40,000 bytes and the bound 140,000: three tiles (120,000) fit, a
    // fourth (160,000) pushes one out.
    const qint64 one = filled(QSize(100, 100), Qt::red).sizeInBytes();
    ScaledThumbnails scaled(3 * one + one / 2);
    const QImage source = filled(QSize(280, 280), Qt::red);
    QList<qint64> keys;
    for (const char *id : {"a", "b", "c"})
        keys.append(scaled.scaled(QString::fromLatin1(id), source, QSize(100, 100), 1.0).cacheKey());
    scaled.scaled(QStringLiteral("a"), source, QSize(100, 100), 1.0); // used again: "b" is now the oldest
    scaled.scaled(QStringLiteral("d"), source, QSize(100, 100), 1.0);
    EXPECT_EQ(scaled.count(), 3);
    EXPECT_LE(scaled.bytes(), 3 * one + one / 2);
    // "b" is asked for last because making it again evicts another entry; asked first, it would
    // push out "c" and spoil the check on keys[2].
    EXPECT_EQ(scaled.scaled(QStringLiteral("a"), source, QSize(100, 100), 1.0).cacheKey(), keys[0]);
    EXPECT_EQ(scaled.scaled(QStringLiteral("c"), source, QSize(100, 100), 1.0).cacheKey(), keys[2]);
    EXPECT_NE(scaled.scaled(QStringLiteral("b"), source, QSize(100, 100), 1.0).cacheKey(), keys[1]); // made again
}
