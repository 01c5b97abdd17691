#pragma once

// libjpeg's error plumbing for mediakit's own decodes. Internal to mediakit.
//
// libjpeg's default error handler prints and calls exit(); with these, an error
// jumps back to the decode, which gives up. Between its setjmp and a possible
// longjmp a decode keeps only plain C objects in its frame: the jump skips no
// destructor.

#include <QByteArray>

#include <csetjmp>
#include <cstdio> // jpeglib.h needs FILE and size_t first

extern "C" {
#include <jpeglib.h>

#include <jerror.h>
}

namespace mv::mediakit::detail {

struct JpegErrors {
    jpeg_error_mgr manager; // first: libjpeg sees a pointer to this
    std::jmp_buf jump;
};

[[noreturn]] inline void giveUpJpeg(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegErrors *>(info->err)->jump, 1);
}

inline void silentJpeg(j_common_ptr) {}

// `errors` set up for `info`: errors jump, nothing is printed, warnings go to
// `onMessage`.
inline void useJpegErrors(jpeg_decompress_struct &info, JpegErrors &errors,
                          void (*onMessage)(j_common_ptr, int)) {
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = giveUpJpeg;
    errors.manager.emit_message = onMessage;
    errors.manager.output_message = silentJpeg;
}

// Whether the warning libjpeg is emitting for `info` leaves every pixel as encoded: a
// newer JFIF revision, an unknown Adobe transform, a damaged colour profile, parameters
// of a sequential scan a progressive decoder would refuse, stray bytes before a header
// marker, and the end of the file where its end marker should be (scan data that runs
// short shows as a marker hit). Any other (a bad Huffman code, a lost restart marker,
// scan data that ran short, stray bytes before a restart or the end marker: the
// entropy decoder lost its place) means the picture is not as it was encoded.
inline bool jpegWarningKeepsPixels(j_common_ptr info) {
    switch (info->err->msg_code) {
    case JWRN_ADOBE_XFORM:
    case JWRN_JFIF_MAJOR:
    case JWRN_BOGUS_ICC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_JPEG_EOF:
        return true;
    case JWRN_EXTRANEOUS_DATA: {
        const int marker = info->err->msg_parm.i[1];
        return !(marker == 0xD9 || (marker >= 0xD0 && marker <= 0xD7));
    }
    default:
        return false;
    }
}

// Whether `bytes` begin as a JPEG does.
inline bool looksLikeJpeg(const QByteArray &bytes) {
    return bytes.size() >= 3 && uchar(bytes[0]) == 0xFF && uchar(bytes[1]) == 0xD8 && uchar(bytes[2]) == 0xFF;
}

} // namespace mv::mediakit::detail
