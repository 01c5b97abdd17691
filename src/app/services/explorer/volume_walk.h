#pragma once

#include "app/core/timestamp.h"
#include "app/services/explorer/cancel_token.h"
#include "app/services/explorer/explorer_entry.h"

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
    QString name;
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

// Where a media walk starts: folders relative to `root` ("" is the root itself).
struct WalkPlan {
    QString root;
    QStringList folders;
};

// The home folder's walk: the user's picture, video, desktop, download and document
// folders, then the usual names of those not walked yet; each once, when it exists
// inside the home folder and is not the home folder itself.
WalkPlan homeWalkPlan(const QString &home);

// The photos and videos under the plan's folders, depth first in listing order, at
// most `limit`. Unreadable folders are skipped; code trees, bundles and libraries are
// not entered. `stop`, when given, is checked before each folder and each entry: once
// it is cancelled the walk ends there and throws CopyCancelled.
QList<ExplorerEntry> walkMedia(const WalkPlan &plan, int limit, const CancelToken *stop = nullptr);

} // namespace mv
