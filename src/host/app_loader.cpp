/*
 * Loads the app's library, looks up its entry symbol and calls it with a context, turning a
 * failure at each step into a text for the caller.
 */
#include "host/app_loader.h"

#include "engine/app_entry.h"

#include "engine/private_libraries.h"

#include <QLibrary>

namespace mv::host {

QString defaultAppLibraryPath() {
    return privateLibraryFile(QLatin1String(kMvAppLibraryName));
}

QString loadAndStartApp(const QString &libraryPath, BinaryMessenger *messenger, QWidget *container, int run) {
    auto *library = new QLibrary(libraryPath); // kept for the life of the process
    if (!library->load())
        return QStringLiteral("cannot load %1: %2").arg(libraryPath, library->errorString());
    auto entry = reinterpret_cast<MvAppMainFn>(library->resolve(kMvAppEntrySymbol));
    if (!entry)
        return QStringLiteral("%1 has no entry point %2").arg(libraryPath, QLatin1String(kMvAppEntrySymbol));
    // The context lives on this stack frame, so the pointer passed is valid only until the entry
    // point returns.
    const MvAppContext context{kMvAppContextVersion, messenger, container, run};
    if (const int rc = entry(&context); rc != 0)
        return QStringLiteral("App's entry point failed (%1)").arg(rc);
    return QString();
}

} // namespace mv::host
