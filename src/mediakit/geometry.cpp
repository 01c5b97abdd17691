/*
 * Plain arithmetic on picture sizes and a match of file extensions: nothing here opens a file or
 * decodes a picture.
 */
#include "mediakit/file_thumbnail.h"
#include "mediakit/image_thumbnailer.h"
#include "mediakit/imaging.h"

#include <algorithm>
#include <cmath>

namespace mv::mediakit {

QSize fitInBox(QSize size, QSize box) {
    if (size.width() <= 0 || size.height() <= 0)
        return size;
    if (box.width() <= 0 || box.height() <= 0)
        return size;
    // The tighter side sets one scale for both, capped at 1.0: 4000 × 3000 in 256 × 256 takes
    // min(1, 0.064, 0.085) and gives 256 × 192.
    const double scale = std::min({1.0, double(box.width()) / size.width(), double(box.height()) / size.height()});
    if (scale >= 1.0)
        return size;
    return {std::max(1, int(std::lround(size.width() * scale))), std::max(1, int(std::lround(size.height() * scale)))};
}

QSize fitWithin(QSize size, int maxPixels) {
    const int w = size.width(), h = size.height();
    if (maxPixels < 1 || (w <= maxPixels && h <= maxPixels) || w <= 0 || h <= 0)
        return size;
    if (h > w)
        return {std::max(1, int(std::lround(double(w) * maxPixels / h))), maxPixels};
    // Only the shorter side is computed, so the longer one is exactly maxPixels: 6000 × 4000 at
    // 1000 gives 1000 × 667.
    return {maxPixels, std::max(1, int(std::lround(double(h) * maxPixels / w)))};
}

bool isVideoExtension(QStringView e) {
    static const char16_t *const videos[] = {u"mov", u"mp4", u"m4v", u"avi", u"mts", u"m2ts",
                                             u"mxf", u"3gp", u"lrv", u"lrf", u"insv"};
    for (const char16_t *video : videos) {
        if (e == QStringView(video))
            return true;
    }
    return false;
}

// At px 255 the bar is 127, so a 127 × 90 preview passes.
bool ImageThumbnailer::halfTheSize(QSize preview, int px) { return std::max(preview.width(), preview.height()) >= px / 2; }

} // namespace mv::mediakit
