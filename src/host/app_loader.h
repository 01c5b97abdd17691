#pragma once

#include "engine/app_entry.h"

#include <QString>

class QWidget;

namespace mv {
class BinaryMessenger;
}

namespace mv::host {

// Where App's library sits: in the program's private folder (engine/private_libraries.h).
QString defaultAppLibraryPath();

// Loads App's library, resolves its entry point and calls it for `run` (an MvAppRun;
// a background pass has no container). Answers an empty text on success, else what
// went wrong. The library stays loaded.
QString loadAndStartApp(const QString &libraryPath, BinaryMessenger *messenger, QWidget *container,
                        int run = kMvRunApp);

} // namespace mv::host
