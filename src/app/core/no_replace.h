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

// Unnamed files: where the file system offers them (O_TMPFILE), a copy is written
// into a file that has no name in its folder until it is complete and synced, then
// linked to its name. A writer that dies leaves nothing behind: the file goes with
// its last descriptor.

// A new unnamed file in the folder open as `dirFd`, open for writing; -1 with errno
// set. See unnamedNotOffered for the answers that mean "write a named partial".
int createUnnamed(int dirFd);
// Whether createUnnamed's errno says the file system (or kernel) has no unnamed
// files, rather than that this folder refused a new file.
bool unnamedNotOffered(int code);
// Gives the unnamed file open as `fd` the name `to` in `toDirFd` (its own folder)
// without ever replacing an entry: linkat fails on an existing name, whatever it is.
// Taken through the descriptor itself where the process may (AT_EMPTY_PATH), else
// through /proc/self/fd. The caller then syncs the file (its link count) and the
// folder.
PlaceOutcome linkUnnamed(int fd, int toDirFd, const QByteArray &to);
// Whether linkUnnamed's failure says unnamed files cannot be linked by this process
// here (no /proc, no capability, no hard links), rather than that the folder refused.
bool linkNotOffered(int code);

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
