#pragma once

#include "app/services/platform/mac_system.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace mv {

// Where a folder on this computer is now: `basePath` as picked, or the same place on
// its volume mounted elsewhere (matched by `volumeUuid`, `basePath` taken relative
// to `volumeRoot`). None when neither exists.
QCoro::Task<std::optional<QString>> resolveFolderOnVolume(QString basePath, QString volumeUuid, QString volumeRoot,
                                                          MacSystem &system);

// `path` relative to `root` when it lies inside it by whole components (both cleaned);
// "" for the root itself; none when it lies outside.
std::optional<QString> relativeInside(const QString &path, const QString &root);

} // namespace mv
