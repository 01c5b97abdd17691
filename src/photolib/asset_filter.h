#pragma once

#include "photolib/asset.h"

namespace mv::photolib {

// Whether `asset` is an item of an album listed with `types` and `filter`.
bool assetPasses(const Asset &asset, MediaTypes types, const AssetFilter &filter);
// The album order: newest first, ties by id.
bool newerFirst(const Asset &a, const Asset &b);

} // namespace mv::photolib
