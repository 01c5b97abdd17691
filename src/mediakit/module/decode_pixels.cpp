#include "mediakit/imaging.h"

#include "mediakit/module/jpeg_errors.h"
#include "mediakit/media_init.h"
#include "mediakit/module/vips_support.h"

#include <vips/vips.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio> // jpeglib.h needs FILE and size_t first
#include <cstring>

extern "C" {
#include <jpeglib.h>

#include <jerror.h>
}

namespace mv::mediakit {

namespace {

using detail::giveUpJpeg;
using detail::JpegErrors;
using detail::looksLikeJpeg;
using detail::useJpegErrors;

// A warning about corrupt data ends the decode too: libjpeg would go on and fill the
// rest of the picture with grey, and two half-grey pictures look alike to analysis.
// The warnings that leave every pixel as encoded are let through.
void onJpegMessage(j_common_ptr info, int level) {
    if (level >= 0)
        return; // trace output
    switch (info->err->msg_code) {
    case JWRN_ADOBE_XFORM: // an unknown transform code; the default one is used
    case JWRN_JFIF_MAJOR:  // a newer JFIF revision
    case JWRN_BOGUS_ICC:   // a damaged colour profile, which is not read here
        return;
    default:
        giveUpJpeg(info);
    }
}

bool withinLimit(qint64 width, qint64 height, qint64 maxPixels) {
    return width > 0 && height > 0 && (maxPixels <= 0 || width * height <= maxPixels);
}

inline uchar mul255(unsigned a, unsigned b) { return uchar((a * b + 127) / 255); }

// Only plain C objects live in this frame between setjmp and a possible longjmp: the
// jump skips no destructor.
bool decodeJpeg(const QByteArray &bytes, PixelLayout layout, qint64 maxPixels, Pixels &out) {
    jpeg_decompress_struct info;
    std::memset(&info, 0, sizeof info);
    JpegErrors errors;
    useJpegErrors(info, errors, onJpegMessage);
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char *>(bytes.constData()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    // Refused on the header's word, before libjpeg or we hold anything per pixel.
    if (!withinLimit(info.image_width, info.image_height, maxPixels)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    const bool grey = layout == PixelLayout::grey;
    info.out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&info);
    const int width = int(info.output_width);
    const int height = int(info.output_height);
    const int bands = grey ? 1 : 3;
    const size_t stride = size_t(width) * size_t(bands);
    try {
        out.data.resize(qsizetype(stride * size_t(height)));
    } catch (...) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    out.width = width;
    out.height = height;
    out.layout = layout;
    auto *pixels = reinterpret_cast<JSAMPLE *>(out.data.data());
    // CMYK is read a row at a time into libjpeg's own pool (freed with it) and turned
    // into RGB here; Adobe's files store the inks inverted.
    JSAMPARRAY scratch = nullptr;
    if (cmyk)
        scratch = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                            JDIMENSION(width) * 4, 1);
    const bool inverted = info.saw_Adobe_marker;
    while (info.output_scanline < info.output_height) {
        const JDIMENSION y = info.output_scanline;
        if (!cmyk) {
            JSAMPROW rows[4];
            const int want = std::min<int>(4, std::max(1, info.rec_outbuf_height));
            for (int i = 0; i < want; ++i)
                rows[i] = pixels + stride * std::min<size_t>(size_t(y) + size_t(i), size_t(height) - 1);
            jpeg_read_scanlines(&info, rows, JDIMENSION(want));
            continue;
        }
        jpeg_read_scanlines(&info, scratch, 1);
        const JSAMPLE *in = scratch[0];
        JSAMPLE *row = pixels + stride * y;
        for (int x = 0; x < width; ++x, in += 4) {
            const unsigned k = inverted ? in[3] : 255u - in[3];
            const uchar r = mul255(inverted ? in[0] : 255u - in[0], k);
            const uchar g = mul255(inverted ? in[1] : 255u - in[1], k);
            const uchar b = mul255(inverted ? in[2] : 255u - in[2], k);
            if (grey) {
                row[x] = uchar((299u * r + 587u * g + 114u * b + 500u) / 1000u);
            } else {
                row[3 * x] = r;
                row[3 * x + 1] = g;
                row[3 * x + 2] = b;
            }
        }
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

// Formats that a thumbnail may come in. Other vips loaders (SVG, PDF, ImageMagick's
// many formats) are more than a picture from the library needs.
bool acceptedLoader(const char *name) {
    const QByteArray loader = QByteArray(name).toLower();
    for (const char *accepted : {"png", "webp", "heif", "tiff", "gif", "jpeg"}) {
        if (loader.contains(accepted))
            return true;
    }
    return false;
}

bool decodeWithVips(const QByteArray &bytes, PixelLayout layout, qint64 maxPixels, Pixels &out) {
    using detail::VipsPtr;
    initMediaLibraries();
    auto failed = [] {
        vips_error_clear();
        return false;
    };
    const char *loader = vips_foreign_find_load_buffer(bytes.constData(), size_t(bytes.size()));
    if (!loader)
        return failed();
    if (!acceptedLoader(loader))
        return false;
    VipsPtr current(vips_image_new_from_buffer(bytes.constData(), size_t(bytes.size()), "", "access",
                                               VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR, nullptr));
    if (!current)
        return failed();
    // vips reads the header only so far: the size is checked before any pixel.
    if (!withinLimit(vips_image_get_width(current.get()), vips_image_get_height(current.get()), maxPixels))
        return false;
    // Alpha is dropped, not flattened: the picture's colours as stored.
    std::optional<Pixels> pixels = detail::pixelsOf(current.get(), layout, detail::Alpha::drop);
    if (!pixels)
        return false;
    out = std::move(*pixels);
    return true;
}

} // namespace

bool decodePixelsInto(const QByteArray &bytes, PixelLayout layout, Pixels &out, qint64 maxPixels) noexcept {
    try {
        if (bytes.isEmpty())
            return false;
        if (looksLikeJpeg(bytes))
            return decodeJpeg(bytes, layout, maxPixels, out);
        return decodeWithVips(bytes, layout, maxPixels, out);
    } catch (...) {
        return false;
    }
}

std::optional<Pixels> decodePixels(const QByteArray &bytes, PixelLayout layout, qint64 maxPixels) {
    try {
        Pixels pixels;
        if (decodePixelsInto(bytes, layout, pixels, maxPixels))
            return pixels;
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace mv::mediakit
