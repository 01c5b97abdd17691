#include "mediakit/imaging.h"

#include "mediakit/module/jpeg_errors.h"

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
using detail::useJpegErrors;

// What the decode met, reached from libjpeg's callback through client_data.
struct HealthState {
    bool damaged = false;
};

// A warning that leaves the pixels as encoded is let through (jpegWarningKeepsPixels);
// any other marks the file damaged and ends the decode.
void onHealthMessage(j_common_ptr info, int level) {
    if (level >= 0 || detail::jpegWarningKeepsPixels(info))
        return; // trace output, or a harmless quirk
    static_cast<HealthState *>(info->client_data)->damaged = true;
    giveUpJpeg(info);
}

// Only plain C objects live in this frame between setjmp and a possible longjmp.
JpegHealth decodeForHealth(std::FILE *file) {
    jpeg_decompress_struct info;
    std::memset(&info, 0, sizeof info);
    JpegErrors errors;
    HealthState state;
    useJpegErrors(info, errors, onHealthMessage);
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return state.damaged ? JpegHealth::damaged : JpegHealth::unreadable;
    }
    jpeg_create_decompress(&info);
    info.client_data = &state;
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    // Every coefficient is still entropy-decoded at an eighth of the size, which is
    // where corrupt data shows; the pixels themselves are not wanted.
    info.scale_num = 1;
    info.scale_denom = 8;
    info.dct_method = JDCT_IFAST;
    info.do_fancy_upsampling = FALSE;
    info.out_color_space = JCS_GRAYSCALE;
    if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK)
        info.out_color_space = JCS_CMYK;
    jpeg_start_decompress(&info);
    const JDIMENSION stride = info.output_width * JDIMENSION(info.output_components);
    JSAMPARRAY row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE, stride, 1);
    while (info.output_scanline < info.output_height) {
        if (jpeg_read_scanlines(&info, row, 1) != 1)
            break; // a suspending source only; stdio never suspends
    }
    const bool allRows = info.output_scanline == info.output_height;
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return allRows ? JpegHealth::clean : JpegHealth::damaged;
}

} // namespace

JpegHealth jpegFileHealth(const QByteArray &path) noexcept {
    std::FILE *file = std::fopen(path.constData(), "rb");
    if (!file)
        return JpegHealth::unreadable;
    unsigned char magic[3] = {};
    JpegHealth health = JpegHealth::notJpeg;
    if (std::fread(magic, 1, 3, file) == 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF) {
        std::rewind(file);
        health = decodeForHealth(file);
    }
    std::fclose(file);
    return health;
}

} // namespace mv::mediakit
