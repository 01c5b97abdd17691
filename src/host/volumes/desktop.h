#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QString>

#include <functional>
#include <optional>

class QFileDialog;

namespace mv::host::volumes {

// Asks the user for a folder in an application-modal dialog that lets them make new
// folders: the desktop's chooser through the portal where the portal's platform theme
// is on (folderChooserThroughPortal), else Qt's dialog in the window's theme, over the
// window. It starts in folderChooserStart(start) (a folder looked at on the GUI
// thread). Returns the dialog at once; `done` gets the chosen folder, or none when the
// dialog was cancelled. The chosen folder is where the next chooser starts.
QFileDialog *pickFolder(const QString &title, const std::optional<QString> &start,
                        std::function<void(std::optional<QString>)> done);
// Whether Qt hands its file dialogs to the desktop portal here.
bool folderChooserThroughPortal();
// Where a chooser opens: `start` when it is a folder, else the folder last chosen,
// else Pictures, else home.
QString folderChooserStart(const std::optional<QString> &start = std::nullopt);

// Shows the file at `path` (the file system's own name) selected in the file
// manager (org.freedesktop.FileManager1 on `sessionBus`); when none answers, opens
// its folder instead. Whether the file exists is not looked at.
QCoro::Task<> revealInFileManager(QDBusConnection sessionBus, QByteArray path);

// The file: URL of a path, every byte that is not plain text percent-encoded.
QString fileUri(const QByteArray &path);

} // namespace mv::host::volumes
