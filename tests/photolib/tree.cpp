/*
 * Makes the pictures and clips the tests work on, sets their dates and metadata, and reads pixels
 * and sizes back. Plain JPEG and PNG files go through Qt inside the process; other formats, save
 * options, metadata and video go through run() to the vips, exiv2 and ffmpeg programs. A tool that
 * fails throws, so a test does not carry on with a missing fixture. Metadata is written into a
 * file that already exists, and that rewrites it, so setMtime() belongs after exif() or dated().
 */
#include "tree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QImage>
#include <QImageReader>
#include <QSize>

#include <sys/stat.h>
#include <utime.h>

#include <stdexcept>

namespace mv::test {

QByteArray MediaMaker::run(const QString &program, const QStringList &args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    // A program that cannot start or takes over 60 seconds makes waitForFinished() false; the exit
    // code means something only after a normal exit. As the channels are merged, the exception
    // carries the tool's own error text.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        throw std::runtime_error(QStringLiteral("%1 %2 failed: %3")
                                     .arg(program, args.join(u' '), QString::fromUtf8(p.readAll()))
                                     .toStdString());
    return p.readAll();
}

// Missing parent folders are made first, and a file already at the path is replaced.
void MediaMaker::write(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write " + path.toStdString());
    f.write(bytes);
}

// The picture is grey with a red block in its top left corner, a quarter of each side: at 400x300,
// x below 100 and y below 75. A turned or mirrored copy therefore shows in where the red lands. A
// side under 4 pixels leaves no red, as the division gives 0.
void MediaMaker::image(const QString &path, int w, int h, const QString &saveOptions) {
    QByteArray ppm = QStringLiteral("P6\n%1 %2\n255\n").arg(w).arg(h).toLatin1();
    QByteArray plain, corner;
    for (int x = 0; x < w; ++x) {
        const bool red = x < w / 4;
        plain.append("\x5a\x5a\x5a", 3);
        corner.append(red ? QByteArray("\xe6\x14\x14", 3) : QByteArray("\x5a\x5a\x5a", 3));
    }
    // Widening before the multiplication keeps the byte count of a large picture from overflowing
    // int.
    ppm.reserve(ppm.size() + qsizetype(w) * h * 3);
    for (int y = 0; y < h; ++y)
        ppm.append(y < h / 4 ? corner : plain);
    const QString ext = QFileInfo(path).suffix().toLower();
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
    // vips takes save options as a suffix of the output name, so they are joined straight to the
    // path. write() also makes the folder that vips needs.
    const QString tmp = path + QStringLiteral(".src.ppm");
    write(tmp, ppm);
    run(QStringLiteral("vips"), {QStringLiteral("copy"), tmp, path + saveOptions});
    QFile::remove(tmp);
}

void MediaMaker::exif(const QString &path, const QStringList &commands) {
    QStringList args;
    // Each command stays one argument with its -M, and no shell is involved, so spaces in a date
    // need no quoting.
    for (const QString &c : commands)
        args << QStringLiteral("-M") + c;
    args << QStringLiteral("mo") << path;
    run(QStringLiteral("exiv2"), args);
}

void MediaMaker::dated(const QString &path, const QString &exifDate, const QString &offset) {
    QStringList commands{QStringLiteral("set Exif.Photo.DateTimeOriginal Ascii ") + exifDate};
    if (!offset.isEmpty())
        commands << QStringLiteral("set Exif.Photo.OffsetTimeOriginal Ascii ") + offset;
    exif(path, commands);
}

void MediaMaker::video(const QString &path, double seconds, int w, int h, const QString &created) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QStringList args{QStringLiteral("-y"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                     QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                     QStringLiteral("testsrc=duration=%1:size=%2x%3:rate=10").arg(seconds).arg(w).arg(h),
                     QStringLiteral("-c:v"), QStringLiteral("mpeg4")};
    // ffmpeg applies options to the output named after them, so the creation time has to come
    // before the path.
    if (!created.isEmpty())
        args << QStringLiteral("-metadata") << QStringLiteral("creation_time=") + created;
    args << path;
    run(QStringLiteral("ffmpeg"), args);
}

void MediaMaker::setMtime(const QString &path, qint64 seconds) {
    struct utimbuf times {};
    times.actime = seconds;
    times.modtime = seconds;
    ::utime(QFile::encodeName(path).constData(), &times);
}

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
    // vips may print decimals, which are cut to whole numbers: 89.7 becomes 89. This way gives one
    // value per band, while the Qt way above gives three.
    for (const QString &v : out.split(u' ', Qt::SkipEmptyParts))
        values.append(int(v.toDouble()));
    return values;
}

QSize MediaMaker::size(const QString &path) {
    // Formats Qt cannot read are measured with vipsheader, one call per side.
    QImageReader reader(path);
    if (reader.canRead())
        return reader.size();
    const int w = QString::fromUtf8(run(QStringLiteral("vipsheader"), {QStringLiteral("-f"), QStringLiteral("width"), path})).trimmed().toInt();
    const int h = QString::fromUtf8(run(QStringLiteral("vipsheader"), {QStringLiteral("-f"), QStringLiteral("height"), path})).trimmed().toInt();
    return {w, h};
}

} // namespace mv::test
