#pragma once

// A JPEG decoded straight from memory at a fraction of its size, for thumbnails.
// Internal to mediakit.

#include "mediakit/module/vips_support.h"

#include <QByteArray>
#include <QSize>

namespace mv::mediakit::detail {

// A JPEG file up to this size is read whole for the quick decode; a larger one
// streams through vips.
inline constexpr qint64 kJpegReadWhole = 64LL * 1024 * 1024;
// The most the quick decode's shrunk pixels may take; vips streams a larger one.
inline constexpr qint64 kShrunkPixelsMax = 32LL * 1024 * 1024;

// The factor (1, 2, 4 or 8) a JPEG is shrunk by while it is decoded for a thumbnail
// fitted within px × px: the largest that leaves the last resize at least halving,
// as vips's own shrink-on-load picks it.
int jpegShrinkFor(int width, int height, int px);

// The factor a JPEG of width × height is shrunk by while it is decoded for a thumbnail
// of exactly `target` (vips_thumbnail's "force" size): the same rule over the smaller
// of the two sides' shrinks.
int jpegShrinkToSize(int width, int height, QSize target);

// What shrunkJpegToSize's pixels of a width × height JPEG of `bands` bands (1 grey, else
// 3) take for `target`; 0 where it refuses the sides (the factor does not divide them).
// Known from the header alone, so a file is read whole only for a decode that fits.
qint64 shrunkJpegToSizeBytes(int width, int height, int bands, QSize target);

// `jpeg` (a whole baseline JPEG in YCbCr, RGB or grey) decoded at 1 / its shrink
// factor for px into an sRGB or grey image, its colour profile attached; none when
// the file is anything else (progressive, CMYK), damaged (a warning of libjpeg that
// changes pixels: jpegWarningKeepsPixels), or when its pixels would take more than
// `maxBytes`. The image owns its pixels.
//
// libjpeg decodes fastest when the whole file lies in memory; fed through a small
// buffer it takes its slow entropy path for most of the file.
VipsPtr shrunkJpeg(const QByteArray &jpeg, int px, qint64 maxBytes);
// The same, shrunk for a thumbnail of exactly `target` (jpegShrinkToSize); none too
// when the factor does not divide both sides. `damaged`, when given, tells whether
// none came because the file is damaged.
VipsPtr shrunkJpegToSize(const QByteArray &jpeg, QSize target, qint64 maxBytes, bool *damaged = nullptr);

} // namespace mv::mediakit::detail
