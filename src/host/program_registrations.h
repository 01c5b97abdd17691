#pragma once

#include "host/registrations.h"

namespace mv::host {

class DeviceModule;

// What every set-up shares: the migration and the platform plug-ins; no bridges.
HostRegistrations baseRegistrations();

// The program's set-up for `window`: the same steps as defaultRegistrations(), with
// stand-ins for the device bridges of the device module `devices` until it is in.
// `devices` outlives the registrations' use.
HostRegistrations programRegistrations(MainWindow *window, DeviceModule &devices);

} // namespace mv::host
