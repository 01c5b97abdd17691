#pragma once

#include "host/system_bridge.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace mv {
class BinaryMessenger;
}

namespace mv::host {

class MainWindow;

// What the host sets up while its window wakes, in the order it runs. Each slot is
// the registration point of one component; a later component fills its slot in
// `defaultRegistrations()`.
struct HostRegistrations {
    // The one-time migration out of an older sandboxed install.
    std::function<void()> migration;
    // The platform plug-ins by kind, in registration order.
    struct Plugin {
        QString kind;
        std::function<void(BinaryMessenger *)> registerPlugin;
    };
    std::vector<Plugin> plugins;
    // "murnavelle/macos", its events and "murnavelle/library".
    std::function<void(BinaryMessenger *)> systemBridge;
    // "murnavelle/bonjour" and its events.
    std::function<void(BinaryMessenger *)> bonjourBridge;
};

// The thirteen plug-in kinds in their fixed order.
QStringList platformPluginKinds();

// The bridges behind the system channel, as this build has them, all in this process;
// the launcher mode works on `window` (none without one). Needs mv_host.
SystemBridges defaultSystemBridges(MainWindow *window = nullptr);

// The set-up for `window` with every bridge in this process (mv_host). The program
// itself uses programRegistrations() (program_registrations.h), which leaves the
// device bridges to the device module.
HostRegistrations defaultRegistrations(MainWindow *window = nullptr);

} // namespace mv::host
