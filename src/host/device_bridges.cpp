/*
 * Creates one bridge for each kind of device or library and returns them together in a single
 * value, each held by a shared pointer except the library's, which is a call handler.
 */
#include "host/device_bridges.h"

#include "clock/clock.h"
#include "host/airdrop/airdrop_bridge.h"
#include "host/camera/camera_bridge.h"
#include "host/iphone/imd/imd_mobile_device_api.h"
#include "host/iphone/media_requests.h"
#include "host/iphone/mobile_device_bridge.h"
#include "host/library/library_bridge.h"
#include "host/usbmux/usbmux_lister.h"
#include "host/volumes/volume_bridge.h"

namespace mv::host {

SystemBridges deviceBridges() {
    SystemBridges b;
    b.iphone = std::make_shared<iphone::MobileDeviceBridge>(std::make_shared<iphone::ImdMobileDeviceApi>(),
                                                            std::make_shared<iphone::MediaRequests>(Clock::system()),
                                                            Clock::system());
    b.camera = std::make_shared<camera::CameraBridge>();
    b.volume = std::make_shared<volumes::VolumeBridge>();
    b.airdrop = std::make_shared<AirDropBridge>();
    b.appleDevices = std::make_shared<UsbmuxLister>();
    // This slot holds a handler for method calls, not a bridge object, so the bridge goes through
    // handlerOf and no separate pointer to it is kept here.
    b.library = LibraryBridge::handlerOf(std::make_shared<LibraryBridge>());
    return b;
}

} // namespace mv::host
