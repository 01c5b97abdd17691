#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QList>
#include <QString>

namespace mv::test {

// Pictures and clips whose colours tell which source a thumbnail or frame came from.
namespace fixtures {

// A JPEG of w × h in `fill` with a green square in its top-left corner as stored.
QByteArray markedJpeg(int w, int h, QColor fill, int quality = 90);
void writeFile(const QString &path, const QByteArray &bytes);
// Puts `thumbnail` (a JPEG) into the file's EXIF as its embedded thumbnail.
void setExifThumbnail(const QString &path, const QByteArray &thumbnail);
void setOrientation(const QString &path, int orientation);

// A clip of `colours.size()` seconds at 10 frames per second, one colour per second,
// a keyframe each second; `sar` is passed to ffmpeg's setsar ("1", "2/1").
void colourClip(const QString &path, const QList<QColor> &colours, int w = 64, int h = 48,
                const QString &sar = QStringLiteral("1"));

QImage decode(const QByteArray &jpeg);
// Whether `pixel` is near `expected` (JPEG changes colours a little).
bool near(QColor pixel, QColor expected, int slack = 60);
// The largest difference of any channel of any pixel; -1 when the sizes differ.
int largestDifference(const QImage &a, const QImage &b);

} // namespace fixtures
} // namespace mv::test
