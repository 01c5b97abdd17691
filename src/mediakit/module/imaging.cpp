#include "mediakit/imaging.h"

#include "mediakit/module/jpeg_errors.h"
#include "mediakit/module/jpeg_shrink.h"
#include "mediakit/media_init.h"
#include "mediakit/photo_decode.h"
#include "mediakit/module/previews.h"
#include "mediakit/regular_file.h"
#include "mediakit/video_frames.h"
#include "mediakit/module/vips_support.h"

#include <QFile>

#include <exiv2/exiv2.hpp>
#include <vips/vips.h>

#include <cmath>
#include <memory>

namespace mv::mediakit {

using detail::PhotoDecode;
using detail::saveJpeg;
using detail::SourcePtr;
using detail::uprightSize;
using detail::VipsPtr;

namespace {

QByteArray readIo(Exiv2::BasicIo &io) {
    // One copy straight out of exiv2's memory buffer.
    io.open();
    const long size = static_cast<long>(io.size());
    const Exiv2::byte *data = io.mmap(false);
    QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    io.munmap();
    io.close();
    return bytes;
}

VipsFailOn failOn(DecodeCheck check) {
    return check == DecodeCheck::strict ? VIPS_FAIL_ON_WARNING : VIPS_FAIL_ON_NONE;
}

VipsPtr thumbnailExact(const char *path, QSize target, bool noRotate, DecodeCheck check) {
    VipsImage *out = nullptr;
    if (vips_thumbnail(path, &out, target.width(), "height", target.height(), "size", VIPS_SIZE_FORCE, "no_rotate",
                       noRotate ? TRUE : FALSE, "fail_on", failOn(check), nullptr) != 0) {
        vips_error_clear();
        return nullptr;
    }
    return VipsPtr(out);
}

// Whether the decode of a picture of `header`'s size to `stored` (its size before any
// turn) stays within `maxPixels` (0: no limit) once shrunk on load: a JPEG decodes at
// 1/2, 1/4 or 1/8 of each side where the thumbnail allows, any other format whole.
// The header's own claim is bounded too, far higher: a hostile file is never believed.
bool withinCap(VipsImage *header, QSize stored, bool jpeg, qint64 maxPixels) {
    if (maxPixels <= 0)
        return true;
    const int width = vips_image_get_width(header), height = vips_image_get_height(header);
    if (qint64(width) * qint64(height) > kMaxDeclaredPixels)
        return false;
    const int factor = jpeg ? detail::jpegShrinkToSize(width, height, stored) : 1;
    const qint64 loaded = qint64((width + factor - 1) / factor) * qint64((height + factor - 1) / factor);
    return loaded <= maxPixels;
}

bool isJpegFile(const QByteArray &path) {
    std::optional<RegularFile> file = RegularFile::open(path);
    return file && detail::looksLikeJpeg(file->readAt(0, 3));
}

// A plain JPEG at `path` decoded the quick way (photo_decode.h) to `target`, upright;
// none where that way does not apply. `header` is the file's, as vips reads it.
VipsPtr quickJpegImage(const QByteArray &path, VipsImage *header, QSize target, bool &damaged) {
    damaged = false;
    int orientation = 1;
    if (vips_image_get_typeof(header, VIPS_META_ORIENTATION))
        vips_image_get_int(header, VIPS_META_ORIENTATION, &orientation);
    // The picture is sized as stored and turned afterwards, as vips_thumbnail does.
    const bool quarter = orientation >= 5 && orientation <= 8;
    const QSize stored = quarter ? target.transposed() : target;
    // A picture too large for the quick way once shrunk (a 12 MP photo fitted in 2048
    // is not shrunk on load at all) streams through vips, which holds a few rows of it;
    // the file is not read whole for nothing first.
    const qint64 shrunkBytes = detail::shrunkJpegToSizeBytes(vips_image_get_width(header), vips_image_get_height(header),
                                                             vips_image_get_bands(header), stored);
    if (shrunkBytes <= 0 || shrunkBytes > detail::kShrunkPixelsMax)
        return nullptr;
    std::optional<RegularFile> file = RegularFile::open(path);
    if (!file || file->size() > detail::kJpegReadWhole || !detail::looksLikeJpeg(file->readAt(0, 3)))
        return nullptr;
    VipsPtr decoded;
    {
        const QByteArray jpeg = file->readAt(0, file->size());
        if (jpeg.size() != file->size())
            return nullptr;
        decoded = detail::shrunkJpegToSize(jpeg, stored, detail::kShrunkPixelsMax, &damaged);
    }
    if (!decoded)
        return nullptr;
    // The resolution the file's loader would carry, for the saved JPEG's header.
    decoded->Xres = header->Xres;
    decoded->Yres = header->Yres;
    VipsImage *out = nullptr;
    if (vips_thumbnail_image(decoded.get(), &out, stored.width(), "height", stored.height(), "size", VIPS_SIZE_FORCE,
                             "no_rotate", TRUE, nullptr) != 0) {
        vips_error_clear();
        return nullptr;
    }
    VipsPtr small(out);
    return detail::turnedUpright(small.get(), orientation);
}

// The photo upright, shrunk on load to fit `box`.
VipsPtr photoImage(const QByteArray &path, bool heic, QSize box, qint64 maxPixels,
                   PhotoDecode how = PhotoDecode::quickWhereItApplies, DecodeCheck check = DecodeCheck::lenient) {
    VipsPtr header(vips_image_new_from_file(path.constData(), "access", VIPS_ACCESS_SEQUENTIAL,
                                            nullptr));
    if (!header) {
        vips_error_clear();
        return nullptr;
    }
    // libheif already applied the container's turn; its EXIF tag must not turn it again.
    QSize upright = heic ? QSize(vips_image_get_width(header.get()), vips_image_get_height(header.get()))
                         : uprightSize(header.get());
    const QSize target = fitInBox(upright, box);
    // Only the cap and the strict check ask whether it is a JPEG (one more open).
    const bool jpeg = !heic && (maxPixels > 0 || check == DecodeCheck::strict) && isJpegFile(path);
    const bool quarter = upright.width() != vips_image_get_width(header.get());
    if (!withinCap(header.get(), quarter ? target.transposed() : target, jpeg, maxPixels))
        return nullptr;
    if (!heic && how != PhotoDecode::vipsOnly) {
        bool damaged = false;
        if (VipsPtr quick = quickJpegImage(path, header.get(), target, damaged))
            return quick;
        if (how == PhotoDecode::quickOnly || (damaged && check == DecodeCheck::strict))
            return nullptr;
    }
    header.reset();
    // A JPEG the quick way does not take (progressive, CMYK, large) is judged by its
    // warnings as the quick way judges them, not by vips, which fails on any warning:
    // a quirk every viewer shows (a newer JFIF revision, a missing end marker) is no
    // damage.
    if (jpeg && check == DecodeCheck::strict) {
        if (jpegFileHealth(path) != JpegHealth::clean)
            return nullptr;
        check = DecodeCheck::lenient;
    }
    // HEIC: vips sizes the unturned picture when told not to turn it.
    return thumbnailExact(path.constData(), target, heic, check);
}

// A RAW's largest embedded preview, upright and fitted in `box`.
VipsPtr rawImage(const QByteArray &path, int orientation, QSize box, qint64 maxPixels,
                 DecodeCheck check = DecodeCheck::lenient) {
    QByteArray preview;
    try {
        auto image = Exiv2::ImageFactory::open(path.toStdString());
        image->readMetadata();
        preview = detail::previewBytes(*image, detail::largestPreview);
    } catch (...) {
    }
    if (preview.isEmpty()) // some "RAW" files are plain images under another name
        return photoImage(path, false, box, maxPixels, PhotoDecode::quickWhereItApplies, check);
    VipsPtr header(vips_image_new_from_buffer(preview.constData(), static_cast<size_t>(preview.size()), "",
                                              "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
    if (!header) {
        vips_error_clear();
        return nullptr;
    }
    const bool quarter = orientation >= 5 && orientation <= 8;
    QSize upright(vips_image_get_width(header.get()), vips_image_get_height(header.get()));
    if (quarter)
        upright.transpose();
    const QSize target = fitInBox(upright, box);
    if (!withinCap(header.get(), quarter ? target.transposed() : target, detail::looksLikeJpeg(preview), maxPixels))
        return nullptr;
    header.reset();
    VipsImage *out = nullptr;
    if (vips_thumbnail_buffer(preview.data(), static_cast<size_t>(preview.size()), &out,
                              quarter ? target.height() : target.width(), "height",
                              quarter ? target.width() : target.height(), "size", VIPS_SIZE_FORCE, "no_rotate", TRUE,
                              "fail_on", failOn(check), nullptr) != 0) {
        vips_error_clear();
        return nullptr;
    }
    VipsPtr small(out);
    // The preview carries no orientation of its own: turn it as the RAW says.
    VipsPtr upright_ = detail::turnedUpright(small.get(), orientation);
    if (!upright_)
        return nullptr;
    // vips works lazily and the preview's bytes go with this function: the small
    // picture is made now, while they are there.
    VipsImage *made = vips_image_copy_memory(upright_.get());
    if (!made) {
        vips_error_clear();
        return nullptr;
    }
    return VipsPtr(made);
}

std::optional<QByteArray> strippedJpeg(const VipsPtr &image, int quality) {
    if (!image)
        return std::nullopt;
    auto jpeg = saveJpeg(image.get(), quality, false);
    if (!jpeg)
        return std::nullopt;
    return stripJpegMetadata(*jpeg);
}

} // namespace

std::optional<QByteArray> renderFile(const QByteArray &path, MediaKind kind, int orientation, QSize box, int quality,
                                     DecodeCheck check) {
    initMediaLibraries();
    TrimAfter trim;
    const qint64 cap = check == DecodeCheck::strict ? kMaxDecodePixels : 0;
    const PhotoDecode how = PhotoDecode::quickWhereItApplies;
    try {
        switch (kind) {
        case MediaKind::photo:
            return strippedJpeg(photoImage(path, false, box, cap, how, check), quality);
        case MediaKind::heic:
            return strippedJpeg(photoImage(path, true, box, cap, how, check), quality);
        case MediaKind::raw:
            return strippedJpeg(rawImage(path, orientation, box, cap, check), quality);
        case MediaKind::video:
            return renderVideo(path, box, quality);
        }
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<Pixels> renderPixels(const QByteArray &path, MediaKind kind, int orientation, QSize box,
                                   PixelLayout layout, qint64 maxPixels) {
    if (box.width() <= 0 || box.height() <= 0)
        return std::nullopt;
    initMediaLibraries();
    TrimAfter trim;
    try {
        switch (kind) {
        case MediaKind::photo:
            return detail::pixelsOf(photoImage(path, false, box, maxPixels).get(), layout);
        case MediaKind::heic:
            return detail::pixelsOf(photoImage(path, true, box, maxPixels).get(), layout);
        case MediaKind::raw:
            return detail::pixelsOf(rawImage(path, orientation, box, maxPixels).get(), layout);
        case MediaKind::video:
            return renderVideoPixels(path, box, layout);
        }
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<QByteArray> stripJpegMetadata(const QByteArray &jpeg) {
    try {
        auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte *>(jpeg.constData()),
                                               static_cast<long>(jpeg.size()));
        image->readMetadata();
        image->clearExifData();
        image->clearIptcData();
        image->clearXmpData();
        image->clearXmpPacket();
        image->clearComment();
        image->writeMetadata();
        return readIo(image->io());
    } catch (...) {
        return std::nullopt;
    }
}

namespace {

// Where the metadata-keeping path reads from: the caller's bytes, or a file read only
// where the decoder and exiv2 need it.
struct Input {
    const QByteArray *bytes = nullptr;
    QString path;

    VipsSource *source() const {
        return bytes ? vips_source_new_from_memory(bytes->constData(), static_cast<size_t>(bytes->size()))
                     : vips_source_new_from_file(QFile::encodeName(path).constData());
    }
    Exiv2::Image::AutoPtr metadata() const {
        if (bytes)
            return Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte *>(bytes->constData()),
                                             static_cast<long>(bytes->size()));
        return Exiv2::ImageFactory::open(QFile::encodeName(path).toStdString());
    }
};

std::optional<QByteArray> resizeKeepingMetadata(const Input &input, int maxPixels, int quality) {
    initMediaLibraries();
    TrimAfter trim;
    try {
        SourcePtr headerSource(input.source());
        if (!headerSource) {
            vips_error_clear();
            return std::nullopt;
        }
        VipsPtr header(vips_image_new_from_source(headerSource.get(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
        if (!header) {
            vips_error_clear();
            return std::nullopt;
        }
        const QSize target = fitWithin(uprightSize(header.get()), maxPixels);
        header.reset();
        headerSource.reset();

        // Read before the pixels so nothing of the source is held while they are worked.
        Exiv2::ExifData exif;
        Exiv2::IptcData iptc;
        Exiv2::XmpData xmp;
        try {
            auto source = input.metadata();
            source->readMetadata();
            exif = source->exifData();
            iptc = source->iptcData();
            xmp = source->xmpData();
        } catch (...) {
            // A source without readable metadata gives a JPEG without it.
        }

        SourcePtr source(input.source());
        if (!source) {
            vips_error_clear();
            return std::nullopt;
        }
        VipsImage *out = nullptr;
        if (vips_thumbnail_source(source.get(), &out, target.width(), "height", target.height(), "size",
                                  VIPS_SIZE_FORCE, nullptr) != 0) {
            vips_error_clear();
            return std::nullopt;
        }
        VipsPtr image(out);
        // vips writes its own small EXIF block; the source's replaces it below.
        void *buffer = nullptr;
        size_t length = 0;
        const int saved = vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", quality, nullptr);
        image.reset();
        source.reset();
        if (saved != 0) {
            vips_error_clear();
            return std::nullopt;
        }
        std::unique_ptr<void, void (*)(void *)> encoded(buffer, g_free);
        auto target_ = Exiv2::ImageFactory::open(static_cast<const Exiv2::byte *>(buffer), static_cast<long>(length));
        // exiv2 reads the encoded bytes in place until it writes.
        target_->readMetadata();
        Exiv2::ExifThumb(exif).erase();
        if (!exif.empty()) {
            // The pixels are upright now, so the picture must not be turned again.
            exif["Exif.Image.Orientation"] = uint16_t(1);
            exif["Exif.Photo.PixelXDimension"] = uint32_t(target.width());
            exif["Exif.Photo.PixelYDimension"] = uint32_t(target.height());
            if (exif.findKey(Exiv2::ExifKey("Exif.Image.ImageWidth")) != exif.end())
                exif["Exif.Image.ImageWidth"] = uint32_t(target.width());
            if (exif.findKey(Exiv2::ExifKey("Exif.Image.ImageLength")) != exif.end())
                exif["Exif.Image.ImageLength"] = uint32_t(target.height());
        }
        if (xmp.findKey(Exiv2::XmpKey("Xmp.tiff.Orientation")) != xmp.end())
            xmp["Xmp.tiff.Orientation"] = "1";
        target_->setExifData(exif);
        target_->setIptcData(iptc);
        target_->clearXmpPacket();
        target_->setXmpData(xmp);
        target_->writeMetadata();
        encoded.reset();
        return readIo(target_->io());
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

std::optional<QByteArray> decodeResizeEncodeJpeg(const QByteArray &bytes, int maxPixels, int quality) {
    return resizeKeepingMetadata(Input{&bytes, {}}, maxPixels, quality);
}

std::optional<QByteArray> resizeFileKeepingMetadata(const QString &path, int maxPixels, int quality) {
    return resizeKeepingMetadata(Input{nullptr, path}, maxPixels, quality);
}

namespace detail {

std::optional<QByteArray> renderPhoto(const QByteArray &path, QSize box, int quality, PhotoDecode how) {
    initMediaLibraries();
    TrimAfter trim;
    try {
        return strippedJpeg(photoImage(path, false, box, 0, how), quality);
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<Pixels> renderPhotoPixels(const QByteArray &path, QSize box, PixelLayout layout, qint64 maxPixels,
                                        PhotoDecode how) {
    if (box.width() <= 0 || box.height() <= 0)
        return std::nullopt;
    initMediaLibraries();
    TrimAfter trim;
    try {
        return pixelsOf(photoImage(path, false, box, maxPixels, how).get(), layout);
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace detail

} // namespace mv::mediakit
