#pragma once

// What an ingest leaves on disk besides its copies: the job's spool folder in the
// cache, and the partial files of copies it had not finished. A discarded job takes
// them along; spool folders of jobs that no longer exist go at start-up.
//
// Everything here blocks: call it on a worker.

#include "app/services/ingest/ingest_models.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

namespace mv::ingest {

// The partials of `saved`'s unfinished items at its folder destinations (`plans`
// after resolveMacFolders): the landing copy's at its written path, else where the
// run would first put it; a folder lane's at "<written path>.murnavelle-partial".
// Each must lie inside its folder. Answers absolute paths.
QStringList unfinishedPartials(const SavedIngest &saved, const QList<DestinationPlan> &plans);

// Removes `path` when it is a regular file (not a link) that no live writer holds
// locked; answers whether it went.
bool removeIfAbandoned(const QString &path);

// Removes the job's spool folder under `spoolRoot` and its unfinished partials
// (those still locked stay). Answers how many partials went.
int removeJobLeftovers(const SavedIngest &saved, const QList<DestinationPlan> &plans, const QString &spoolRoot);

// The names of the folders directly in the spool root (none when it does not exist).
QStringList spoolFolderNames(const QString &spoolRoot);
// Removes each of `names` (folders listed before the jobs were read) that is no
// spool folder of `jobIds`; answers the names removed.
QStringList removeOrphanSpools(const QString &spoolRoot, const QStringList &names, const QStringList &jobIds);

} // namespace mv::ingest
