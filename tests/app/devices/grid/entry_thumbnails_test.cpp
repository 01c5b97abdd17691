// Tile pictures of a browsed source through the grid's decoded-picture cache: the
// bytes' cache below, decoding off the UI thread, "no thumbnail" and failures told apart.

#include "app/services/explorer/explorer_backend.h"
#include "app/ui/devices/entry_thumbnails.h"

#include "mv_test/async.h"
#include "mv_test/thumbnail_backend.h"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

namespace mv {
namespace {

// A picture for most paths; none for "notes.txt", a failure for "broken.jpg", bytes
// that are no picture for "garbage.jpg".
std::shared_ptr<test::ThumbnailBackend> pictureBackend() {
    return std::make_shared<test::ThumbnailBackend>([](const ExplorerEntry &entry, int) -> std::optional<QByteArray> {
        if (entry.path == QLatin1String("broken.jpg"))
            throw std::runtime_error("read failed");
        if (entry.path == QLatin1String("notes.txt"))
            return std::nullopt;
        if (entry.path == QLatin1String("garbage.jpg"))
            return QByteArray("\xFF\xD8 not really");
        QImage image(400, 300, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPG");
        return bytes;
    });
}

ExplorerEntry entry(const QString &path) {
    ExplorerEntry e;
    e.path = path;
    e.name = path;
    return e;
}

TEST(EntryThumbnails, PicturesNothingAndFailures)
{
    EntryThumbCache bytes;
    EntryThumbnails thumbs(&bytes);
    auto backend = pictureBackend();
    ExplorerSource source;
    source.id = QStringLiteral("vol:/media/card");
    source.backend = backend;
    thumbs.setSource(source);
    const QStringList paths = {"a.jpg", "notes.txt", "broken.jpg", "garbage.jpg"};
    QList<ExplorerEntry> entries;
    for (const QString &p : paths)
        entries << entry(p);
    thumbs.setEntries(entries);
    ThumbnailCache pictures(8 * 1024 * 1024);
    pictures.setSource(&thumbs);

    QHash<QString, QImage> got;
    QList<std::shared_ptr<ThumbnailRequest>> tickets;
    for (const QString &p : paths)
        tickets << pictures.request(p, 120, [&got, p](QImage image) { got.insert(p, image); });
    ASSERT_TRUE(test::processEventsUntil([&] { return got.size() == paths.size(); }));
    EXPECT_EQ(backend->sizes.last(), ExplorerBackend::kGridThumbnailPx);
    EXPECT_EQ(got["a.jpg"].size(), QSize(120, 120));
    for (const char *p : {"notes.txt", "broken.jpg", "garbage.jpg"})
        EXPECT_TRUE(got[p].isNull()) << p;
    EXPECT_TRUE(thumbs.hasNone("notes.txt"));
    EXPECT_FALSE(thumbs.hasNone("broken.jpg"));
    EXPECT_TRUE(thumbs.failed("broken.jpg"));
    EXPECT_FALSE(thumbs.failed("garbage.jpg")); // bytes that are no picture: a face, not asked again
    EXPECT_EQ(backend->calls.size(), 4);

    // The picture is kept decoded; "nothing" is not asked again; a failure is, once
    // its tile comes back.
    EXPECT_TRUE(pictures.lookup("a.jpg", 120).has_value());
    got.clear();
    thumbs.forgetFailure("broken.jpg");
    tickets.clear();
    for (const char *p : {"notes.txt", "broken.jpg"})
        tickets << pictures.request(p, 120, [&got, p](QImage image) { got.insert(p, image); });
    ASSERT_TRUE(test::processEventsUntil([&] { return got.size() == 2; }));
    EXPECT_EQ(backend->calls.size(), 5);
}

// Pictures decoded to the tiles' device size cover it whole; with a corner radius their
// corners are see-through (a tile copies them with no clip), and without one they are not.
TEST(EntryThumbnails, TilePicturesCoverTheTileWithRoundCornersWhenAsked)
{
    EntryThumbCache bytes;
    ExplorerSource source;
    source.id = QStringLiteral("vol:/media/card");
    source.backend = pictureBackend();
    for (const qreal radius : {0.0, 8.0}) {
        EntryThumbnails thumbs(&bytes);
        thumbs.setSource(source);
        thumbs.setEntries({entry("a.jpg")});
        thumbs.setTileSize(QSize(90, 124), radius);
        QImage got;
        auto request = thumbs.requestThumbnail("a.jpg", 124, [&](QImage image) { got = image; });
        ASSERT_TRUE(test::processEventsUntil([&] { return !got.isNull(); })) << radius;
        ASSERT_EQ(got.size(), QSize(90, 124)) << radius;
        const QColor middle = got.pixelColor(45, 62);
        EXPECT_EQ(middle.alpha(), 255);
        EXPECT_NEAR(middle.green(), QColor(Qt::darkCyan).green(), 8);
        for (const QPoint corner : {QPoint(0, 0), QPoint(89, 0), QPoint(0, 123), QPoint(89, 123)})
            EXPECT_EQ(got.pixelColor(corner).alpha(), radius > 0 ? 0 : 255) << radius << " " << corner.x() << "," << corner.y();
        // Along an edge, away from the corners, the picture is whole.
        EXPECT_EQ(got.pixelColor(45, 0).alpha(), 255) << radius;
        EXPECT_EQ(got.pixelColor(0, 62).alpha(), 255) << radius;
    }
}

TEST(EntryThumbnails, ACancelledTileGetsNoAnswer)
{
    EntryThumbCache bytes;
    EntryThumbnails thumbs(&bytes);
    ExplorerSource source;
    source.id = QStringLiteral("vol:/media/card");
    auto backend = pictureBackend();
    backend->hold();
    source.backend = backend;
    thumbs.setSource(source);
    thumbs.setEntries({entry("a.jpg")});
    bool answered = false;
    auto request = thumbs.requestThumbnail("a.jpg", 100, [&](QImage) { answered = true; });
    request->cancel();
    backend->release();
    ASSERT_TRUE(test::processEventsUntil([&] { return bytes.pendingCount() == 0; }));
    // The bytes are still kept for the tile's return.
    EXPECT_TRUE(bytes.peek(EntryThumbCache::keyFor(source, entry("a.jpg"), ExplorerBackend::kGridThumbnailPx)));
    test::drainEvents();
    EXPECT_FALSE(answered);
    // An unknown path answers null at once.
    QImage unknown(1, 1, QImage::Format_RGB32);
    thumbs.requestThumbnail("missing.jpg", 100, [&](QImage image) { unknown = image; });
    EXPECT_TRUE(unknown.isNull());
}

} // namespace
} // namespace mv
