/*
 * Reads the background-pass option from the command line and runs the app for one pass without a
 * window. runBackgroundPass builds a core application and an engine, registers the system bridge
 * on the engine's host side, then loads the app on the other side and hands control to the event
 * loop.
 */
#include "host/background_pass_host.h"

#include "engine/app_entry.h"
#include "engine/messenger.h"
#include "host/app_loader.h"
#include "host/device_module.h"
#include "host/program_registrations.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

namespace mv::host {

namespace {
constexpr char kOption[] = "--background-pass";
}

// The last valid option wins, but a malformed one ends the scan with -1. Only what follows the
// prefix is compared: "--background-pass=any" leaves "=any", while the bare option leaves an empty
// text and is refused.
int requestedRun(int argc, char **argv) {
    int run = kMvRunApp;
    const std::size_t length = std::strlen(kOption);
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strncmp(arg, kOption, length) != 0)
            continue;
        const char *rest = arg + length;
        if (std::strcmp(rest, "=any") == 0)
            run = kMvRunPassAny;
        else if (std::strcmp(rest, "=unmetered") == 0)
            run = kMvRunPassUnmetered;
        else
            return -1;
    }
    return run;
}

const char *usage() {
    return "usage: murnavelle [--background-pass=any|unmetered]\n"
           "  --background-pass  internal: one pass over the due schedule rules without a window,\n"
           "                     as the systemd user timer starts it (unmetered: only on a network\n"
           "                     that is not metered)\n";
}

int runBackgroundPass(int argc, char **argv, int run) {
    QCoreApplication app(argc, argv);
    // The same name as the app's: the same stores and database.
    QCoreApplication::setApplicationName(QStringLiteral("Murnavelle"));

    Engine engine;
    // Local folders resolve through the system bridge, as in the app; with no window to
    // show first, the device module is opened at once.
    DeviceModule devices;
    // The bridge is registered before the app is loaded, so that it is in place when the entry
    // point runs.
    if (const HostRegistrations registrations = programRegistrations(nullptr, devices); registrations.systemBridge)
        registrations.systemBridge(engine.hostMessenger());
    devices.load();

    const QString error =
        loadAndStartApp(defaultAppLibraryPath(), engine.appMessenger(), /*container=*/nullptr, run);
    if (!error.isEmpty()) {
        std::fprintf(stderr, "Murnavelle background pass: %s\n", qPrintable(error));
        return 1;
    }
    return app.exec();
}

} // namespace mv::host
