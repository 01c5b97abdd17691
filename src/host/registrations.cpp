/*
 * Completes baseRegistrations() with the two bridge slots, so the migration and the plug-in list
 * come from the same place as in programRegistrations().
 */
#include "host/registrations.h"

#include "host/device_bridges.h"
#include "host/dnssd/bonjour_bridge.h"
#include "host/launcher_mode.h"
#include "host/main_window.h"
#include "host/program_registrations.h"
#include "host/system_bridge.h"

#include <QPointer>

namespace mv::host {

SystemBridges defaultSystemBridges(MainWindow *window) {
    SystemBridges b = deviceBridges();
    if (window)
        b.launcher = std::make_shared<LauncherMode>(window);
    return b;
}

HostRegistrations defaultRegistrations(MainWindow *window) {
    HostRegistrations r = baseRegistrations();
    // The QPointer reads null once the window is destroyed, so a slot run after that builds the
    // bridges without a launcher.
    r.systemBridge = [window = QPointer<MainWindow>(window)](BinaryMessenger *messenger) {
        MacSystemBridge::registerBridge(messenger, defaultSystemBridges(window));
    };
    r.bonjourBridge = [](BinaryMessenger *messenger) { BonjourBridge::registerBridge(messenger); };
    return r;
}

} // namespace mv::host
