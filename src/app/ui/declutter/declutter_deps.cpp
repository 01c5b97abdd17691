/*
 * Fills the gaps in a partly given set of dependencies and maps a clean-up category to its icon.
 * What the caller has set is kept, so a page can hand its completed set to the next page and both
 * work on the same control.
 */
#include "app/ui/declutter/declutter_deps.h"

#include "app/services/media/media_library.h"
#include "app/ui/widgets/asset_thumb.h"

namespace mv {

DeclutterDeps completeDeclutterDeps(ProviderContainer &container, DeclutterDeps deps)
{
    if (!deps.control)
        deps.control = std::make_shared<ContainerDeclutterControl>(container);
    if (!deps.openSettings)
        deps.openSettings = [] { MediaLibrary::instance().openSettings(); };
    if (!deps.cache)
        deps.cache = &ThumbnailCache::shared();
    if (!deps.viewer.library)
        deps.viewer.library = MediaLibrary::instance().libraryPtr();
    return deps;
}

AppIcon declutterIcon(declutter::DeclutterCategory category)
{
    using declutter::DeclutterCategory;
    switch (category) {
    case DeclutterCategory::duplicates:
        return AppIcons::files;
    case DeclutterCategory::similar:
        return AppIcons::images;
    case DeclutterCategory::screenshots:
        return AppIcons::phone;
    case DeclutterCategory::largeVideos:
        return AppIcons::film;
    case DeclutterCategory::blurry:
        return AppIcons::dropletHalf;
    }
    // Reached for a value outside the named categories, since the switch has no default.
    return AppIcons::images;
}

} // namespace mv
