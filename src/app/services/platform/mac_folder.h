#pragma once

#include "app/data/models/transfer_target.h"
#include "app/services/platform/mac_system.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace mv {

// A destination that is a folder on this computer.
bool isMacFolder(const TransferTarget &target);

// The folder a local-folder destination writes into, found again when its volume is
// mounted elsewhere; none when it is nowhere to be found.
QCoro::Task<std::optional<QString>> resolveMacFolder(TransferTarget target, MacSystem &system = MacSystem::instance());

// Where a folder on this computer is now: `basePath` as picked, or the same place on
// its volume mounted elsewhere (matched by `volumeUuid`, `basePath` taken relative
// to `volumeRoot`). None when neither exists.
QCoro::Task<std::optional<QString>> resolveFolderOnVolume(QString basePath, QString volumeUuid, QString volumeRoot,
                                                          MacSystem &system);

// `path` relative to `root` when it lies inside it by whole components (both cleaned);
// "" for the root itself; none when it lies outside.
std::optional<QString> relativeInside(const QString &path, const QString &root);

} // namespace mv
