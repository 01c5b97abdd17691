#include "host/volumes/desktop.h"

#include "host/app_files.h"
#include "host/volumes/volume_queries.h"

#include <QCoro/QCoroDBusPendingCall>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDesktopServices>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QSettings>
#include <QStandardPaths>
#include <QTreeView>
#include <QUrl>

#include <algorithm>

namespace mv::host::volumes {

namespace {

constexpr auto kLastFolderKey = "folderChooser/lastFolder";

bool isFolder(const QString &path) {
    return !path.isEmpty() && QFileInfo(path).isDir();
}

// The widget the chooser opens over: the themed view in the active window (or the
// first shown window holding one), so the dialog is a child of the theme's style sheet.
QWidget *chooserParent() {
    QWidgetList windows;
    if (QWidget *active = QApplication::activeWindow())
        windows << active;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible() && !(w->windowType() == Qt::Popup || w->windowType() == Qt::ToolTip))
            windows << w;
    for (QWidget *window : std::as_const(windows)) {
        if (window->property("mvThemeRoot").toBool())
            return window;
        for (QWidget *child : window->findChildren<QWidget *>())
            if (child->property("mvThemeRoot").toBool())
                return child;
    }
    return windows.isEmpty() ? nullptr : windows.constFirst();
}

// The widget dialog in the theme: the window's palette (a window takes none from its
// parent), room for the name, size and date columns.
void fitToWindow(QFileDialog *dialog, QWidget *parent) {
    dialog->setPalette(parent->palette());
    const QSize room = parent->window()->size() - QSize(80, 80);
    dialog->resize(std::clamp(room.width(), 480, 820), std::clamp(room.height(), 360, 560));
    for (QTreeView *tree : dialog->findChildren<QTreeView *>()) {
        QHeaderView *header = tree->header();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(QHeaderView::ResizeToContents);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
    }
}

} // namespace

bool folderChooserThroughPortal() {
    // Qt gives its own dialogs to the desktop portal under the portal's platform theme:
    // asked for by name, or taken by itself in a sandbox.
    const QString theme = qEnvironmentVariable("QT_QPA_PLATFORMTHEME");
    return theme.contains(QLatin1String("xdgdesktopportal")) || theme == QLatin1String("flatpak") ||
           theme == QLatin1String("snap") || (theme.isEmpty() && (QFile::exists(QStringLiteral("/.flatpak-info")) ||
                                                                   qEnvironmentVariableIsSet("SNAP")));
}

QString folderChooserStart(const std::optional<QString> &start) {
    if (start && isFolder(*start))
        return *start;
    const QString last = QSettings(appPreferenceFile(), QSettings::IniFormat).value(kLastFolderKey).toString();
    if (isFolder(last))
        return last;
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (isFolder(pictures))
        return pictures;
    return QDir::homePath();
}

QFileDialog *pickFolder(const QString &title, const std::optional<QString> &start,
                        std::function<void(std::optional<QString>)> done) {
    const bool portal = folderChooserThroughPortal();
    QWidget *parent = chooserParent();
    auto *dialog = new QFileDialog(parent, title);
    dialog->setObjectName(QStringLiteral("mvFolderChooser"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The desktop's own chooser where the portal gives one; else Qt's, in the theme.
    dialog->setOption(QFileDialog::DontUseNativeDialog, !portal);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
    dialog->setDirectory(folderChooserStart(start));
    if (!portal && parent)
        fitToWindow(dialog, parent);
    // Shown without a nested event loop: the answer comes with `finished`.
    dialog->setWindowModality(Qt::ApplicationModal);
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, done = std::move(done)](int code) {
        const QStringList chosen = dialog->selectedFiles();
        if (code == QDialog::Accepted && !chosen.isEmpty()) {
            QSettings(appPreferenceFile(), QSettings::IniFormat).setValue(kLastFolderKey, chosen.constFirst());
            done(chosen.constFirst());
        } else {
            done(std::nullopt);
        }
    });
    dialog->show();
    return dialog;
}

QString fileUri(const QByteArray &path) {
    return QStringLiteral("file://") + QString::fromLatin1(path.toPercentEncoding("/"));
}

QCoro::Task<> revealInFileManager(QDBusConnection sessionBus, QByteArray path) {
    const QByteArray clean = cleanAbsolute(path);
    QDBusMessage message = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    message << QStringList{fileUri(clean)} << QString();
    QDBusPendingCall pending = sessionBus.asyncCall(message, 5000);
    const QDBusMessage reply = co_await pending;
    if (reply.type() == QDBusMessage::ReplyMessage)
        co_return;
    const qsizetype slash = clean.lastIndexOf('/');
    const QByteArray folder = slash <= 0 ? QByteArray("/") : clean.left(slash);
    QDesktopServices::openUrl(QUrl::fromEncoded(fileUri(folder).toLatin1()));
}

} // namespace mv::host::volumes
