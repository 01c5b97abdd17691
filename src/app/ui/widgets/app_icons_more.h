#pragma once

// More of the embedded icons (app_icon.h): those of the clean-up pages.

#include "app/ui/widgets/app_icon.h"

namespace mv::AppIcons {
inline constexpr AppIcon files{"files"}, images{"images"}, film{"film"}, dropletHalf{"droplet-half"}, stars{"stars"},
                         search{"search"}, arrowClockwise{"arrow-clockwise"}, check2Circle{"check2-circle"},
                         trash{"trash3"}, circle{"circle"};
} // namespace mv::AppIcons
