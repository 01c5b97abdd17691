/*
 * Reads size, orientation, date, place, rating and camera presence from a media file into one
 * FileMeta. readFileMeta picks a reader by file class: exiv2 for most photos, RAWs and sidecars,
 * libheif for HEIC, libavformat for video, with libvips as a fallback for a photo's size. The
 * exiv2 paths share readExif and readXmp, which run in that order because XMP overrides the rating
 * but only fills in a missing date. Errors are not reported: a field that could not be read keeps
 * the value it had. The table at the end exports the reader under a C name.
 */
#include "photolib/metadata.h"
#include "photolib/metadata_ops.h"

#include "mediakit/media_init.h"
#include "mediakit/video_frames.h"
#include "photolib/native_name.h"

#include <QDateTime>
#include <QFile>
#include <QTimeZone>

#include <exiv2/exiv2.hpp>
#include <libheif/heif.h>
#include <vips/vips.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

namespace mv::photolib {
namespace {

QString datumText(const Exiv2::Exifdatum *d) {
    return d ? QString::fromStdString(d->toString()).trimmed() : QString();
}

QString xmpText(const Exiv2::XmpData &xmp, const char *key) {
    // Exiv2 throws for a key it cannot parse; to the callers that is the same as a missing value.
    try {
        auto it = xmp.findKey(Exiv2::XmpKey(key));
        if (it == xmp.end())
            return {};
        return QString::fromStdString(it->toString()).trimmed();
    } catch (...) {
        return {};
    }
}

bool gpsCoordinate(const Exiv2::Exifdatum *d, const Exiv2::Exifdatum *refDatum, double *out) {
    if (!d || d->count() < 3)
        return false;
    double value = 0;
    double scale = 1;
    for (int i = 0; i < 3; ++i) {
        const Exiv2::Rational r = d->toRational(i);
        if (r.second == 0)
            return false;
        value += static_cast<double>(r.first) / r.second / scale;
        scale *= 60;
    }
    const QString ref = datumText(refDatum);
    if (ref.startsWith(u'S') || ref.startsWith(u'W'))
        value = -value;
    *out = value;
    return std::isfinite(value);
}

// ISO-8601 as XMP writes dates; none: 0.
std::int64_t parseIsoUs(const QString &text) {
    if (text.isEmpty())
        return 0;
    // The form with milliseconds is tried first. Text without a UTC offset is taken by Qt as local
    // time.
    QDateTime dt = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!dt.isValid())
        dt = QDateTime::fromString(text, Qt::ISODate);
    if (!dt.isValid())
        return 0;
    return dt.toMSecsSinceEpoch() * 1000;
}

// The tags read, found in one walk over the data (a key look-up per tag would parse
// the key and walk the list each time). The first of repeated tags counts.
struct ExifTags {
    // These point into the ExifData that was searched and are valid only as long as it is neither
    // changed nor destroyed. Null means the tag is absent.
    const Exiv2::Exifdatum *orientation = nullptr, *make = nullptr, *model = nullptr, *rating = nullptr;
    const Exiv2::Exifdatum *original = nullptr, *originalOffset = nullptr, *originalSub = nullptr;
    const Exiv2::Exifdatum *digitized = nullptr, *digitizedOffset = nullptr, *digitizedSub = nullptr;
    const Exiv2::Exifdatum *latitudeRef = nullptr, *latitude = nullptr, *longitudeRef = nullptr, *longitude = nullptr;
};

ExifTags findTags(const Exiv2::ExifData &exif) {
    // exiv2 keeps its IFD numbers internal; a key of each group says which it is.
    static const int image = Exiv2::ExifKey("Exif.Image.Make").ifdId();
    // The ids are looked up once per process, as parsing a key for each file would cost what the
    // single walk saves.
    static const int photo = Exiv2::ExifKey("Exif.Photo.DateTimeOriginal").ifdId();
    static const int gps = Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude").ifdId();
    ExifTags t;
    auto keep = [](const Exiv2::Exifdatum *&slot, const Exiv2::Exifdatum &d) {
        if (!slot)
            slot = &d;
    };
    for (const Exiv2::Exifdatum &d : exif) {
        const int ifd = d.ifdId();
        // The group is tested before the tag, because tag numbers are only unique within a group.
        // An orientation in a thumbnail's directory, for example, has the same number and must not
        // count.
        if (ifd == image) {
            switch (d.tag()) {
            case 0x0112: keep(t.orientation, d); break;
            case 0x010f: keep(t.make, d); break;
            case 0x0110: keep(t.model, d); break;
            case 0x4746: keep(t.rating, d); break;
            default: break;
            }
        } else if (ifd == photo) {
            switch (d.tag()) {
            case 0x9003: keep(t.original, d); break;
            case 0x9011: keep(t.originalOffset, d); break;
            case 0x9291: keep(t.originalSub, d); break;
            case 0x9004: keep(t.digitized, d); break;
            case 0x9012: keep(t.digitizedOffset, d); break;
            case 0x9292: keep(t.digitizedSub, d); break;
            default: break;
            }
        } else if (ifd == gps) {
            switch (d.tag()) {
            case 0x0001: keep(t.latitudeRef, d); break;
            case 0x0002: keep(t.latitude, d); break;
            case 0x0003: keep(t.longitudeRef, d); break;
            case 0x0004: keep(t.longitude, d); break;
            default: break;
            }
        }
    }
    return t;
}

void readExif(const Exiv2::ExifData &exif, FileMeta *meta) {
    if (exif.empty())
        return;
    const ExifTags t = findTags(exif);
    if (const QString o = datumText(t.orientation); !o.isEmpty()) {
        // Text that is no number becomes 0, which the range check drops along with other values
        // outside EXIF's 1 to 8.
        const int v = o.toInt();
        if (v >= 1 && v <= 8)
            meta->orientation = v;
    }
    QString date = datumText(t.original);
    QString offset = datumText(t.originalOffset);
    QString sub = datumText(t.originalSub);
    // Date, offset and sub-seconds are swapped as a set, so the digitized date is never combined
    // with the original date's offset.
    if (date.isEmpty()) {
        date = datumText(t.digitized);
        offset = datumText(t.digitizedOffset);
        sub = datumText(t.digitizedSub);
    }
    if (!date.isEmpty())
        meta->createdUs = parseExifDateUs(date, offset, sub);
    double lat = 0, lon = 0;
    // A place needs both coordinates; one alone leaves the location unset.
    if (gpsCoordinate(t.latitude, t.latitudeRef, &lat) && gpsCoordinate(t.longitude, t.longitudeRef, &lon)) {
        meta->hasLocation = true;
        meta->latitude = lat;
        meta->longitude = lon;
    }
    // groupFolder uses this to keep camera pictures from being marked as screenshots.
    meta->hasCamera = !datumText(t.make).isEmpty() || !datumText(t.model).isEmpty();
    if (const QString r = datumText(t.rating); !r.isEmpty())
        meta->rating = r.toInt();
}

void readXmp(const Exiv2::XmpData &xmp, FileMeta *meta) {
    if (xmp.empty())
        return;
    // Read as a double because a rating may be written as "5.0", which toInt would turn into 0.
    // Fractions are cut: "4.5" gives 4.
    if (const QString r = xmpText(xmp, "Xmp.xmp.Rating"); !r.isEmpty())
        meta->rating = static_cast<int>(r.toDouble());
    // An EXIF date that failed to parse is 0 as well, so XMP also steps in for a malformed one.
    if (meta->createdUs == 0) {
        QString d = xmpText(xmp, "Xmp.exif.DateTimeOriginal");
        if (d.isEmpty())
            d = xmpText(xmp, "Xmp.photoshop.DateCreated");
        meta->createdUs = parseIsoUs(d);
    }
}

void readWithExiv2(const QByteArray &path, FileMeta *meta, bool sizeFromImage) {
    try {
        auto image = Exiv2::ImageFactory::open(path.toStdString());
        if (!image.get())
            return;
        image->readMetadata();
        // False for sidecars, which describe a picture but have no pixel size of their own.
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

// A JPEG keeps its metadata in segments ahead of the picture, so its head is read in
// one go and parsed in memory: exiv2's own file reading goes through stdio, whose
// stream list is one lock for the whole process, and metadata is read on many threads.
// Answers false when the head did not hold it all (the file is then read as a file).
bool readJpegHead(const QByteArray &path, FileMeta *meta) {
    constexpr qsizetype kHead = 256 * 1024;
    // One buffer per thread, reused from file to file, saves an allocation each time. It still
    // holds the previous file's bytes, so only the first `got` bytes may be used.
    thread_local QByteArray head(kHead, Qt::Uninitialized);
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    qsizetype got = 0;
    if (::fstat(fd, &st) == 0) {
        const qsizetype want = std::min<qsizetype>(kHead, st.st_size);
        // read may deliver less than asked for, so it is repeated until the head is full. A signal
        // only restarts the call; end of file or an error ends the loop.
        while (got < want) {
            const ssize_t n = ::read(fd, head.data() + got, size_t(want - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += n;
        }
    }
    ::close(fd);
    // When the buffer holds the entire file, reading it again from disk could add nothing, so the
    // failures below are then final. Otherwise they return false and the caller falls back to the
    // file.
    const bool whole = got == st.st_size;
    try {
        auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte *>(head.constData()), long(got));
        if (!image.get() || image->imageType() != Exiv2::ImageType::jpeg)
            return whole;
        image->readMetadata();
        // Tested before anything is written to `meta`, so the fallback starts with untouched
        // fields.
        if (!whole && (image->pixelWidth() <= 0 || image->pixelHeight() <= 0))
            return false; // the frame header lies past the head
        meta->width = image->pixelWidth();
        meta->height = image->pixelHeight();
        readExif(image->exifData(), meta);
        readXmp(image->xmpData(), meta);
        return true;
    } catch (...) {
        return whole; // a corrupt file keeps what was read so far
    }
}

void readHeif(const QByteArray &path, FileMeta *meta) {
    heif_context *ctx = heif_context_alloc();
    heif_image_handle *handle = nullptr;
    if (heif_context_read_from_file(ctx, path.constData(), nullptr).code == heif_error_Ok &&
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
                // The block begins with a big-endian 32-bit count of bytes to skip before the TIFF
                // data. With 00 00 00 06 the data starts at byte 4 + 6 = 10, and size - 10 bytes
                // are decoded.
                const quint32 skip = (quint32(bytes[0]) << 24) | (quint32(bytes[1]) << 16) |
                                     (quint32(bytes[2]) << 8) | quint32(bytes[3]);
                // Ensures at least one byte remains; without it the length passed to the decoder,
                // being unsigned, would wrap to a huge number.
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
    // Must come after readExif, which may have stored the tag's value. The size above is already
    // upright, so applying the tag would turn the picture twice.
    meta->orientation = 1; // the EXIF tag is not applied again
    // The handle stays null when opening failed, while the context is freed on every path.
    if (handle)
        heif_image_handle_release(handle);
    heif_context_free(ctx);
}

void readVideo(const QByteArray &path, FileMeta *meta) {
    AVFormatContext *fmt = nullptr;
    // On failure avformat_open_input leaves nothing to close, so a plain return is enough.
    if (avformat_open_input(&fmt, path.constData(), nullptr, nullptr) != 0)
        return;
    if (avformat_find_stream_info(fmt, nullptr) >= 0) {
        if (fmt->duration > 0)
            meta->durationUs = fmt->duration; // AV_TIME_BASE is µs
        const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (index >= 0) {
            AVStream *stream = fmt->streams[index];
            meta->width = stream->codecpar->width;
            meta->height = stream->codecpar->height;
            const int cw = mediakit::streamRotationCw(stream);
            // Turns the clockwise rotation into the EXIF value with the same effect: 90 is 6, 180
            // is 3, 270 is 8. Width and height stay as coded, so a reader must swap them for 6 and
            // 8.
            meta->orientation = cw == 90 ? 6 : cw == 180 ? 3 : cw == 270 ? 8 : 1;
        }
        if (const AVDictionaryEntry *e = av_dict_get(fmt->metadata, "creation_time", nullptr, 0))
            meta->createdUs = parseIsoUs(QString::fromUtf8(e->value));
    }
    avformat_close_input(&fmt);
}

void sizeFromVips(const QByteArray &path, FileMeta *meta) {
    // Opening reads the header; no pixels are requested, so the picture is not decoded in full
    // just for its size.
    VipsImage *image = vips_image_new_from_file(path.constData(), "access",
                                                VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (!image) {
        // libvips collects messages in a shared error buffer, which would otherwise keep growing
        // with each unreadable file.
        vips_error_clear();
        return;
    }
    meta->width = vips_image_get_width(image);
    meta->height = vips_image_get_height(image);
    g_object_unref(image);
}

} // namespace

namespace {
// The number of `count` digits at `text[at]`, or -1.
int digitsAt(const QString &text, qsizetype at, int count) {
    // Does no bounds check: the caller must know that `count` characters exist from `at` on.
    int value = 0;
    for (int i = 0; i < count; ++i) {
        const char16_t c = text[at + i].unicode();
        if (c < u'0' || c > u'9')
            return -1;
        value = value * 10 + (c - u'0');
    }
    return value;
}
} // namespace

// Gives microseconds since the epoch, or 0 for no usable date. A placeholder such as "0000:00:00
// 00:00:00" has the right shape but fails QDate's check, so it also gives 0.
std::int64_t parseExifDateUs(const QString &date, const QString &offset, const QString &subSeconds) {
    // "YYYY:MM:DD HH:MM:SS", read by hand: a date parser with a locale costs more than
    // the rest of a file's metadata.
    if (date.size() < 19 || date[4] != u':' || date[7] != u':' || date[10] != u' ' || date[13] != u':' ||
        date[16] != u':')
        return 0;
    const int fields[6] = {digitsAt(date, 0, 4),  digitsAt(date, 5, 2),  digitsAt(date, 8, 2),
                           digitsAt(date, 11, 2), digitsAt(date, 14, 2), digitsAt(date, 17, 2)};
    for (const int f : fields) {
        if (f < 0)
            return 0;
    }
    const QDate day(fields[0], fields[1], fields[2]);
    const QTime time(fields[3], fields[4], fields[5]);
    if (!day.isValid() || !time.isValid())
        return 0;
    std::int64_t ms = 0;
    if (offset.size() == 6 && (offset[0] == u'+' || offset[0] == u'-') && offset[3] == u':' &&
        digitsAt(offset, 1, 2) >= 0 && digitsAt(offset, 4, 2) >= 0) {
        // The offset is what local time is ahead of UTC, so it is subtracted: 12:00:00 with
        // "+02:00" is 7200 s ahead and becomes 10:00:00 UTC.
        const int secs = (digitsAt(offset, 1, 2) * 3600 + digitsAt(offset, 4, 2) * 60) * (offset[0] == u'-' ? -1 : 1);
        ms = QDateTime(day, time, Qt::UTC).toMSecsSinceEpoch() - std::int64_t(secs) * 1000;
    } else {
        ms = QDateTime(day, time).toMSecsSinceEpoch(); // local time
    }
    std::int64_t us = ms * 1000;
    if (!subSeconds.isEmpty()) {
        bool ok = false;
        // The text is a decimal fraction, so it is padded on the right to six digits: "5" gives
        // 500000 µs and "05" gives 50000. Digits past the sixth are dropped.
        QString digits = subSeconds.left(6);
        const int value = digits.toInt(&ok);
        if (ok && value >= 0) {
            while (digits.size() < 6)
                digits += u'0';
            us += digits.toInt();
        }
    }
    // Dates before 1970 are reported as 0 too, which callers treat as no date.
    return us > 0 ? us : 0;
}

FileMeta readFileMeta(const QByteArray &path, FileClass cls) {
    mediakit::initMediaLibraries();
    FileMeta meta;
    try {
        switch (cls) {
        case FileClass::photo:
            if (isHeicExtension(extensionOf(nameFromNative(path)))) {
                readHeif(path, &meta);
            } else {
                const QString ext = extensionOf(nameFromNative(path));
                // exiv2 opens the file itself for formats other than JPEG, or when the head of a
                // JPEG was not enough.
                if ((ext != u"jpg" && ext != u"jpeg") || !readJpegHead(path, &meta))
                    readWithExiv2(path, &meta, true);
                // Covers photos whose metadata could be read in part or not at all, but whose size
                // libvips can still tell.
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
    // One negative side makes the size meaningless, so both are cleared.
    if (meta.width < 0 || meta.height < 0)
        meta.width = meta.height = 0;
    return meta;
}

} // namespace mv::photolib

// The media module's entry for the reader above (photolib/metadata_gate.cpp).
extern "C" __attribute__((visibility("default"))) const mv::photolib::detail::MetadataOps *murnavelle_metadata_ops() {
    // Being static, the table outlives the call and the returned pointer stays valid while the
    // module is loaded. The version stored beside the function pointer lets a caller check that
    // both sides agree on the layout.
    static const mv::photolib::detail::MetadataOps ops{mv::photolib::detail::kMetadataOpsVersion,
                                                       &mv::photolib::readFileMeta};
    return &ops;
}
