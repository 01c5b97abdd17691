#pragma once

// The one C entry point App exports; the host resolves it by name after loading
// App's library and calls it once on the main thread.
class QWidget;

namespace mv {
class BinaryMessenger;
}

extern "C" {

struct MvAppContext {
    int version;                    // kMvAppContextVersion
    mv::BinaryMessenger *messenger; // App's end of the channel layer
    QWidget *container;             // the window's content area; App mounts its root here
};

// Answers 0 when App started.
typedef int (*MvAppMainFn)(const MvAppContext *context);
}

inline constexpr int kMvAppContextVersion = 1;
inline constexpr const char *kMvAppEntrySymbol = "murnavelle_app_main";
inline constexpr const char *kMvAppLibraryName = "libmurnavelle-app.so";
