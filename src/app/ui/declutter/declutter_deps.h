#pragma once

#include "app/state/declutter/declutter_control.h"
#include "app/ui/widgets/app_icons_more.h"
#include "app/ui/widgets/overlays.h"
// After the overlays: the viewer keeps a pointer to its sheet.
#include "app/ui/viewer/asset_viewer_screen.h"

#include <functional>
#include <memory>

namespace mv {

class ThumbnailCache;

// What the clean-up pages work with; each left empty is the process's.
struct DeclutterDeps {
    std::shared_ptr<DeclutterControl> control; // the container's controller
    std::function<void()> openSettings;        // the media library's
    ThumbnailCache *cache = nullptr;           // ThumbnailCache::shared()
    AssetViewerScreen::Deps viewer;            // its library: the media library's
};

// `deps` with every empty part filled in from the container and the process.
DeclutterDeps completeDeclutterDeps(ProviderContainer &container, DeclutterDeps deps);

// The category's icon.
AppIcon declutterIcon(declutter::DeclutterCategory category);

} // namespace mv
