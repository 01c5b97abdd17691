#pragma once

// The embedded icons of the device screens (kept apart from app_icon.h so that
// adding one rebuilds only the screens that use them).

#include "app/ui/widgets/app_icon.h"

namespace mv::AppIcons {
inline constexpr AppIcon hddNetwork{"hdd-network"}, pcDisplay{"pc-display"}, wifi{"wifi"}, lockFill{"lock-fill"},
                         eject{"eject"}, arrowRepeat{"arrow-repeat"}, key{"key"}, wifiOff{"wifi-off"},
                         images{"images"}, eyeSlash{"eye-slash"}, folderX{"folder-x"},
                         errorCircle{"exclamation-circle"}, chevronLeft{"chevron-left"},
                         chevronRight{"chevron-right"}, sortDown{"sort-down"}, download{"download"},
                         checkCircle{"check-circle"}, share{"share"},
                         boxArrowInDown{"box-arrow-in-down"};
} // namespace mv::AppIcons
