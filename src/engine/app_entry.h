#pragma once

// The one C entry point App exports; the host resolves it by name after loading
// App's library and calls it once on the main thread.
class QWidget;

namespace mv {
class BinaryMessenger;
}

extern "C" {

// What App is loaded for: the app with its window, or one headless background pass
// (any network, or only an unmetered one).
enum MvAppRun { kMvRunApp = 0, kMvRunPassAny = 1, kMvRunPassUnmetered = 2 };

struct MvAppContext {
    int version;                    // kMvAppContextVersion
    mv::BinaryMessenger *messenger; // App's end of the channel layer
    QWidget *container;             // the window's content area, where App mounts its root; null for a pass
    int run;                        // an MvAppRun
};

// Answers 0 when App started. A pass ends the event loop itself, with status 0 when it
// went through and 1 when it did not.
typedef int (*MvAppMainFn)(const MvAppContext *context);
}

inline constexpr int kMvAppContextVersion = 2;
inline constexpr const char *kMvAppEntrySymbol = "murnavelle_app_main";
inline constexpr const char *kMvAppLibraryName = "libmurnavelle-app.so";
