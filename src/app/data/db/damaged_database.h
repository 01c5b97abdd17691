#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace mv {

// A database file found damaged (SQLite reads it as no database, or its pages do not
// hold together) is kept, with its journal files, as "<file>.damaged-<yyyyMMdd-HHmmss>"
// beside the new one that takes its place.

// Which file a path names; compared to tell whether another process has replaced it.
struct FileIdentity {
    quint64 device = 0;
    quint64 inode = 0;
    bool exists = false;
    friend bool operator==(const FileIdentity &, const FileIdentity &) = default;
};
FileIdentity fileIdentity(const QString &path);

// Moves `path` and its -wal, -shm and -journal files aside under one new name (a later
// one in the same second gets "-2", …), each readable by its owner only, and syncs the
// folder; answers the kept path. When `path` is no longer the file `opened` (another
// process kept it aside already and started anew) nothing moves and the answer is
// empty. Two processes doing this at once take turns. Throws SqlError when the
// damaged file could not be moved: it must not be opened as if it were new.
QString keepDamagedDatabase(const QString &path, const FileIdentity &opened, const QDateTime &now);

// The kept copies beside `path` (their main files), oldest first.
QStringList damagedDatabaseCopies(const QString &path);

} // namespace mv
