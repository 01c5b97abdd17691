#include "host/volumes/desktop.h"

#include "host/volumes/volume_queries.h"

#include <QCoro/QCoroDBusPendingCall>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDesktopServices>
#include <QFileDialog>
#include <QUrl>

namespace mv::host::volumes {

void pickFolder(const QString &title, const std::optional<QString> &start,
                std::function<void(std::optional<QString>)> done) {
    auto *dialog = new QFileDialog(nullptr, title);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
    if (start)
        dialog->setDirectory(*start);
    // Shown without a nested event loop: the answer comes with `finished`.
    dialog->setWindowModality(Qt::ApplicationModal);
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, done = std::move(done)](int code) {
        const QStringList chosen = dialog->selectedFiles();
        if (code == QDialog::Accepted && !chosen.isEmpty())
            done(chosen.constFirst());
        else
            done(std::nullopt);
    });
    dialog->show();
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
