#pragma once

#include "host/system_bridge.h"

namespace mv::host {

// The bridges to devices and libraries as this build has them: cameras, volumes and
// files, iPhones, AirDrop, the Apple-device listing and the photo library's analysis
// (no launcher: that needs the window). Nothing is started.
SystemBridges deviceBridges();

} // namespace mv::host
