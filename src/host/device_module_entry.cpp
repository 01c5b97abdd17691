// The device module's entry point: makes the bridges that need the device and media
// libraries, for the program that opened it.
#include "host/device_bridges.h"
#include "host/device_module_api.h"

#include <QtDebug>

extern "C" __attribute__((visibility("default"))) int murnavelle_devices_main(MvDeviceModuleContext *context) {
    if (!context || context->version != kMvDeviceModuleVersion || !context->bridges)
        return 1;
    try {
        mv::host::SystemBridges made = mv::host::deviceBridges();
        made.launcher = nullptr;
        *context->bridges = std::move(made);
        return 0;
    } catch (const std::exception &e) {
        qCritical("Murnavelle devices: the bridges could not be made: %s", e.what());
    } catch (...) {
        qCritical("Murnavelle devices: the bridges could not be made");
    }
    return 2;
}
