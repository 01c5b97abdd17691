/*
 * Makes media fixtures on disk for tests and reads back what tests check: pixels, sizes and file
 * names. Pictures are painted as PPM bytes and saved by Qt in process or by vips; videos and
 * metadata go through ffmpeg and exiv2, and a failing tool surfaces as an exception from run().
 * The RAW file is assembled byte by byte from small TIFF helpers. The methods share no state but
 * the files themselves, so a file must exist before its metadata or time is set, and setMtime()
 * belongs last because a later rewrite by exiv2 changes the time again.
 */
#include "tree.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QImage>
#include <QImageReader>
#include <QSize>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <stdexcept>

namespace mv::test {

QByteArray MediaMaker::run(const QString &program, const QStringList &args) {
    QProcess p;
    // Merged so that the exception below carries the tool's error text; the returned bytes
    // therefore hold both streams too.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    // Making a fixture (a 4K encode) takes minutes on a busy machine: a hang is left to
    // the test's own time-out.
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        throw std::runtime_error(QStringLiteral("%1 %2 failed: %3")
                                     .arg(program, args.join(u' '), QString::fromUtf8(p.readAll()))
                                     .toStdString());
    return p.readAll();
}

// Creates missing parent folders and replaces an existing file's content.
void MediaMaker::write(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write " + path.toStdString());
    f.write(bytes);
}

void MediaMaker::image(const QString &path, int w, int h, const QString &saveOptions) {
    QByteArray ppm = QStringLiteral("P6\n%1 %2\n255\n").arg(w).arg(h).toLatin1();
    // Only two different rows exist, so each is built once and then repeated. At 160 × 120 the red
    // block covers columns 0 to 39 and rows 0 to 29; a width or height under 4 rounds down to no
    // red at all.
    QByteArray plain, corner;
    for (int x = 0; x < w; ++x) {
        const bool red = x < w / 4;
        plain.append("\x5a\x5a\x5a", 3);
        corner.append(red ? QByteArray("\xe6\x14\x14", 3) : QByteArray("\x5a\x5a\x5a", 3));
    }
    // Widened before multiplying, so that a large picture's byte count does not overflow int.
    ppm.reserve(ppm.size() + qsizetype(w) * h * 3);
    for (int y = 0; y < h; ++y)
        ppm.append(y < h / 4 ? corner : plain);
    const QString ext = QFileInfo(path).suffix().toLower();
    // Save options are written in vips' syntax, so giving any sends even a JPEG through vips.
    if (saveOptions.isEmpty() && (ext == u"jpg" || ext == u"jpeg" || ext == u"png")) {
        // In process: the vips program takes a while to start.
        QImage img;
        if (!img.loadFromData(ppm, "PPM"))
            throw std::runtime_error("cannot make an image");
        QDir().mkpath(QFileInfo(path).absolutePath());
        if (!img.save(path, ext == u"png" ? "PNG" : "JPEG", 92))
            throw std::runtime_error("cannot save " + path.toStdString());
        return;
    }
    const QString tmp = path + QStringLiteral(".src.ppm");
    write(tmp, ppm);
    run(QStringLiteral("vips"), {QStringLiteral("copy"), tmp, path + saveOptions});
    QFile::remove(tmp);
}

// Each command is glued to its -M as one argument; no shell splits it, so the spaces in "set
// Exif.Image.Orientation 6" need no quotes. exiv2 edits the file in place.
void MediaMaker::exif(const QString &path, const QStringList &commands) {
    QStringList args;
    for (const QString &c : commands)
        args << QStringLiteral("-M") + c;
    args << QStringLiteral("mo") << path;
    run(QStringLiteral("exiv2"), args);
}

// The date goes in unchanged, so callers pass it in EXIF's own form, "2020:01:31 12:00:00".
void MediaMaker::dated(const QString &path, const QString &exifDate, const QString &offset) {
    QStringList commands{QStringLiteral("set Exif.Photo.DateTimeOriginal Ascii ") + exifDate};
    if (!offset.isEmpty())
        commands << QStringLiteral("set Exif.Photo.OffsetTimeOriginal Ascii ") + offset;
    exif(path, commands);
}

void MediaMaker::video(const QString &path, double seconds, int w, int h, const QString &created) {
    // ffmpeg does not create missing folders itself.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QStringList args{QStringLiteral("-y"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                     QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                     QStringLiteral("testsrc=duration=%1:size=%2x%3:rate=10").arg(seconds).arg(w).arg(h),
                     QStringLiteral("-c:v"), QStringLiteral("mpeg4")};
    if (!created.isEmpty())
        args << QStringLiteral("-metadata") << QStringLiteral("creation_time=") + created;
    args << path;
    run(QStringLiteral("ffmpeg"), args);
}

void MediaMaker::uhdVideo(const QString &path, double seconds) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    // x265 prints through its own logger, which ffmpeg's -loglevel does not silence, hence the
    // second log level.
    run(QStringLiteral("ffmpeg"),
        {QStringLiteral("-y"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-f"),
         QStringLiteral("lavfi"), QStringLiteral("-i"),
         QStringLiteral("testsrc2=duration=%1:size=3840x2160:rate=10").arg(seconds), QStringLiteral("-c:v"),
         QStringLiteral("libx265"), QStringLiteral("-preset"), QStringLiteral("ultrafast"), QStringLiteral("-x265-params"),
         QStringLiteral("log-level=error"), QStringLiteral("-tag:v"), QStringLiteral("hvc1"), QStringLiteral("-pix_fmt"),
         QStringLiteral("yuv420p"), path});
}

void MediaMaker::turnedVideo(const QString &path, int w, int h, int rotate) {
    const QString picture = path + QStringLiteral(".src.png");
    const QString plain = path + QStringLiteral(".plain.mp4");
    // Also creates the folder that both ffmpeg runs write to. w and h are the stored size: the
    // turn is only metadata, so the red corner stays top left in the stored frames.
    image(picture, w, h);
    run(QStringLiteral("ffmpeg"), {QStringLiteral("-y"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                                   QStringLiteral("-loop"), QStringLiteral("1"), QStringLiteral("-i"), picture,
                                   QStringLiteral("-t"), QStringLiteral("1"), QStringLiteral("-r"), QStringLiteral("10"),
                                   QStringLiteral("-c:v"), QStringLiteral("mpeg4"), QStringLiteral("-q:v"), QStringLiteral("2"),
                                   QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), plain});
    // Stream copy: this ffmpeg writes the tag into the display matrix only then.
    run(QStringLiteral("ffmpeg"), {QStringLiteral("-y"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                                   QStringLiteral("-i"), plain, QStringLiteral("-c"), QStringLiteral("copy"),
                                   QStringLiteral("-metadata:s:v:0"), QStringLiteral("rotate=%1").arg(rotate), path});
    QFile::remove(picture);
    QFile::remove(plain);
}

namespace {
QByteArray readAll(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return f.readAll();
}

// Little-endian TIFF pieces.
void put16(QByteArray &b, quint16 v) { b.append(char(v & 0xff)).append(char(v >> 8)); }
// Low half first: 0x00010002 becomes the bytes 02 00 01 00.
void put32(QByteArray &b, quint32 v) {
    put16(b, quint16(v & 0xffff));
    put16(b, quint16(v >> 16));
}

struct Entry {
    quint16 tag, type;
    // Counts values of the given type, not bytes: three 16-bit values have count 3 and take 6
    // bytes.
    quint32 count;
    QByteArray value; // at most 4 bytes inline, else stored after the IFD
};

// TIFF type 3 is a 16-bit value, type 4 in longEntry() a 32-bit one. ifd() pads the two bytes to
// the four-byte field.
Entry shortEntry(quint16 tag, quint16 v) {
    QByteArray b;
    put16(b, v);
    return {tag, 3, 1, b};
}
Entry longEntry(quint16 tag, quint32 v) {
    QByteArray b;
    put32(b, v);
    return {tag, 4, 1, b};
}

// An IFD at `at` with its out-of-line values right after it.
QByteArray ifd(QList<Entry> entries, quint32 next, quint32 at) {
    // TIFF requires ascending tags, so callers may list entries in any order.
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.tag < b.tag; });
    QByteArray out, extra;
    // Entry count, 12 bytes per entry and the link to the next IFD: 13 entries take 2 + 156 + 4 =
    // 162 bytes.
    const quint32 fixed = 2 + 12 * quint32(entries.size()) + 4;
    put16(out, quint16(entries.size()));
    for (const Entry &e : entries) {
        put16(out, e.tag);
        put16(out, e.type);
        put32(out, e.count);
        if (e.value.size() <= 4) {
            out.append(e.value.leftJustified(4, '\0'));
        } else {
            // Offsets count from the start of the file, which is why the IFD must know its own
            // position.
            put32(out, at + fixed + quint32(extra.size()));
            extra.append(e.value);
            // Padding keeps the next value, and the IFD placed after this one, on an even offset
            // as TIFF asks.
            if (extra.size() % 2)
                extra.append('\0');
        }
    }
    // Zero ends the chain of IFDs.
    put32(out, next);
    return out + extra;
}
} // namespace

void MediaMaker::rawWithPreviews(const QString &path, int w, int h, int orientation) {
    image(path + QStringLiteral(".preview.jpg"), 160, 120);
    image(path + QStringLiteral(".thumb.jpg"), 40, 30);
    const QByteArray preview = readAll(path + QStringLiteral(".preview.jpg"));
    const QByteArray thumb = readAll(path + QStringLiteral(".thumb.jpg"));
    QFile::remove(path + QStringLiteral(".preview.jpg"));
    QFile::remove(path + QStringLiteral(".thumb.jpg"));

    QByteArray pixels;
    for (int i = 0; i < w * h; ++i)
        pixels.append("\x5a\x5a\x5a", 3);
    // Header, main pixels, preview, thumbnail, then IFD0, the preview's IFD and IFD1.
    const quint32 pixelsAt = 8;
    const quint32 previewAt = pixelsAt + quint32(pixels.size());
    const quint32 thumbAt = previewAt + quint32(preview.size());
    quint32 ifd0At = thumbAt + quint32(thumb.size());
    // The IFD must start on an even offset; the padding byte added to the file below has to match
    // this.
    ifd0At += ifd0At % 2;
    QByteArray bits;
    put16(bits, 8);
    put16(bits, 8);
    put16(bits, 8);
    // Called twice: first with zeros to measure, then with the real offsets.
    auto main = [&](quint32 subAt, quint32 ifd1At) {
        return ifd({longEntry(254, 0), shortEntry(256, quint16(w)), shortEntry(257, quint16(h)), {258, 3, 3, bits},
                    shortEntry(259, 1), shortEntry(262, 2), {271, 2, 8, QByteArray("TestCam", 8)},
                    longEntry(273, pixelsAt), shortEntry(274, quint16(orientation)), shortEntry(277, 3),
                    shortEntry(278, quint16(h)), longEntry(279, quint32(pixels.size())), longEntry(330, subAt)},
                   ifd1At, ifd0At);
    };
    // The offsets are always four bytes wide, so the trial IFD has its final size: 162 bytes plus
    // 6 for the bit depths and 8 for the camera name, 176 in all.
    const quint32 subAt = ifd0At + quint32(main(0, 0).size());
    // Tags 513 and 514 give the offset and length of a complete JPEG stream. The 160 and 120 must
    // match the preview made above.
    const QByteArray sub = ifd({longEntry(254, 1), shortEntry(256, 160), shortEntry(257, 120), shortEntry(259, 6),
                                longEntry(513, previewAt), longEntry(514, quint32(preview.size()))},
                               0, subAt);
    const quint32 ifd1At = subAt + quint32(sub.size());
    const QByteArray ifd1 =
        ifd({shortEntry(259, 6), longEntry(513, thumbAt), longEntry(514, quint32(thumb.size()))}, 0, ifd1At);

    // Little-endian mark and the number 42, then the offset of IFD0: 8 bytes, which is what
    // pixelsAt counts on.
    QByteArray file("II*\0", 4);
    put32(file, ifd0At);
    file += pixels + preview + thumb;
    if (file.size() % 2)
        file.append('\0');
    file += main(subAt, ifd1At) + sub + ifd1;
    write(path, file);
}

// Sets the access time as well, in whole seconds.
void MediaMaker::setMtime(const QString &path, qint64 seconds) {
    struct utimbuf times {};
    times.actime = seconds;
    times.modtime = seconds;
    ::utime(QFile::encodeName(path).constData(), &times);
}

// Qt reads the file when it can and gives three values; otherwise vips prints one number per band,
// so their count follows the file. Fractions are cut off: 90.7 becomes 90.
QList<int> MediaMaker::pixel(const QString &path, int x, int y) {
    QImage img(path);
    if (!img.isNull()) {
        const QColor c = img.pixelColor(x, y);
        return {c.red(), c.green(), c.blue()};
    }
    const QString out = QString::fromUtf8(run(QStringLiteral("vips"), {QStringLiteral("getpoint"), path,
                                                                       QString::number(x), QString::number(y)}))
                            .trimmed();
    QList<int> values;
    for (const QString &v : out.split(u' ', Qt::SkipEmptyParts))
        values.append(int(v.toDouble()));
    return values;
}

// The stored width and height from the header, with no EXIF orientation applied; vipsheader
// answers for formats Qt cannot read.
QSize MediaMaker::size(const QString &path) {
    QImageReader reader(path);
    if (reader.canRead())
        return reader.size();
    const int w = QString::fromUtf8(run(QStringLiteral("vipsheader"), {QStringLiteral("-f"), QStringLiteral("width"), path})).trimmed().toInt();
    const int h = QString::fromUtf8(run(QStringLiteral("vipsheader"), {QStringLiteral("-f"), QStringLiteral("height"), path})).trimmed().toInt();
    return {w, h};
}

// Folders are dropped, so equal names in two folders appear twice. Sorting makes the result
// independent of the directory order; it is case-sensitive, "B.jpg" before "a.jpg".
QStringList fileNamesUnder(const QString &folder) {
    QStringList names;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        names << it.fileName();
    }
    names.sort();
    return names;
}

} // namespace mv::test
