/*
 * Fixed names for permission states, and default answers built on the virtual calls resources()
 * and thumbnail(), so a library gets working behaviour without overriding them.
 */
#include "photolib/photo_library.h"

namespace mv::photolib {

QString permissionStateName(PermissionState state) {
    switch (state) {
    case PermissionState::notDetermined:
        return QStringLiteral("notDetermined");
    case PermissionState::restricted:
        return QStringLiteral("restricted");
    case PermissionState::denied:
        return QStringLiteral("denied");
    case PermissionState::authorized:
        return QStringLiteral("authorized");
    case PermissionState::limited:
        return QStringLiteral("limited");
    }
    // Reached only by a value outside the enum, since each enumerator returns above.
    return QStringLiteral("notDetermined");
}

QCoro::Task<QList<QList<AssetResource>>> PhotoLibrary::resourcesOfEach(QStringList ids) {
    QList<QList<AssetResource>> out;
    out.reserve(ids.size());
    for (const QString &id : ids) {
        // One id at a time, each awaited before the next starts, so out[i] always belongs to
        // ids[i].
        QCoro::Task<QList<AssetResource>> reading = resources(id);
        out.append(co_await std::move(reading));
    }
    co_return out;
}

QCoro::Task<std::optional<QByteArray>> PhotoLibrary::analysisThumbnail(QString id, int width, int height,
                                                                       int quality) {
    return thumbnail(std::move(id), width, height, quality);
}

} // namespace mv::photolib
