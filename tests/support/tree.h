#pragma once

#include <QByteArray>
#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>

namespace mv::test {

// Makes media files for the library tests with the real tools (vips, exiv2, ffmpeg).
class MediaMaker {
public:
    // Runs a tool; throws with its output when it fails.
    static QByteArray run(const QString &program, const QStringList &args);

    // A JPEG (or any format vips writes, by extension) of w × h pixels, grey, with a
    // red corner at the top left as stored; extra is passed to vips' saver ("[Q=90]").
    static void image(const QString &path, int w, int h, const QString &saveOptions = {});
    // Sets metadata with exiv2 "-M" commands, e.g. "set Exif.Image.Orientation 6".
    static void exif(const QString &path, const QStringList &commands);
    static void dated(const QString &path, const QString &exifDate, const QString &offset = {});
    // A video of the given seconds (test pattern), optionally with a creation time.
    static void video(const QString &path, double seconds, int w = 64, int h = 48, const QString &created = {});
    // A 4K (3840 × 2160) HEVC video of the given seconds at 10 frames per second, as
    // phones record them: the decode whose memory the video tests bound.
    static void uhdVideo(const QString &path, double seconds);
    // A video like video() showing image()'s picture (red top-left corner), whose
    // display matrix turns it by `rotate` degrees as ffmpeg's "rotate" tag means.
    static void turnedVideo(const QString &path, int w, int h, int rotate);
    // A TIFF-based RAW as cameras write them: a plain grey w × h main image with
    // `orientation`, a 160 × 120 JPEG preview (image()'s picture) in a sub-IFD and a
    // 40 × 30 JPEG thumbnail in IFD1.
    static void rawWithPreviews(const QString &path, int w, int h, int orientation);
    // Sets the modification time (seconds since the epoch).
    static void setMtime(const QString &path, qint64 seconds);
    static void write(const QString &path, const QByteArray &bytes);
    // The RGB value vips reads at (x, y).
    static QList<int> pixel(const QString &path, int x, int y);
    static QSize size(const QString &path);
};

// The names of the files anywhere under `folder`, sorted.
QStringList fileNamesUnder(const QString &folder);

} // namespace mv::test
