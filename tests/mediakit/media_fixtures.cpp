/*
 * Makes the pictures and clips the media tests read, and compares what comes back. JPEGs are drawn
 * and encoded in memory, while metadata and clips come from exiv2 and ffmpeg working on files, so
 * a picture must be on disk before its thumbnail or orientation is set.
 */
#include "media_fixtures.h"

#include "tree.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPainter>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace mv::test::fixtures {

QByteArray markedJpeg(int w, int h, QColor fill, int quality) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(fill);
    QPainter p(&image);
    // A quarter of each side: 4000 × 3000 gets 1000 × 750 of green. Sides below 4 would divide to
    // 0, hence the minimum of one pixel.
    p.fillRect(QRect(0, 0, std::max(1, w / 4), std::max(1, h / 4)), QColor(0, 200, 0));
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "JPEG", quality))
        throw std::runtime_error("cannot encode a JPEG");
    return bytes;
}

void writeFile(const QString &path, const QByteArray &bytes) { MediaMaker::write(path, bytes); }

void setExifThumbnail(const QString &path, const QByteArray &thumbnail) {
    // exiv2 takes the thumbnail from "<name>-thumb.jpg" beside the file.
    const QFileInfo info(path);
    // Only the last suffix is cut, so "a.b.jpg" looks for "a.b-thumb.jpg".
    const QString side = info.path() + u'/' + info.completeBaseName() + QStringLiteral("-thumb.jpg");
    writeFile(side, thumbnail);
    MediaMaker::run(QStringLiteral("exiv2"), {QStringLiteral("-it"), path});
    QFile::remove(side);
}

void setOrientation(const QString &path, int orientation) {
    // Only the tag changes; the pixels stay as stored.
    MediaMaker::exif(path, {QStringLiteral("set Exif.Image.Orientation Short %1").arg(orientation)});
}

void colourClip(const QString &path, const QList<QColor> &colours, int w, int h, const QString &sar) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QStringList args{QStringLiteral("-y"), QStringLiteral("-loglevel"), QStringLiteral("error")};
    QString graph;
    // Each colour is its own one-second input, and its index labels it in the graph: two colours
    // give "[0:v][1:v]concat=n=2:v=1,setsar=1[v]".
    for (int i = 0; i < colours.size(); ++i) {
        args << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
             << QStringLiteral("color=c=%1:s=%2x%3:r=10:d=1").arg(colours[i].name(QColor::HexRgb).replace(u'#', QStringLiteral("0x"))).arg(w).arg(h);
        graph += QStringLiteral("[%1:v]").arg(i);
    }
    graph += QStringLiteral("concat=n=%1:v=1,setsar=%2[v]").arg(colours.size()).arg(sar);
    args << QStringLiteral("-filter_complex") << graph << QStringLiteral("-map") << QStringLiteral("[v]")
         << QStringLiteral("-c:v") << QStringLiteral("mpeg4") << QStringLiteral("-q:v") << QStringLiteral("2")
         << QStringLiteral("-g") << QStringLiteral("10") << QStringLiteral("-pix_fmt") << QStringLiteral("yuv420p") << path;
    MediaMaker::run(QStringLiteral("ffmpeg"), args);
}

QImage decode(const QByteArray &jpeg) { return QImage::fromData(jpeg, "JPEG"); }

int largestDifference(const QImage &a, const QImage &b) {
    // -1 also passes a check for "at most 3", so callers must check for at least 0 too.
    if (a.size() != b.size())
        return -1;
    int most = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            most = std::max({most, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                             std::abs(qBlue(p) - qBlue(q))});
        }
    return most;
}

bool near(QColor pixel, QColor expected, int slack) {
    // The channels' differences are summed: with slack 60, being off by 20 in all three still
    // passes, by 21 does not.
    return std::abs(pixel.red() - expected.red()) + std::abs(pixel.green() - expected.green()) +
               std::abs(pixel.blue() - expected.blue()) <=
           slack;
}

} // namespace mv::test::fixtures
