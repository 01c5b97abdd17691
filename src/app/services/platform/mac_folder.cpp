#include "app/services/platform/mac_folder.h"

#include <QDir>
#include <QFileInfo>

namespace mv {
namespace {

bool isFolder(const QString &path) { return !path.isEmpty() && QFileInfo(path).isDir(); }

bool sameUuid(const std::optional<QString> &a, const QString &b) {
    return a && !b.isEmpty() && a->toUpper() == b.toUpper();
}

} // namespace

std::optional<QString> relativeInside(const QString &path, const QString &root) {
    if (path.isEmpty() || root.isEmpty())
        return std::nullopt;
    const QString p = QDir::cleanPath(path);
    const QString r = QDir::cleanPath(root);
    // A relative path, or one still climbing out after cleaning, is inside nothing.
    if (!QDir::isAbsolutePath(p) || !QDir::isAbsolutePath(r) || p.startsWith(QLatin1String("/..")))
        return std::nullopt;
    if (p == r)
        return QString();
    const QString prefix = r.endsWith(QLatin1Char('/')) ? r : r + QLatin1Char('/');
    if (!p.startsWith(prefix))
        return std::nullopt;
    return p.mid(prefix.size());
}

QCoro::Task<std::optional<QString>> resolveFolderOnVolume(QString basePath, QString volumeUuid, QString volumeRoot,
                                                          MacSystem &system) {
    // 1. The folder where it was picked. An unmounted volume's mount point often stays
    //    behind as an empty folder on the system disk, so with a known volume the folder
    //    counts only while that volume holds it.
    if (isFolder(basePath)) {
        if (volumeUuid.isEmpty())
            co_return basePath;
        const VolumeRef ref = co_await system.volumeOf(basePath);
        if (sameUuid(ref.uuid, volumeUuid))
            co_return basePath;
    }
    // 2. The same volume mounted elsewhere.
    if (volumeUuid.isEmpty() || volumeRoot.isEmpty())
        co_return std::nullopt;
    const std::optional<QString> relative = relativeInside(basePath, volumeRoot);
    if (!relative)
        co_return std::nullopt; // Joining would leave the volume.
    const auto volumes = co_await system.volumes();
    for (const auto &[path, uuid] : volumes) {
        if (!sameUuid(uuid, volumeUuid))
            continue;
        const QString candidate =
            relative->isEmpty() ? QDir::cleanPath(path) : QDir::cleanPath(path + QLatin1Char('/') + *relative);
        if (isFolder(candidate))
            co_return candidate;
    }
    co_return std::nullopt;
}

} // namespace mv
