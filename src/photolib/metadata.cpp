#include "photolib/metadata.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QTimeZone>

#include <exiv2/exiv2.hpp>
#include <libheif/heif.h>
#include <vips/vips.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include <cmath>
#include <mutex>

namespace mv::photolib {
namespace {

QString exifText(const Exiv2::ExifData &exif, const char *key) {
    auto it = exif.findKey(Exiv2::ExifKey(key));
    if (it == exif.end())
        return {};
    return QString::fromStdString(it->toString()).trimmed();
}

QString xmpText(const Exiv2::XmpData &xmp, const char *key) {
    try {
        auto it = xmp.findKey(Exiv2::XmpKey(key));
        if (it == xmp.end())
            return {};
        return QString::fromStdString(it->toString()).trimmed();
    } catch (...) {
        return {};
    }
}

bool gpsCoordinate(const Exiv2::ExifData &exif, const char *key, const char *refKey, double *out) {
    auto it = exif.findKey(Exiv2::ExifKey(key));
    if (it == exif.end() || it->count() < 3)
        return false;
    double value = 0;
    double scale = 1;
    for (int i = 0; i < 3; ++i) {
        const Exiv2::Rational r = it->toRational(i);
        if (r.second == 0)
            return false;
        value += static_cast<double>(r.first) / r.second / scale;
        scale *= 60;
    }
    const QString ref = exifText(exif, refKey);
    if (ref.startsWith(u'S') || ref.startsWith(u'W'))
        value = -value;
    *out = value;
    return std::isfinite(value);
}

// ISO-8601 as XMP writes dates; none: 0.
std::int64_t parseIsoUs(const QString &text) {
    if (text.isEmpty())
        return 0;
    QDateTime dt = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!dt.isValid())
        dt = QDateTime::fromString(text, Qt::ISODate);
    if (!dt.isValid())
        return 0;
    return dt.toMSecsSinceEpoch() * 1000;
}

void readExif(const Exiv2::ExifData &exif, FileMeta *meta) {
    if (const QString o = exifText(exif, "Exif.Image.Orientation"); !o.isEmpty()) {
        const int v = o.toInt();
        if (v >= 1 && v <= 8)
            meta->orientation = v;
    }
    QString date = exifText(exif, "Exif.Photo.DateTimeOriginal");
    QString offset = exifText(exif, "Exif.Photo.OffsetTimeOriginal");
    QString sub = exifText(exif, "Exif.Photo.SubSecTimeOriginal");
    if (date.isEmpty()) {
        date = exifText(exif, "Exif.Photo.DateTimeDigitized");
        offset = exifText(exif, "Exif.Photo.OffsetTimeDigitized");
        sub = exifText(exif, "Exif.Photo.SubSecTimeDigitized");
    }
    if (!date.isEmpty())
        meta->createdUs = parseExifDateUs(date, offset, sub);
    double lat = 0, lon = 0;
    if (gpsCoordinate(exif, "Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLatitudeRef", &lat) &&
        gpsCoordinate(exif, "Exif.GPSInfo.GPSLongitude", "Exif.GPSInfo.GPSLongitudeRef", &lon)) {
        meta->hasLocation = true;
        meta->latitude = lat;
        meta->longitude = lon;
    }
    meta->hasCamera = !exifText(exif, "Exif.Image.Make").isEmpty() || !exifText(exif, "Exif.Image.Model").isEmpty();
    if (const QString r = exifText(exif, "Exif.Image.Rating"); !r.isEmpty())
        meta->rating = r.toInt();
}

void readXmp(const Exiv2::XmpData &xmp, FileMeta *meta) {
    if (const QString r = xmpText(xmp, "Xmp.xmp.Rating"); !r.isEmpty())
        meta->rating = static_cast<int>(r.toDouble());
    if (meta->createdUs == 0) {
        QString d = xmpText(xmp, "Xmp.exif.DateTimeOriginal");
        if (d.isEmpty())
            d = xmpText(xmp, "Xmp.photoshop.DateCreated");
        meta->createdUs = parseIsoUs(d);
    }
}

void readWithExiv2(const QString &path, FileMeta *meta, bool sizeFromImage) {
    try {
        auto image = Exiv2::ImageFactory::open(QFile::encodeName(path).toStdString());
        if (!image.get())
            return;
        image->readMetadata();
        if (sizeFromImage) {
            meta->width = image->pixelWidth();
            meta->height = image->pixelHeight();
        }
        readExif(image->exifData(), meta);
        readXmp(image->xmpData(), meta);
    } catch (...) {
        // A corrupt file keeps what was read so far.
    }
}

void readHeif(const QString &path, FileMeta *meta) {
    heif_context *ctx = heif_context_alloc();
    heif_image_handle *handle = nullptr;
    const QByteArray native = QFile::encodeName(path);
    if (heif_context_read_from_file(ctx, native.constData(), nullptr).code == heif_error_Ok &&
        heif_context_get_primary_image_handle(ctx, &handle).code == heif_error_Ok) {
        // The container's transformations turn the picture; the size is the upright one.
        meta->width = heif_image_handle_get_width(handle);
        meta->height = heif_image_handle_get_height(handle);
        heif_item_id ids[4];
        const int n = heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", ids, 4);
        if (n > 0) {
            const size_t size = heif_image_handle_get_metadata_size(handle, ids[0]);
            QByteArray data(static_cast<qsizetype>(size), Qt::Uninitialized);
            if (size > 4 &&
                heif_image_handle_get_metadata(handle, ids[0], data.data()).code == heif_error_Ok) {
                const auto *bytes = reinterpret_cast<const unsigned char *>(data.constData());
                const quint32 skip = (quint32(bytes[0]) << 24) | (quint32(bytes[1]) << 16) |
                                     (quint32(bytes[2]) << 8) | quint32(bytes[3]);
                if (size_t(skip) + 4 < size) {
                    try {
                        Exiv2::ExifData exif;
                        Exiv2::ExifParser::decode(exif, bytes + 4 + skip, size - 4 - skip);
                        readExif(exif, meta);
                    } catch (...) {
                    }
                }
            }
        }
    }
    meta->orientation = 1; // the EXIF tag is not applied again
    if (handle)
        heif_image_handle_release(handle);
    heif_context_free(ctx);
}

void readVideo(const QString &path, FileMeta *meta) {
    AVFormatContext *fmt = nullptr;
    const QByteArray native = QFile::encodeName(path);
    if (avformat_open_input(&fmt, native.constData(), nullptr, nullptr) != 0)
        return;
    if (avformat_find_stream_info(fmt, nullptr) >= 0) {
        if (fmt->duration > 0)
            meta->durationUs = fmt->duration; // AV_TIME_BASE is µs
        const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (index >= 0) {
            AVStream *stream = fmt->streams[index];
            meta->width = stream->codecpar->width;
            meta->height = stream->codecpar->height;
            const int cw = streamRotationCw(stream);
            meta->orientation = cw == 90 ? 6 : cw == 180 ? 3 : cw == 270 ? 8 : 1;
        }
        if (const AVDictionaryEntry *e = av_dict_get(fmt->metadata, "creation_time", nullptr, 0))
            meta->createdUs = parseIsoUs(QString::fromUtf8(e->value));
    }
    avformat_close_input(&fmt);
}

void sizeFromVips(const QString &path, FileMeta *meta) {
    VipsImage *image = vips_image_new_from_file(QFile::encodeName(path).constData(), "access",
                                                VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (!image) {
        vips_error_clear();
        return;
    }
    meta->width = vips_image_get_width(image);
    meta->height = vips_image_get_height(image);
    g_object_unref(image);
}

} // namespace

int streamRotationCw(const AVStream *stream) {
    size_t sdSize = 0;
    const uint8_t *matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &sdSize);
    if (!matrix || sdSize < 9 * sizeof(int32_t))
        return 0;
    const int cw = static_cast<int>(std::lround(-av_display_rotation_get(reinterpret_cast<const int32_t *>(matrix)))) % 360;
    return cw < 0 ? cw + 360 : cw;
}

void initMediaLibraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::XmpParser::initialize();
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        VIPS_INIT("murnavelle");
        // Renderings are one-off; the operation cache would only hold memory.
        vips_cache_set_max(0);
        // Renderings run side by side on the library's own workers; one vips thread
        // each keeps the memory of several at once near that of one.
        vips_concurrency_set(1);
        av_log_set_level(AV_LOG_QUIET);
    });
}

std::int64_t parseExifDateUs(const QString &date, const QString &offset, const QString &subSeconds) {
    const QDateTime local = QDateTime::fromString(date.left(19), QStringLiteral("yyyy:MM:dd HH:mm:ss"));
    if (!local.isValid())
        return 0;
    QDateTime dt = local;
    static const QRegularExpression offsetForm(QStringLiteral("^([+-])(\\d\\d):(\\d\\d)$"));
    if (const auto m = offsetForm.match(offset); m.hasMatch()) {
        const int secs = (m.captured(2).toInt() * 3600 + m.captured(3).toInt() * 60) * (m.captured(1) == u"-" ? -1 : 1);
        dt = QDateTime(local.date(), local.time(), QTimeZone(secs));
    }
    std::int64_t us = dt.toMSecsSinceEpoch() * 1000;
    if (!subSeconds.isEmpty()) {
        bool ok = false;
        QString digits = subSeconds.left(6);
        const int value = digits.toInt(&ok);
        if (ok && value >= 0) {
            while (digits.size() < 6)
                digits += u'0';
            us += digits.toInt();
        }
    }
    return us > 0 ? us : 0;
}

FileMeta readFileMeta(const QString &path, FileClass cls) {
    initMediaLibraries();
    FileMeta meta;
    try {
        const QString ext = extensionOf(path);
        switch (cls) {
        case FileClass::photo:
            if (isHeicExtension(ext)) {
                readHeif(path, &meta);
            } else {
                readWithExiv2(path, &meta, true);
                if (meta.width <= 0 || meta.height <= 0)
                    sizeFromVips(path, &meta);
            }
            break;
        case FileClass::raw:
            readWithExiv2(path, &meta, true);
            break;
        case FileClass::video:
            readVideo(path, &meta);
            break;
        case FileClass::sidecar:
            readWithExiv2(path, &meta, false);
            break;
        case FileClass::none:
            break;
        }
    } catch (...) {
    }
    if (meta.width < 0 || meta.height < 0)
        meta.width = meta.height = 0;
    return meta;
}

} // namespace mv::photolib
