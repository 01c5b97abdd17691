#include "mediakit/module/jpeg_shrink.h"

#include "mediakit/module/jpeg_errors.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio> // jpeglib.h needs FILE and size_t first
#include <cstdlib>
#include <cstring>

extern "C" {
#include <jpeglib.h>

#include <jerror.h>
}

namespace mv::mediakit::detail {

namespace {

// A quirk that leaves the pixels as encoded is let through (jpegWarningKeepsPixels);
// any other warning ends the decode and marks the file damaged: the general decoder
// decides what such a file shows, so both ways give the same answer for it.
void onShrinkMessage(j_common_ptr info, int level) {
    if (level >= 0 || jpegWarningKeepsPixels(info))
        return;
    *static_cast<bool *>(info->client_data) = true;
    giveUpJpeg(info);
}

int factorForShrink(double shrink) {
    if (shrink >= 16)
        return 8;
    if (shrink >= 8)
        return 4;
    if (shrink >= 4)
        return 2;
    return 1;
}

// What the shrink factor is worked out for: a px × px box, or an exact size.
struct ShrinkFor {
    int px = 0;
    QSize target;

    int factor(int width, int height) const {
        return target.isEmpty() ? jpegShrinkFor(width, height, px) : jpegShrinkToSize(width, height, target);
    }
};

// Only plain C objects live in this frame between setjmp and a possible longjmp: the
// jump skips no destructor. `pixels` and `icc` are malloc'd and handed to the caller.
bool decodeShrunk(const QByteArray &jpeg, const ShrinkFor &shrink, qint64 maxBytes, unsigned char *&pixels, int &width, int &height,
                  int &bands, JOCTET *&icc, unsigned int &iccLength, bool &damaged) {
    jpeg_decompress_struct info;
    std::memset(&info, 0, sizeof info);
    JpegErrors errors;
    useJpegErrors(info, errors, onShrinkMessage);
    pixels = nullptr;
    icc = nullptr;
    iccLength = 0;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        std::free(pixels);
        std::free(icc);
        pixels = nullptr;
        icc = nullptr;
        return false;
    }
    jpeg_create_decompress(&info);
    info.client_data = &damaged;
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char *>(jpeg.constData()),
                 static_cast<unsigned long>(jpeg.size()));
    jpeg_save_markers(&info, JPEG_APP0 + 2, 0xFFFF); // the colour profile's pieces
    jpeg_read_header(&info, TRUE);
    const bool plain = !info.progressive_mode && info.data_precision == 8 &&
                       (info.jpeg_color_space == JCS_YCbCr || info.jpeg_color_space == JCS_RGB ||
                        info.jpeg_color_space == JCS_GRAYSCALE);
    if (!plain || info.image_width == 0 || info.image_height == 0) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    const bool grey = info.jpeg_color_space == JCS_GRAYSCALE;
    info.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    info.scale_num = 1;
    const int factor = shrink.factor(int(info.image_width), int(info.image_height));
    // For an exact size, only sides the factor divides: vips resizes what it shrank on
    // load by the sides' exact fractions, which a rounded-up decode cannot match.
    if (!shrink.target.isEmpty() && (info.image_width % unsigned(factor) != 0 || info.image_height % unsigned(factor) != 0)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    info.scale_denom = static_cast<unsigned int>(factor);
    jpeg_calc_output_dimensions(&info);
    bands = grey ? 1 : 3;
    const qint64 stride = qint64(info.output_width) * bands;
    if (stride * qint64(info.output_height) > maxBytes) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    if (!jpeg_read_icc_profile(&info, &icc, &iccLength)) {
        icc = nullptr;
        iccLength = 0;
    }
    jpeg_start_decompress(&info);
    width = int(info.output_width);
    height = int(info.output_height);
    pixels = static_cast<unsigned char *>(std::malloc(size_t(stride) * size_t(height)));
    if (!pixels)
        giveUpJpeg(reinterpret_cast<j_common_ptr>(&info));
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[4];
        const int want = std::clamp(info.rec_outbuf_height, 1, 4);
        for (int i = 0; i < want; ++i)
            rows[i] = pixels + size_t(stride) * std::min<size_t>(size_t(info.output_scanline) + size_t(i),
                                                                 size_t(height) - 1);
        if (jpeg_read_scanlines(&info, rows, JDIMENSION(want)) == 0)
            giveUpJpeg(reinterpret_cast<j_common_ptr>(&info)); // never for a source in memory
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

void freePixels(VipsImage *, void *pixels) { std::free(pixels); }

VipsPtr shrunk(const QByteArray &jpeg, const ShrinkFor &shrink, qint64 maxBytes, bool *damagedOut) {
    bool damaged = false;
    if (damagedOut)
        *damagedOut = false;
    if (!looksLikeJpeg(jpeg))
        return nullptr;
    unsigned char *pixels = nullptr;
    JOCTET *icc = nullptr;
    unsigned int iccLength = 0;
    int width = 0, height = 0, bands = 0;
    if (!decodeShrunk(jpeg, shrink, maxBytes, pixels, width, height, bands, icc, iccLength, damaged)) {
        if (damagedOut)
            *damagedOut = damaged;
        return nullptr;
    }
    const size_t size = size_t(width) * size_t(height) * size_t(bands);
    VipsImage *image = vips_image_new_from_memory(pixels, size, width, height, bands, VIPS_FORMAT_UCHAR);
    if (!image) {
        vips_error_clear();
        std::free(pixels);
        std::free(icc);
        return nullptr;
    }
    // The pixels go with the image.
    g_signal_connect(image, "postclose", G_CALLBACK(freePixels), pixels);
    VipsPtr decoded(image);
    decoded->Type = bands == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
    if (icc) {
        vips_image_set_blob_copy(decoded.get(), VIPS_META_ICC_NAME, icc, iccLength);
        std::free(icc);
    }
    return decoded;
}

} // namespace

int jpegShrinkFor(int width, int height, int px) {
    if (px <= 0)
        return 1;
    return factorForShrink(double(std::max(width, height)) / px);
}

int jpegShrinkToSize(int width, int height, QSize target) {
    if (target.width() <= 0 || target.height() <= 0)
        return 1;
    return factorForShrink(std::min(double(width) / target.width(), double(height) / target.height()));
}

qint64 shrunkJpegToSizeBytes(int width, int height, int bands, QSize target) {
    if (width <= 0 || height <= 0 || target.isEmpty())
        return 0;
    const int factor = jpegShrinkToSize(width, height, target);
    if (width % factor != 0 || height % factor != 0)
        return 0;
    return qint64(width / factor) * qint64(height / factor) * (bands == 1 ? 1 : 3);
}

VipsPtr shrunkJpeg(const QByteArray &jpeg, int px, qint64 maxBytes) {
    return shrunk(jpeg, ShrinkFor{px, {}}, maxBytes, nullptr);
}

VipsPtr shrunkJpegToSize(const QByteArray &jpeg, QSize target, qint64 maxBytes, bool *damaged) {
    if (damaged)
        *damaged = false;
    if (target.isEmpty())
        return nullptr;
    return shrunk(jpeg, ShrinkFor{0, target}, maxBytes, damaged);
}

} // namespace mv::mediakit::detail
