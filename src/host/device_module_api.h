#pragma once

// What the program and its device module agree on: the module's one C entry point and
// what it is handed. The module holds the bridges that need the device and media
// libraries (cameras, volumes, iPhones, AirDrop, the Apple-device listing, the photo
// library's analysis); the program opens it after its first frame.
#include "host/system_bridge.h"

namespace mv {
class BinaryMessenger;
}

extern "C" {

struct MvDeviceModuleContext {
    int version; // kMvDeviceModuleVersion
    // The host's messenger, for a channel the module answers itself; may be null.
    mv::BinaryMessenger *messenger;
    // Filled by the module: camera, volume, iphone, airdrop, appleDevices and library.
    // Nothing is started yet; the program starts the watchers.
    mv::host::SystemBridges *bridges;
};

// Answers 0 when the bridges are made; anything else leaves `bridges` unusable.
typedef int (*MvDeviceModuleFn)(MvDeviceModuleContext *context);
}

inline constexpr int kMvDeviceModuleVersion = 1;
inline constexpr const char *kMvDeviceModuleEntrySymbol = "murnavelle_devices_main";
inline constexpr const char *kMvDeviceModuleName = "libmurnavelle-devices.so";
