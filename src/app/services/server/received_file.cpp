/*
 * Derives what is shown of a received file from its name and time: the MIME type, whether it is an
 * image or video, and a short date.
 */
#include "app/services/server/received_file.h"

#include <QMimeDatabase>

namespace mv {

QString mimeTypeForName(const QString &name) {
    // Thread-safe: answers come from the server's threads too.
    static const QMimeDatabase db;
    // Only the name is looked at; the file need not exist.
    return db.mimeTypeForFile(name, QMimeDatabase::MatchExtension).name();
}

bool ReceivedFile::isImage() const { return mimeTypeForName(path).startsWith(QLatin1String("image/")); }

bool ReceivedFile::isVideo() const { return mimeTypeForName(path).startsWith(QLatin1String("video/")); }

QString shortTime(const QDateTime &time) { return time.toLocalTime().toString(QStringLiteral("dd/MM HH:mm")); }

} // namespace mv
