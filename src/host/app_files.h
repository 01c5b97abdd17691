#pragma once

#include <QString>

namespace mv::host {

// Where App keeps its files, worked out as App works them out: the host reads and
// writes them before App runs (the migration) and beside it (the window frame).

// App's preference file: "Murnavelle/murnavelle.conf" in the configuration folder.
QString appPreferenceFile();
// App's database: "murnavelle.db" in the application data folder.
QString appDatabaseFile();

// Makes `folder` with its missing parents and closes `folder` itself to all but its
// owner (0700). False when it cannot be made.
bool makeOwnerFolder(const QString &folder);

// Makes `path` an owner-only file (0600): created empty when missing, its folder
// made as above; an existing file open to others is closed to them. False on failure.
bool makeOwnerFile(const QString &path);

} // namespace mv::host
