/*
 * Helpers around libvips for encoding a JPEG and for applying an EXIF orientation to pixels or to
 * a size. Failures come back as an empty result with libvips's error buffer cleared, so old
 * messages do not pile up.
 */
#include "mediakit/vips_support.h"

namespace mv::mediakit::detail {

// No optimised Huffman tables: they make libjpeg hold every coefficient of the picture
// (≈ 19 MB at 2048 × 1536) for a file only a few percent smaller.
std::optional<QByteArray> saveJpeg(VipsImage *image, int quality, bool strip) {
    void *buffer = nullptr;
    size_t length = 0;
    if (vips_jpegsave_buffer(image, &buffer, &length, "Q", quality, "strip", strip ? TRUE : FALSE, nullptr) != 0) {
        vips_error_clear();
        return std::nullopt;
    }
    QByteArray bytes(static_cast<const char *>(buffer), static_cast<qsizetype>(length));
    // libvips allocated the buffer and the caller owns it; QByteArray has made its own copy.
    g_free(buffer);
    return bytes;
}

VipsPtr turnedUpright(VipsImage *image, int orientation) {
    // The tag is set on a copy, leaving the caller's image unchanged; vips_autorot then reads the
    // turn from that tag.
    VipsImage *copy = nullptr;
    if (vips_copy(image, &copy, nullptr) != 0) {
        vips_error_clear();
        return nullptr;
    }
    VipsPtr tagged(copy);
    vips_image_set_int(tagged.get(), VIPS_META_ORIENTATION, orientation);
    VipsImage *turned = nullptr;
    if (vips_autorot(tagged.get(), &turned, nullptr) != 0) {
        vips_error_clear();
        return nullptr;
    }
    return VipsPtr(turned);
}

QSize uprightSize(VipsImage *header) {
    int w = vips_image_get_width(header);
    int h = vips_image_get_height(header);
    int orientation = 1;
    if (vips_image_get_typeof(header, VIPS_META_ORIENTATION))
        vips_image_get_int(header, VIPS_META_ORIENTATION, &orientation);
    // Orientations 5 to 8 include a quarter turn: 4000 × 3000 with orientation 6 gives 3000 ×
    // 4000.
    if (orientation >= 5 && orientation <= 8)
        std::swap(w, h);
    return {w, h};
}

} // namespace mv::mediakit::detail
