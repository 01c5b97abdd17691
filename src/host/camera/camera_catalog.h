#pragma once

#include "host/camera/camera_platform.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace mv::host::camera {

// One folder or file of a camera's catalog.
struct CatalogItem {
    QString name;
    bool dir = false;
    std::int64_t size = 0;  // files
    std::int64_t mtime = 0; // seconds; 0: unknown
    int width = 0;
    int height = 0;
    std::vector<CatalogItem> children; // folders, in the driver's order
};

// Everything a camera holds, as the walk found it. Built on the camera's worker and
// never changed after it is handed to the main thread; added files make a new one.
class Catalog {
public:
    Catalog() = default;
    explicit Catalog(std::vector<CatalogItem> top);

    const std::vector<CatalogItem> &top() const { return m_top; }
    int fileCount() const { return m_fileCount; }

    // The items of the folder at `path` ("/"-separated, empty pieces skipped; exact
    // names); null when a piece is missing or names a file.
    const std::vector<CatalogItem> *folderContents(const QString &path) const;
    // The file at `path`; null when there is none (or it is a folder).
    const CatalogItem *file(const QString &path) const;

    struct MediaFile {
        QString folderPath; // "" at the top level
        const CatalogItem *item;
    };
    // Every file, depth first in the driver's order.
    std::vector<MediaFile> media() const;

    // A copy with the file at `path` (driver path, "/DCIM/x.jpg") added; folders on
    // the way are made. Unchanged when the path is already there or a piece of it is no
    // usable name.
    Catalog withFile(const QString &path, const CameraFileInfo &info) const;
    // A copy without the file at `path` (a catalog path, as "camera.media" gives it);
    // unchanged when there is no such file.
    Catalog withoutFile(const QString &path) const;

private:
    std::vector<CatalogItem> m_top;
    int m_fileCount = 0;
};

// The driver path of a catalog path: "DCIM/100TEST" → "/DCIM/100TEST".
QString driverPath(const QStringList &pieces);
// A catalog path cut into its non-empty pieces.
QStringList pathPieces(const QString &path);

// Whether a name the camera gives can stand for an item: not empty, not "." or "..",
// without "/" (a path made of it would mean another item).
bool isUsableItemName(const QString &name);

// Walks the whole camera: folders, files and each file's info. Stops early (and
// answers none) once `stop` is set; a failure to list the top level is returned as
// such. An item the camera names unusably, a file whose info cannot be read, a folder
// that cannot be listed, and whatever lies deeper than kMaxWalkDepth or past
// kMaxWalkItems are left out with one log line each.
inline constexpr int kMaxWalkDepth = 32;
inline constexpr int kMaxWalkItems = 200'000;
struct WalkResult {
    std::shared_ptr<const Catalog> catalog; // null when stopped or failed
    std::optional<CameraError> error;
};
WalkResult walkCamera(CameraSession &session, const std::atomic<bool> &stop);

} // namespace mv::host::camera
