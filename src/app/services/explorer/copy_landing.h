#pragma once

#include "app/core/no_replace.h"
#include "app/core/unique_fd.h"
#include "app/services/transport/file_ops.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

#include <sys/types.h>

namespace mv::explorercopy {

// The name a source's entry gets here: "/", "\", ":" and control characters (NUL
// among them: it would cut the name the system sees) become "_", surrounding blanks
// go; an empty result, "." or ".." becomes "item".
QString safeName(const QString &name);

// The file system's bytes for a name of this system (the round-trip codec: a name
// read from a folder comes back to the same bytes).
QByteArray nativeBytes(const QString &name);

// The longest name, in bytes, the file system of the folder takes.
int nameMaxOf(int folderFd);

// `stem` + `tail`, the stem cut (never inside a character) so that the whole takes at
// most `maxBytes` bytes here (0: no limit); the tail alone, cut, when it must.
QString fittedName(const QString &stem, const QString &tail, int maxBytes);

// How many names `freeName` tries before it gives up on a folder.
inline constexpr int kMaxNameTries = 10000;

// `name` when neither it nor its partial name is taken (lower-cased in `taken`), else
// the first "stem (n).ext" from n = 2 whose lower-case form is free. With `maxBytes`,
// the stem is cut (never the extension, never inside a character) so the name's bytes
// fit. None once kMaxNameTries names were taken.
std::optional<QString> freeName(const QString &name, const QSet<QString> &taken, int maxBytes = 0);

// "The destination folder is gone (<path>)", as a file-system error.
[[noreturn]] void throwFolderGone(const QString &base);

// The folder a run writes into, held open from the run's start to its end. Every folder
// and file of the run is made beneath this descriptor, never by its path: a drive taken
// off its mount point (even lazily) leaves its path to the disk beneath, where nothing
// of the run may land.
class DestinationFolder {
public:
    // Opens `path`, following a link the user chose as the folder. Throws "The
    // destination folder is gone" when there is no folder there. Blocking.
    static std::shared_ptr<const DestinationFolder> open(const QString &path);

    const QString &path() const { return m_path; }
    int fd() const { return m_fd.get(); }
    // Whether the path still leads to the folder opened (the same device and inode).
    bool stillThere() const;
    // Throws "The destination folder is gone" unless stillThere().
    void check() const;
    // The folder `relative` (safe names, "/" between them; empty: this one) beneath this
    // one, made with its missing parents. Blocking; throws FileSystemError.
    UniqueFd openFolder(const QString &relative) const;

private:
    DestinationFolder(QString path, UniqueFd fd, dev_t device, ino_t inode);

    QString m_path;
    UniqueFd m_fd;
    dev_t m_device;
    ino_t m_inode;
};

// The names of one run per target folder, lower-cased: what was directly in the folder
// when the run first wrote there, and every name the run claimed since. Shared with
// the workers that land copies.
class TakenNames {
public:
    // The free name for `wanted` in `folder` (open as `folderFd`), claimed with its
    // partial name and fitted to `maxBytes`. Reads the folder on its first use
    // (blocking), and removes the partials there that no live writer holds. Throws
    // FileSystemError when no name is left.
    QString claim(const QString &folder, int folderFd, const QString &wanted, int maxBytes);
    // A name something else holds, seen only now.
    void markTaken(const QString &folder, const QString &name);

private:
    QSet<QString> &namesOf(const QString &folder, int folderFd);

    std::mutex m_mutex;
    QHash<QString, QSet<QString>> m_folders;
};

// A name claimed for one copy and the partial file it is written to first: a new file
// of this copy alone (created exclusively, locked while the copy runs), beneath the
// run's held folder.
struct PreparedFile {
    std::shared_ptr<const DestinationFolder> destination;
    std::shared_ptr<const UniqueFd> folderFd;  // the target folder, held
    std::shared_ptr<const UniqueFd> partialFd; // the partial, locked until it is landed or dropped
    QString folder;          // absolute, for messages and the taken names
    QString wanted;          // the safe name asked for
    QString name;            // the free name claimed
    QByteArray partialName;  // the partial's name in the folder
    QString partial;         // where a backend writes the copy: a path through the held folder
    int nameMax = 255;
};

// Where a backend (or the host) writes a partial: through the descriptor of the folder,
// so the bytes go where the run's folder is, whatever the folder's path leads to now.
// `name` may hold folders beneath it ("a/b.jpg"). `folder` (its path) serves where
// there is no /proc.
QString pathThrough(int folderFd, const QString &folder, const QByteArray &name);

// Makes `relative` beneath the destination, claims a free name for `entryName` there
// and creates its partial. Blocking; throws FileSystemError.
PreparedFile prepareFile(const std::shared_ptr<const DestinationFolder> &destination, const QString &relative,
                         const QString &entryName, TakenNames &taken);

// Syncs the partial's data (when `sync`) and renames it to its claimed name without
// replacing; a name taken meanwhile sends the search on to the next free one. Answers
// the name it landed under. Fails with "The destination folder is gone" when the
// destination's path no longer leads to the folder the run holds. Blocking; throws
// FileSystemError.
QString landFile(const PreparedFile &file, TakenNames &taken, durable::FileOps &ops, bool sync);

// Removes the partial of a copy that did not land (errors ignored).
void dropPartial(const PreparedFile &file);

// Syncs the folder at `folder` through `ops`: 0 or the errno.
int syncFolderAt(durable::FileOps &ops, const QString &folder);

} // namespace mv::explorercopy
