#include "app/services/platform/mac_folder.h"

#include "app/core/run_in_pool.h"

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

namespace {

// The first folder at `relative` on a volume with that UUID, in the host's order.
std::optional<QString> findOnVolumes(const std::vector<std::pair<QString, std::optional<QString>>> &volumes,
                                     const QString &volumeUuid, const QString &relative) {
    for (const auto &[path, uuid] : volumes) {
        if (!sameUuid(uuid, volumeUuid))
            continue;
        const QString candidate =
            relative.isEmpty() ? QDir::cleanPath(path) : QDir::cleanPath(path + QLatin1Char('/') + relative);
        if (isFolder(candidate))
            return candidate;
    }
    return std::nullopt;
}

} // namespace

bool isMacFolder(const TransferTarget &target) {
    return target.kind() == TargetKind::localFolder && QDir::isAbsolutePath(target.basePath());
}

QCoro::Task<std::optional<QString>> resolveMacFolder(TransferTarget target, MacSystem &system) {
    std::optional<QString> folder =
        co_await resolveFolderOnVolume(target.basePath(), target.volumeUuid(), target.volumeRoot(), system);
    co_return folder;
}

QCoro::Task<std::optional<QString>> resolveFolderOnVolume(QString basePath, QString volumeUuid, QString volumeRoot,
                                                          MacSystem &system) {
    // 1. The folder where it was picked. An unmounted volume's mount point often stays
    //    behind as an empty folder on the system disk, so with a known volume the folder
    //    counts only while that volume holds it.
    // The looks at folders run on a worker: a folder on a hung network mount blocks
    // there, not the window.
    QCoro::Task<bool> looking = runInPool(fileSystemPool(), [basePath] { return isFolder(basePath); });
    const bool atBase = co_await looking;
    if (atBase) {
        if (volumeUuid.isEmpty())
            co_return basePath;
        VolumeLocation ref = co_await system.volumeOf(basePath);
        if (sameUuid(ref.uuid, volumeUuid))
            co_return basePath;
    }
    // 2. The same volume mounted elsewhere. A path outside the volume's root would
    //    leave the volume when joined, so it has no candidate.
    if (volumeUuid.isEmpty() || volumeRoot.isEmpty())
        co_return std::nullopt;
    std::optional<QString> relative = relativeInside(basePath, volumeRoot);
    if (!relative)
        co_return std::nullopt;
    auto volumes = co_await system.volumes();
    QCoro::Task<std::optional<QString>> finding =
        runInPool(fileSystemPool(), [volumes = std::move(volumes), volumeUuid, relative = *relative] {
            return findOnVolumes(volumes, volumeUuid, relative);
        });
    std::optional<QString> found = co_await finding;
    co_return found;
}

} // namespace mv
