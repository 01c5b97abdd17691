#pragma once

// The embedded icons of the ingest report pages.

#include "app/ui/widgets/app_icon.h"
#include "app/ui/widgets/app_icons_more.h"

namespace mv::AppIcons {
inline constexpr AppIcon patchCheck{"patch-check"}, patchCheckFill{"patch-check-fill"}, rulers{"rulers"},
                         xCircleFill{"x-circle-fill"}, clock{"clock"}, checklist{"card-checklist"}, pause{"pause"};
} // namespace mv::AppIcons
