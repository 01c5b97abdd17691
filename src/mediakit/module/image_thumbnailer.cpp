#include "mediakit/image_thumbnailer.h"

#include "mediakit/exif_thumbnail.h"
#include "mediakit/module/jpeg_errors.h"
#include "mediakit/module/jpeg_shrink.h"
#include "mediakit/media_init.h"
#include "mediakit/module/preview_jpeg.h"
#include "mediakit/module/previews.h"
#include "mediakit/module/vips_support.h"

#include <QFile>
#include <QString>

#include <exiv2/exiv2.hpp>
#include <vips/vips.h>

#include <algorithm>
#include <string_view>

namespace mv::mediakit {

using detail::SourcePtr;
using detail::VipsPtr;

namespace {

// How much of a JPEG's start is looked through for its EXIF segment.
constexpr qint64 kExifSearch = 64 * 1024;
// The most pixels an EXIF thumbnail is decoded with here; a larger one goes the
// general way (a real one, inside a 64 KB segment, is far smaller).
constexpr qint64 kExifThumbnailPixelsMax = 1024 * 1024;

// The thumbnail carries no metadata: a picture in another colour space is turned
// into sRGB by its own profile first, so its colours stay as they were.
std::optional<QByteArray> inSrgbAsJpeg(VipsPtr image, int quality) {
    if (vips_image_get_typeof(image.get(), VIPS_META_ICC_NAME)) {
        VipsImage *srgb = nullptr;
        if (vips_icc_transform(image.get(), &srgb, "srgb", "embedded", TRUE, nullptr) == 0)
            image.reset(srgb);
        else
            vips_error_clear();
    }
    return detail::saveJpeg(image.get(), quality, true);
}

} // namespace

// Where the picture comes from: an open file or the caller's bytes.
struct ImageThumbnailer::Input {
    const RegularFile *file = nullptr;
    const QByteArray *bytes = nullptr;

    Exiv2::Image::AutoPtr metadata() const {
        if (file)
            return Exiv2::ImageFactory::open(file->reopenPath().toStdString());
        return Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte *>(bytes->constData()),
                                         static_cast<long>(bytes->size()));
    }
    VipsSource *source() const {
        if (file)
            return vips_source_new_from_descriptor(file->fd());
        return vips_source_new_from_memory(bytes->constData(), static_cast<size_t>(bytes->size()));
    }
    // The whole input when it is a JPEG of at most detail::kJpegReadWhole bytes; empty
    // otherwise (a file's first bytes tell, before the rest is read).
    QByteArray wholeJpeg() const {
        if (bytes)
            return detail::looksLikeJpeg(*bytes) ? *bytes : QByteArray();
        if (file->size() > detail::kJpegReadWhole || !detail::looksLikeJpeg(file->readAt(0, 3)))
            return {};
        QByteArray whole = file->readAt(0, file->size());
        return whole.size() == file->size() ? whole : QByteArray();
    }
    // The TIFF data of a JPEG's EXIF segment, read from the start of the input alone
    // (at most kExifSearch bytes and then the rest of the segment); empty when there
    // is none there.
    QByteArray exifTiff() const {
        const QByteArray head = bytes ? QByteArray::fromRawData(bytes->constData(),
                                                                 std::min<qsizetype>(bytes->size(), kExifSearch))
                                      : file->readAt(0, kExifSearch);
        qsizetype start = 0, length = 0;
        if (!detail::findExifSegment(head, start, length))
            return {};
        if (bytes) {
            if (start + length > bytes->size())
                return {};
            return QByteArray::fromRawData(bytes->constData() + start, length);
        }
        if (start + length <= head.size())
            return head.mid(start, length);
        QByteArray tiff = file->readAt(start, length);
        return tiff.size() == length ? tiff : QByteArray();
    }
};

std::optional<QByteArray> ImageThumbnailer::fromFile(const QByteArray &path) const {
    std::optional<RegularFile> file = RegularFile::open(path);
    if (!file)
        return std::nullopt;
    return fromFile(*file, isRawExtension(lowerExtension(QFile::decodeName(path))));
}

std::optional<QByteArray> ImageThumbnailer::fromFile(const RegularFile &file, bool raw) const {
    return make(Input{&file, nullptr}, raw);
}

std::optional<QByteArray> ImageThumbnailer::fromBuffer(const QByteArray &bytes, QStringView name) const {
    if (bytes.isEmpty())
        return std::nullopt;
    return make(Input{nullptr, &bytes}, isRawExtension(lowerExtension(name)));
}

std::optional<QByteArray> ImageThumbnailer::make(const Input &input, bool raw) const {
    if (m_options.px <= 0)
        return std::nullopt;
    TrimAfter trim;
    if (!raw) {
        try {
            if (std::optional<QByteArray> thumbnail = fromExifThumbnail(input))
                return thumbnail;
        } catch (...) {
            // The general way below decides.
        }
    }
    initMediaLibraries();
    QByteArray preview;
    int orientation = 1;
    try {
        auto image = input.metadata();
        image->readMetadata();
        const Exiv2::ExifData &exif = image->exifData();
        if (auto it = Exiv2::orientation(exif); it != exif.end() && it->count() > 0) {
            const long value = it->toLong();
            if (value >= 1 && value <= 8)
                orientation = int(value);
        }
        const int px = m_options.px;
        preview = detail::previewBytes(*image, [&](const Exiv2::PreviewPropertiesList &previews) {
            const Exiv2::PreviewProperties *best = nullptr;
            auto longer = [](const Exiv2::PreviewProperties &p) { return std::max(p.width_, p.height_); };
            for (const auto &p : previews) {
                if (p.width_ == 0 || p.height_ == 0 || !m_options.acceptPreview(QSize(int(p.width_), int(p.height_)), px))
                    continue;
                if (!best || longer(p) < longer(*best))
                    best = &p;
            }
            if (!best && raw)
                best = detail::largestPreview(previews);
            return best;
        });
    } catch (...) {
        // No metadata: the picture itself may still decode.
    }
    try {
        if (!preview.isEmpty()) {
            if (std::optional<QByteArray> thumbnail = fromPreview(std::move(preview), orientation))
                return thumbnail;
        }
        return decodeWhole(input, orientation);
    } catch (...) {
        return std::nullopt;
    }
}

// Cameras put a small JPEG into the EXIF of each photo. When the rule takes it and it
// fits as it is, it is decoded, turned and saved here from the file's first bytes: no
// metadata library, no whole read, no resize. Anything else about it (a size that
// needs a resize, CMYK, a warning from libjpeg, a maker note where the orientation
// should be) leaves it to the general way, which looks at every preview the file has.
// The EXIF thumbnail is the smallest of a JPEG's previews, so when the rule takes it,
// the general way would pick it too.
std::optional<QByteArray> ImageThumbnailer::fromExifThumbnail(const Input &input) const {
    const QByteArray tiff = input.exifTiff();
    detail::ExifFacts facts;
    if (tiff.isEmpty() || !detail::parseExif(tiff, facts) || facts.thumbnailLength == 0)
        return std::nullopt;
    // Without the standard tag, a camera's own tags may say how the picture is turned.
    if (facts.orientation == 0 && facts.makerNote)
        return std::nullopt;
    const QByteArray preview = tiff.mid(facts.thumbnailOffset, facts.thumbnailLength);
    const detail::JpegHeader header = detail::readJpegHeader(preview);
    const int px = m_options.px;
    if (!header.plain || !m_options.acceptPreview(header.size, px) ||
        std::max(header.size.width(), header.size.height()) > px ||
        qint64(header.size.width()) * header.size.height() > kExifThumbnailPixelsMax)
        return std::nullopt;
    const std::optional<Pixels> pixels =
        decodePixels(preview, header.grey ? PixelLayout::grey : PixelLayout::rgb, kExifThumbnailPixelsMax);
    if (!pixels || pixels->width != header.size.width() || pixels->height != header.size.height())
        return std::nullopt;
    return detail::encodeJpeg(detail::turnedUpright(*pixels, std::max(facts.orientation, 1)), m_options.quality);
}

std::optional<QByteArray> ImageThumbnailer::fromPreview(QByteArray preview, int orientation) const {
    VipsImage *out = nullptr;
    // The preview is stored as the sensor saw it; only the image's orientation turns it.
    if (vips_thumbnail_buffer(preview.data(), static_cast<size_t>(preview.size()), &out, m_options.px, "height",
                              m_options.px, "size", VIPS_SIZE_DOWN, "no_rotate", TRUE, nullptr) != 0) {
        vips_error_clear();
        return std::nullopt;
    }
    VipsPtr small(out);
    VipsPtr upright = detail::turnedUpright(small.get(), orientation);
    if (!upright)
        return std::nullopt;
    return detail::saveJpeg(upright.get(), m_options.quality, true);
}

std::optional<QByteArray> ImageThumbnailer::decodeWhole(const Input &input, int orientation) const {
    // A plain JPEG is decoded from memory, shrunk as vips would shrink it on load,
    // and gives the same thumbnail; anything else, or a JPEG libjpeg finds damaged,
    // goes the general way below.
    if (const QByteArray jpeg = input.wholeJpeg(); !jpeg.isEmpty()) {
        if (VipsPtr shrunk = detail::shrunkJpeg(jpeg, m_options.px, detail::kShrunkPixelsMax)) {
            VipsImage *out = nullptr;
            if (vips_thumbnail_image(shrunk.get(), &out, m_options.px, "height", m_options.px, "size",
                                     VIPS_SIZE_DOWN, "no_rotate", TRUE, nullptr) == 0) {
                VipsPtr small(out);
                if (VipsPtr upright = detail::turnedUpright(small.get(), orientation))
                    return inSrgbAsJpeg(std::move(upright), m_options.quality);
            }
            vips_error_clear();
        }
    }
    SourcePtr source(input.source());
    if (!source) {
        vips_error_clear();
        return std::nullopt;
    }
    // Shrinks on load where the format can; turns upright by the picture's orientation.
    VipsImage *out = nullptr;
    const char *loader = m_options.wholeHeif ? vips_foreign_find_load_source(source.get()) : nullptr;
    if (!loader)
        vips_error_clear();
    // The loader's class name ("VipsForeignLoadHeifSource").
    if (loader && std::string_view(loader).find("LoadHeif") != std::string_view::npos) {
        VipsImage *full = nullptr;
        if (vips_heifload_source(source.get(), &full, "thumbnail", FALSE, nullptr) != 0) {
            vips_error_clear();
            return std::nullopt;
        }
        VipsPtr whole(full);
        if (vips_thumbnail_image(whole.get(), &out, m_options.px, "height", m_options.px, "size", VIPS_SIZE_DOWN,
                                 nullptr) != 0) {
            vips_error_clear();
            return std::nullopt;
        }
    } else if (vips_thumbnail_source(source.get(), &out, m_options.px, "height", m_options.px, "size",
                                     VIPS_SIZE_DOWN, nullptr) != 0) {
        vips_error_clear();
        return std::nullopt;
    }
    return inSrgbAsJpeg(VipsPtr(out), m_options.quality);
}

} // namespace mv::mediakit
