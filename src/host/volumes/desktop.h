#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QString>

#include <functional>
#include <optional>

namespace mv::host::volumes {

// Asks the user for a folder in an application-modal dialog that lets them make new
// folders, starting in `start` (a folder that exists: the dialog looks at it on the
// GUI thread). Returns at once; `done` gets the chosen folder, or none when the dialog
// was cancelled.
void pickFolder(const QString &title, const std::optional<QString> &start,
                std::function<void(std::optional<QString>)> done);

// Shows the file at `path` (the file system's own name) selected in the file
// manager (org.freedesktop.FileManager1 on `sessionBus`); when none answers, opens
// its folder instead. Whether the file exists is not looked at.
QCoro::Task<> revealInFileManager(QDBusConnection sessionBus, QByteArray path);

// The file: URL of a path, every byte that is not plain text percent-encoded.
QString fileUri(const QByteArray &path);

} // namespace mv::host::volumes
