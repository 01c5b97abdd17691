/*
 * Reads the size and colour kind of a JPEG, turns packed pixels upright and encodes pixels as a
 * JPEG in memory. headerOf and encode drive libjpeg: each sets a jump point before the first call
 * that can fail and reports a jump back as false. readJpegHeader and encodeJpeg wrap them, check
 * the sizes and give the caller plain values. turnedUpright only copies pixels and needs no
 * libjpeg. Nothing is kept between calls.
 */
#include "mediakit/module/preview_jpeg.h"

#include "mediakit/module/jpeg_errors.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio> // jpeglib.h needs FILE and size_t first
#include <cstdlib>
#include <cstring>

extern "C" {
#include <jpeglib.h>
}

namespace mv::mediakit::detail {

namespace {

void ignoreMessage(j_common_ptr, int) {}

// Only plain C objects live in this frame between setjmp and a possible longjmp.
bool headerOf(const QByteArray &jpeg, int &width, int &height, J_COLOR_SPACE &space) {
    jpeg_decompress_struct info;
    // Zeroed so that a destroy after a very early error finds no memory manager and does nothing.
    std::memset(&info, 0, sizeof info);
    JpegErrors errors;
    useJpegErrors(info, errors, ignoreMessage);
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    // libjpeg reads the array's own bytes without copying them, so `jpeg` must stay unchanged
    // until the destroy below. Empty input is an error here and ends in the setjmp branch.
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char *>(jpeg.constData()),
                 static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE);
    width = int(info.image_width);
    height = int(info.image_height);
    space = info.jpeg_color_space;
    // Any other sample depth counts as a failure, which leaves the size in readJpegHeader's result
    // invalid.
    const bool eightBit = info.data_precision == 8;
    jpeg_destroy_decompress(&info);
    return eightBit;
}

// The same rule about the frame as above; `*out` and `*length` are malloc'd by
// libjpeg's memory destination and handed to the caller.
bool encode(const unsigned char *pixels, int width, int height, int bands, int quality, unsigned char **out,
            unsigned long *length) {
    jpeg_compress_struct info;
    std::memset(&info, 0, sizeof info);
    JpegErrors errors;
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = giveUpJpeg;
    errors.manager.output_message = silentJpeg;
    *out = nullptr;
    *length = 0;
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&info);
        std::free(*out);
        *out = nullptr;
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, out, length);
    info.image_width = JDIMENSION(width);
    info.image_height = JDIMENSION(height);
    info.input_components = bands;
    info.in_color_space = bands == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults depend on in_color_space and overwrite the quality tables and sampling factors,
    // so this call comes after the first and before the other two.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, std::clamp(quality, 1, 100), TRUE);
    // Luma factors of 1 × 1 equal those of chroma, which keeps chroma at full resolution; at
    // quality 89 the default 2 × 2 stays. A quality of 120 is clamped to 100 for the tables and
    // takes this branch too.
    if (bands == 3 && quality >= 90) {
        info.comp_info[0].h_samp_factor = 1;
        info.comp_info[0].v_samp_factor = 1;
    }
    jpeg_start_compress(&info, TRUE);
    const size_t stride = size_t(width) * size_t(bands);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels + stride * info.next_scanline);
        jpeg_write_scanlines(&info, &row, 1);
    }
    // Writes the last bytes and sets `*out` and `*length`, so it must precede the destroy, which
    // leaves the output buffer to the caller.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

} // namespace

JpegHeader readJpegHeader(const QByteArray &jpeg) {
    JpegHeader header;
    if (!looksLikeJpeg(jpeg))
        return header;
    int width = 0, height = 0;
    J_COLOR_SPACE space = JCS_UNKNOWN;
    if (!headerOf(jpeg, width, height, space) || width <= 0 || height <= 0)
        return header;
    header.size = QSize(width, height);
    header.grey = space == JCS_GRAYSCALE;
    // A CMYK file thus keeps a valid size while `plain` stays false.
    header.plain = header.grey || space == JCS_YCbCr || space == JCS_RGB;
    return header;
}

Pixels turnedUpright(const Pixels &in, int orientation) {
    if (orientation < 2 || orientation > 8)
        return in;
    const int w = in.width, h = in.height, bands = in.bands();
    const bool across = orientation >= 5; // the sides swap
    Pixels out;
    out.layout = in.layout;
    out.width = across ? h : w;
    out.height = across ? w : h;
    out.data.resize(in.data.size());
    const auto *src = reinterpret_cast<const uchar *>(in.data.constData());
    auto *dst = reinterpret_cast<uchar *>(out.data.data());
    // Goes through the output and looks up where each pixel comes from, so each is written once. A
    // 4 × 3 picture with orientation 6 becomes 3 × 4, and its top left pixel (0, 0) is read from
    // sx = 0, sy = 2, the old bottom left.
    for (int dy = 0; dy < out.height; ++dy) {
        for (int dx = 0; dx < out.width; ++dx) {
            int sx = dx, sy = dy;
            switch (orientation) {
            case 2: sx = w - 1 - dx; break;                       // mirrored left to right
            case 3: sx = w - 1 - dx; sy = h - 1 - dy; break;      // half a turn
            case 4: sy = h - 1 - dy; break;                       // mirrored top to bottom
            case 5: sx = dy; sy = dx; break;                      // mirrored along the diagonal
            case 6: sx = dy; sy = h - 1 - dx; break;              // a quarter turn clockwise
            case 7: sx = w - 1 - dy; sy = h - 1 - dx; break;      // the other diagonal
            default: sx = w - 1 - dy; sy = dx; break;             // 8: a quarter turn back
            }
            std::memcpy(dst + (size_t(dy) * size_t(out.width) + size_t(dx)) * size_t(bands),
                        src + (size_t(sy) * size_t(w) + size_t(sx)) * size_t(bands), size_t(bands));
        }
    }
    return out;
}

std::optional<QByteArray> encodeJpeg(const Pixels &pixels, int quality) {
    const int bands = pixels.bands();
    // encode steps through the rows by width × bands bytes with no check of its own, so the data
    // must fit exactly: 100 × 50 in 3 bands needs 15000 bytes.
    if (pixels.width <= 0 || pixels.height <= 0 ||
        pixels.data.size() != qsizetype(pixels.width) * pixels.height * bands)
        return std::nullopt;
    unsigned char *out = nullptr;
    unsigned long length = 0;
    if (!encode(reinterpret_cast<const unsigned char *>(pixels.data.constData()), pixels.width, pixels.height, bands,
                quality, &out, &length))
        return std::nullopt;
    // The array takes its own copy, so libjpeg's buffer can be freed right after.
    QByteArray bytes(reinterpret_cast<const char *>(out), qsizetype(length));
    std::free(out);
    return bytes;
}

} // namespace mv::mediakit::detail
