#pragma once

#include <QString>

class QWidget;

namespace mv {
class BinaryMessenger;
}

namespace mv::host {

// Where App's library sits relative to the program: ../lib beside bin/, in the build
// tree and in an install alike.
QString defaultAppLibraryPath();

// Loads App's library, resolves its entry point and calls it. Answers an empty
// text on success, else what went wrong. The library stays loaded.
QString loadAndStartApp(const QString &libraryPath, BinaryMessenger *messenger, QWidget *container);

} // namespace mv::host
