/*
 * Scales the screen's area, then cuts each side to its limit.
 */
#include "host/window_size.h"

#include <algorithm>

namespace mv::host {

QSizeF initialContentSize(std::optional<QSizeF> visibleFrame) {
    double w = 1368;
    double h = 855;
    if (visibleFrame) {
        w = visibleFrame->width() * 95 / 100; // exact for whole-point sizes
        h = visibleFrame->height() * 95 / 100;
    }
    // 1920 × 1080 scales to 1824 × 1026 and becomes 1440 × 920.
    return {std::min(w, kMaxContentWidth), std::min(h, kMaxContentHeight)};
}

} // namespace mv::host
