#pragma once

#include <QByteArray>

#include <functional>

namespace mv::durable {

// How giving a finished file its name went.
enum class Placement {
    placed, // the file has the name now
    taken,  // something else has the name; nothing changed
    failed, // the file system refused; `osCode` says why
};

struct PlaceOutcome {
    Placement result = Placement::failed;
    int osCode = 0;
};

// Renames `from` to `to`, both in the folder open as `dirFd`, without ever replacing
// an entry named `to`: renameat2 with RENAME_NOREPLACE; where the file system does
// not take the flag, a hard link to the new name (which fails on an existing name)
// and the removal of the old one; where it has neither, a look at the name just
// before a plain rename (said once in the log: another writer could slip in between).
// Case-insensitive file systems answer `taken` for a name that differs only in case.
// The caller syncs the folder afterwards.
PlaceOutcome placeWithoutReplacing(int dirFd, const QByteArray &from, const QByteArray &to);
// The same from one folder into another of the same file system; the caller syncs
// the folder that received the name.
PlaceOutcome placeWithoutReplacing(int fromDirFd, const QByteArray &from, int toDirFd, const QByteArray &to);

// Partial files: complete copies are written under a hidden partial name beside
// their final name, then renamed. A writer holds an exclusive lock on its partial
// for as long as it writes, so a partial that nobody holds locked belongs to a
// process that has gone (killed, crashed, power lost) and may be removed.

inline constexpr char kPartialSuffix[] = ".murnavelle-partial";

// The hidden partial name ".<name>.<8 hex digits>.murnavelle-partial", with `name`
// cut at a UTF-8 character boundary so the whole stays within `nameMax` bytes.
QByteArray partialName(const QByteArray &name, quint32 random, int nameMax = 255);

// Creates a new partial for `name` in `dirFd` with O_EXCL and locks it; answers the
// descriptor (open for writing, locked until closed) and sets `partialOut`, or -1
// with errno set. A cleaner of another process can never remove it once this answers.
int createLockedPartial(int dirFd, const QByteArray &name, int nameMax, QByteArray *partialOut);

// Removes the partials in `dirFd` that no live writer holds locked; answers how many
// went. Never touches anything but regular files with the partial suffix.
int removeAbandonedPartials(int dirFd);

// The two above for files named otherwise: a new file under `makeName(random)`,
// created with O_EXCL and locked; and the removal of the regular files whose name
// `isOurs` accepts that nobody holds locked.
int createLockedFile(int dirFd, const std::function<QByteArray(quint32 random)> &makeName, QByteArray *nameOut);
int removeAbandoned(int dirFd, const std::function<bool(const char *name)> &isOurs);

} // namespace mv::durable
