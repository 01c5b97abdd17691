#pragma once

namespace mv::host {

// What the command line asks for: the app (kMvRunApp), one headless background pass
// (kMvRunPassAny, kMvRunPassUnmetered), or -1 for a --background-pass that names
// neither "any" nor "unmetered".
int requestedRun(int argc, char **argv);

// The usage text for a bad request.
const char *usage();

// One headless background pass: no display, no window, no instance of the app. Makes
// the engine and the system bridge, loads App for the pass and runs its event loop;
// answers the exit status (0 went through, 1 did not).
int runBackgroundPass(int argc, char **argv, int run);

} // namespace mv::host
