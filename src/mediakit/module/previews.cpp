/*
 * Extracts one embedded preview of an image through exiv2: previewBytes lists the previews, lets
 * the callback choose and copies out the bytes, and largestPreview can serve as that callback.
 */
#include "mediakit/module/previews.h"

namespace mv::mediakit::detail {

QByteArray previewBytes(Exiv2::Image &image, const PreviewPick &pick) {
    Exiv2::PreviewManager manager(image);
    const Exiv2::PreviewPropertiesList props = manager.getPreviewProperties();
    // `chosen` normally points into `props`, which therefore has to outlive it.
    const Exiv2::PreviewProperties *chosen = pick(props);
    if (!chosen)
        return {};
    const Exiv2::PreviewImage preview = manager.getPreviewImage(*chosen);
    return QByteArray(reinterpret_cast<const char *>(preview.pData()), static_cast<qsizetype>(preview.size()));
}

const Exiv2::PreviewProperties *largestPreview(const Exiv2::PreviewPropertiesList &previews) {
    const Exiv2::PreviewProperties *best = nullptr;
    for (const auto &p : previews) {
        // Multiplied in 64 bits, since 70000 × 70000 exceeds 32.
        if (!best || quint64(p.width_) * p.height_ > quint64(best->width_) * best->height_)
            best = &p;
    }
    return best;
}

} // namespace mv::mediakit::detail
