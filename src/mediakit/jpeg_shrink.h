#pragma once

// A JPEG decoded straight from memory at a fraction of its size, for thumbnails.
// Internal to mediakit.

#include "mediakit/vips_support.h"

#include <QByteArray>

namespace mv::mediakit::detail {

// The factor (1, 2, 4 or 8) a JPEG is shrunk by while it is decoded for a thumbnail
// fitted within px × px: the largest that leaves the last resize at least halving,
// as vips's own shrink-on-load picks it.
int jpegShrinkFor(int width, int height, int px);

// `jpeg` (a whole baseline JPEG in YCbCr, RGB or grey) decoded at 1 / its shrink
// factor for px into an sRGB or grey image, its colour profile attached; none when
// the file is anything else (progressive, CMYK), damaged in any way libjpeg notices,
// or when its pixels would take more than `maxBytes`. The image owns its pixels.
//
// libjpeg decodes fastest when the whole file lies in memory; fed through a small
// buffer it takes its slow entropy path for most of the file.
VipsPtr shrunkJpeg(const QByteArray &jpeg, int px, qint64 maxBytes);

} // namespace mv::mediakit::detail
