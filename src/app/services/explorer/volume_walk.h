#pragma once

#include "app/core/unique_fd.h"
#include "app/services/explorer/cancel_token.h"
#include "app/services/explorer/explorer_entry.h"
#include "clock/timestamp.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

// Blocking file-system reads of the volume backend: run them on a worker thread.
namespace mv {

enum class FileType { unknown, folder, file, link, special };

struct DirEntry {
    QString name; // the round-trip form of the bytes (photolib::nameFromNative)
    QByteArray nativeName;
    FileType type = FileType::unknown; // as the folder told, without a status call
};

struct FileStatus {
    FileType type = FileType::unknown; // unknown when the status call failed
    std::optional<std::int64_t> size;
    std::optional<Timestamp> modified;
};

// The folder's entries except "." and ".."; throws FileSystemError when it cannot be read.
std::vector<DirEntry> readFolder(int folderFd, const QString &folderPath);
// The entry's own status (links not followed).
FileStatus statAt(int folderFd, const QByteArray &nativeName);

// Hidden names and the system folders of other systems' drives.
bool skippedName(const QString &name);

// A path of this system as bytes: names read from folders come back to their bytes,
// other text (a path typed, picked or set in the environment) as the system encodes it.
QByteArray nativePath(const QString &path);

// Where a media walk starts: folders relative to `root` ("" is the root itself). Each is
// opened following links (the user's picture folder may be a link to another disk);
// nothing below them is.
struct WalkPlan {
    QString root;
    QStringList folders;
};

// The home folder's walk: the user's picture, video, desktop, download and document
// folders, then the usual names of those not walked yet; each once, when its path lies
// in the home folder and it leads to a folder that is neither the home folder nor
// one holding it.
WalkPlan homeWalkPlan(const QString &home);

// The photos and videos under the plan's folders, depth first in listing order, at
// most `limit`. Unreadable folders are skipped; code trees, bundles and libraries are
// not entered; links are not followed. A tree of any depth is walked whole with a few
// descriptors open. `stop`, when given, is checked before each folder and each entry:
// once it is cancelled the walk ends there and throws CopyCancelled.
QList<ExplorerEntry> walkMedia(const WalkPlan &plan, int limit, const CancelToken *stop = nullptr);

// The folders and files of one tree opened beneath its root, one component at a time
// and never through a link: a link on a card or a share that leads elsewhere does not
// take a listing or a copy out of the tree. `followed` (paths relative to the root)
// are the exceptions, opened following links: a home folder's own picture, video…
// folders. Entry paths are relative, "/"-separated, already checked. Blocking; every
// failure is a FileSystemError with the system's code (ELOOP for a link on the way).
class VolumeTree {
public:
    VolumeTree(QString root, QStringList followed = {});

    const QString &root() const { return m_root; }
    QString absolute(const QString &path) const;
    // A top-level name opened following its link.
    bool followsTopLevel(const QString &name) const;

    UniqueFd openFolder(const QString &path) const;
    // A regular file for reading (never blocking on a FIFO).
    UniqueFd openFile(const QString &path) const;
    // Refuses a path on which an existing component is a link; missing ones pass.
    void checkNoLinks(const QString &path) const;

private:
    // The folder holding the last component of `path`, and that component's name;
    // `failure` is the message of an error on the way.
    UniqueFd openParent(const QString &path, QByteArray *last, const QString &failure) const;
    UniqueFd openRoot(const QString &failure) const;

    QString m_root;
    QStringList m_followed;
};

} // namespace mv
