#pragma once

// How renderFile and renderPixels decode a photo. Internal to mediakit; its tests
// choose the way to hold the two to the same pixels.

#include "mediakit/imaging.h"

namespace mv::mediakit::detail {

// A plain JPEG (baseline, YCbCr, RGB or grey, at most kJpegReadWhole bytes) is read
// whole and decoded by libjpeg at the factor vips's shrink-on-load picks, then
// resized and turned as vips_thumbnail does: the same pixels, without vips feeding
// libjpeg through a small buffer. Anything else, or a JPEG libjpeg warns about, goes
// through vips_thumbnail.
enum class PhotoDecode {
    quickWhereItApplies,
    quickOnly, // none where the quick way does not apply
    vipsOnly,
};

// renderFile and renderPixels of a photo (not HEIC) decoded `how`.
std::optional<QByteArray> renderPhoto(const QByteArray &path, QSize box, int quality, PhotoDecode how);
std::optional<Pixels> renderPhotoPixels(const QByteArray &path, QSize box, PixelLayout layout, qint64 maxPixels,
                                        PhotoDecode how);

} // namespace mv::mediakit::detail
