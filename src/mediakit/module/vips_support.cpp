/*
 * Wraps the vips operations the image code shares: saving a JPEG, turning a picture, copying out
 * its pixels and finding its upright size. Each intermediate image sits in a VipsPtr, and a new
 * one replaces the last as a picture moves through the steps. vips keeps its error text in a
 * global buffer, so the failure paths clear it before they return nothing.
 */
#include "mediakit/module/vips_support.h"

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
    // Copied first, because the buffer belongs to GLib's allocator and has to go back through
    // g_free.
    QByteArray bytes(static_cast<const char *>(buffer), static_cast<qsizetype>(length));
    g_free(buffer);
    return bytes;
}

VipsPtr turnedUpright(VipsImage *image, int orientation) {
    VipsImage *copy = nullptr;
    // The orientation tag is written to a copy, so the caller's image keeps its own metadata.
    // vips_autorot then reads that tag to choose the turn.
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
    // The turned image holds its own reference to its input, so `tagged` may be released here.
    return VipsPtr(turned);
}

namespace {

// `image` cut to its first `bands` bands of 8-bit samples; none when vips fails or
// the image has fewer bands.
VipsPtr firstBands8(VipsPtr image, int bands) {
    if (vips_image_get_bands(image.get()) < bands)
        return nullptr;
    if (vips_image_get_bands(image.get()) > bands) {
        VipsImage *first = nullptr;
        if (vips_extract_band(image.get(), &first, 0, "n", bands, nullptr) != 0)
            return nullptr;
        image.reset(first);
    }
    // The cast clips and does not rescale: a sample of 300 becomes 255.
    if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
        VipsImage *cast = nullptr;
        if (vips_cast(image.get(), &cast, VIPS_FORMAT_UCHAR, nullptr) != 0)
            return nullptr;
        image.reset(cast);
    }
    return image;
}

} // namespace

std::optional<Pixels> pixelsOf(VipsImage *image, PixelLayout layout, Alpha alpha) {
    if (!image)
        return std::nullopt;
    auto failed = [] {
        vips_error_clear();
        return std::nullopt;
    };
    VipsPtr current(image);
    // `current` releases a reference when it is reset or destroyed. This extra one pays for that,
    // so the caller's own reference survives.
    g_object_ref(image);
    // Flattening needs the alpha band, so it comes before firstBands8 cuts the extra bands off. On
    // black, a sample of 200 at alpha 128 of 255 becomes about 100.
    if (alpha == Alpha::flatten && vips_image_hasalpha(current.get())) {
        VipsImage *flat = nullptr;
        if (vips_flatten(current.get(), &flat, nullptr) != 0)
            return failed();
        current.reset(flat);
    }
    VipsImage *converted = nullptr;
    if (vips_colourspace(current.get(), &converted,
                         layout == PixelLayout::grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB,
                         nullptr) != 0)
        return failed();
    current.reset(converted);
    const int bands = layout == PixelLayout::grey ? 1 : 3;
    current = firstBands8(std::move(current), bands);
    if (!current)
        return failed();
    size_t size = 0;
    // vips works lazily, so much of the decoding and conversion may run only here, and a damaged
    // source can fail this late.
    void *memory = vips_image_write_to_memory(current.get(), &size);
    if (!memory)
        return failed();
    Pixels pixels;
    pixels.width = vips_image_get_width(current.get());
    pixels.height = vips_image_get_height(current.get());
    pixels.layout = layout;
    pixels.data = QByteArray(static_cast<const char *>(memory), qsizetype(size));
    g_free(memory);
    return pixels;
}

QSize uprightSize(VipsImage *header) {
    int w = vips_image_get_width(header);
    int h = vips_image_get_height(header);
    int orientation = 1;
    if (vips_image_get_typeof(header, VIPS_META_ORIENTATION))
        vips_image_get_int(header, VIPS_META_ORIENTATION, &orientation);
    // Orientations 5 to 8 swap the sides: 4000 × 3000 tagged 6 gives 3000 × 4000.
    if (orientation >= 5 && orientation <= 8)
        std::swap(w, h);
    return {w, h};
}

} // namespace mv::mediakit::detail
