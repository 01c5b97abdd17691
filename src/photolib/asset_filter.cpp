/*
 * Decides which assets an album lists and in what order.
 */
#include "photolib/asset_filter.h"

namespace mv::photolib {

bool assetPasses(const Asset &asset, MediaTypes types, const AssetFilter &filter) {
    if (!mediaTypesInclude(types, asset.type))
        return false;
    if (asset.width < filter.minSize || asset.width > filter.maxSize || asset.height < filter.minSize ||
        asset.height > filter.maxSize)
        return false;
    // Whole seconds, cut down: a video of 60.9 s passes a maximum of 60. Both bounds are
    // inclusive.
    const std::int64_t seconds = asset.durationSeconds();
    return seconds >= filter.minDurationS && seconds <= filter.maxDurationS;
}

bool newerFirst(const Asset &a, const Asset &b) {
    if (a.createdUs != b.createdUs)
        return a.createdUs > b.createdUs;
    // Distinct ids give equal times a fixed order, so repeated sorts agree.
    return a.id < b.id;
}

} // namespace mv::photolib
