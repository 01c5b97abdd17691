#pragma once

// More of the embedded icons (app_icon.h): those of the clean-up pages; "images"
// is shared with the device pages.

#include "app/ui/widgets/app_icon.h"
#include "app/ui/widgets/device_icons.h"

namespace mv::AppIcons {
inline constexpr AppIcon files{"files"}, film{"film"}, dropletHalf{"droplet-half"}, stars{"stars"},
                         search{"search"}, arrowClockwise{"arrow-clockwise"}, check2Circle{"check2-circle"},
                         trash{"trash3"}, circle{"circle"};
} // namespace mv::AppIcons
