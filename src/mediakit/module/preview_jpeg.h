#pragma once

// Small JPEGs (embedded previews) read, turned and saved with libjpeg alone, for
// thumbnails that need no resize. Internal to mediakit.

#include "mediakit/imaging.h"

#include <QByteArray>
#include <QSize>

#include <optional>

namespace mv::mediakit::detail {

// What a JPEG's header says; `size` is invalid when it has none libjpeg can read.
struct JpegHeader {
    QSize size;
    // Grey, or colour libjpeg turns into RGB (YCbCr or RGB); false for CMYK and the rest.
    bool grey = false;
    bool plain = false;
};
JpegHeader readJpegHeader(const QByteArray &jpeg);

// `pixels` turned upright as an EXIF orientation (1..8) says.
Pixels turnedUpright(const Pixels &pixels, int orientation);

// `pixels` as a JPEG at `quality` that carries no metadata; chroma is halved both
// ways below quality 90, as the general save does. None when libjpeg fails.
std::optional<QByteArray> encodeJpeg(const Pixels &pixels, int quality);

} // namespace mv::mediakit::detail
