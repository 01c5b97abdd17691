// Thumbnail bytes from devices decoded into tile pictures: a good JPEG covers the
// tile, and garbage, cut-off files and huge declared sizes give nothing, without
// the memory to show for it.

#include "app/ui/devices/thumb_decode.h"

#include "mv_test/async.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace mv {
namespace {

QByteArray encoded(QSize size, const char *format = "JPG") {
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    p.fillRect(image.rect(), QColor(40, 90, 160));
    p.fillRect(QRect(0, 0, size.width() / 2, size.height()), QColor(220, 120, 30));
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, 90);
    return bytes;
}

// A JPEG whose frame header declares `width` × `height` over a small picture's data.
QByteArray declaring(int width, int height) {
    QByteArray bytes = encoded(QSize(64, 48));
    for (qsizetype i = 2; i + 9 < bytes.size();) {
        if (uchar(bytes[i]) != 0xFF)
            break;
        const uchar marker = uchar(bytes[i + 1]);
        const int length = (uchar(bytes[i + 2]) << 8) | uchar(bytes[i + 3]);
        if (marker == 0xC0 || marker == 0xC2) {
            bytes[i + 5] = char(height >> 8);
            bytes[i + 6] = char(height & 0xFF);
            bytes[i + 7] = char(width >> 8);
            bytes[i + 8] = char(width & 0xFF);
            return bytes;
        }
        i += 2 + length;
    }
    ADD_FAILURE() << "no frame header";
    return bytes;
}

qint64 rssBytes() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return 0;
}

TEST(ThumbDecode, AGoodPictureCoversTheTileAtItsPixelRatio)
{
    const QByteArray jpeg = encoded(QSize(320, 240));
    const QImage one = decodeThumbnail(jpeg, QSize(90, 125), 1);
    ASSERT_FALSE(one.isNull());
    EXPECT_EQ(one.size(), QSize(90, 125));
    const QImage two = decodeThumbnail(jpeg, QSize(90, 125), 2);
    EXPECT_EQ(two.size(), QSize(180, 250));
    EXPECT_EQ(two.devicePixelRatio(), 2);
    // The preview: the whole picture, at most the side asked for.
    const QImage preview = decodeThumbnail(encoded(QSize(2000, 1000)), QSize(), 1, 1600);
    EXPECT_EQ(preview.size(), QSize(1600, 800));
    // A PNG is a picture too.
    EXPECT_EQ(decodeThumbnail(encoded(QSize(40, 40), "PNG"), QSize(20, 20), 1).size(), QSize(20, 20));
    // Zero padding after the end marker is not a cut.
    EXPECT_FALSE(decodeThumbnail(jpeg + QByteArray(16, '\0'), QSize(90, 125), 1).isNull());
    // Off the UI thread, the same.
    const QImage off = test::runSync(decodeThumbnailOffThread(jpeg, QSize(90, 125), 1));
    EXPECT_EQ(off.size(), QSize(90, 125));
}

TEST(ThumbDecode, BadBytesGiveNothingAndKeepNoMemory)
{
    const QByteArray jpeg = encoded(QSize(640, 480));
    const QByteArray png = encoded(QSize(640, 480), "PNG");
    QByteArray garbage(4096, '\0');
    for (int i = 0; i < garbage.size(); ++i)
        garbage[i] = char((i * 7919 + 13) & 0xFF);
    QByteArray jpegTail = QByteArray("\xFF\xD8\xFF\xE0") + garbage;
    const struct {
        const char *what;
        QByteArray bytes;
    } rows[] = {
        {"empty", QByteArray()},
        {"garbage", garbage},
        {"a JPEG start over garbage", jpegTail},
        {"a JPEG cut in half", jpeg.left(jpeg.size() / 2)},
        {"a JPEG without its last bytes", jpeg.chopped(2)},
        {"a PNG cut in half", png.left(png.size() / 2)},
        {"a JPEG declaring 60000 x 60000", declaring(60000, 60000)},
        {"a JPEG declaring 16000 x 16000", declaring(16000, 16000)},
        {"a JPEG declaring 0 x 0", declaring(0, 0)},
    };
    // A first round loads the image readers, so that what follows measures decoding.
    for (const auto &row : rows)
        decodeThumbnail(row.bytes, QSize(120, 160), 2);
    const qint64 before = rssBytes();
    for (int round = 0; round < 20; ++round) {
        for (const auto &row : rows) {
            SCOPED_TRACE(row.what);
            EXPECT_TRUE(decodeThumbnail(row.bytes, QSize(120, 160), 2).isNull());
            EXPECT_TRUE(decodeThumbnail(row.bytes, QSize(), 1, 1600).isNull());
        }
    }
    const qint64 growth = rssBytes() - before;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer keeps freed blocks in quarantine and adds its shadow: the
    // resident size says nothing about what decoding keeps.
    (void)growth;
#else
    EXPECT_LT(growth, 20LL * 1024 * 1024) << growth;
#endif
}

} // namespace
} // namespace mv
