#pragma once

#include "app/ui/albums/photos_tab.h"
#include "app/ui/declutter/declutter_deps.h"

namespace mv {

// The Library tab's way to the clean-up page on `container`'s controller, with the
// size its last saved scan found, following each new summary.
DeclutterHooks declutterHooks(ProviderContainer &container, DeclutterDeps deps = {});

} // namespace mv
