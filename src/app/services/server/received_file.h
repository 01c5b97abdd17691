#pragma once

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>

namespace mv {

// One file of the inbox.
struct ReceivedFile {
    QString path;    // relative to the inbox, "/" between parts
    QString absPath; // absolute
    qint64 size = 0;
    QDateTime time;  // local: when the upload completed, or the modification time for a rescan
    QString from;    // the sender's name, "a device", or "earlier" for a rescan

    bool isImage() const;
    bool isVideo() const;

    friend bool operator==(const ReceivedFile &, const ReceivedFile &) = default;
};

// The MIME type for a file name, by its extension; "application/octet-stream" when
// none is known.
QString mimeTypeForName(const QString &name);

// "dd/MM HH:mm" in local time, every field two digits ("07/03 14:05").
QString shortTime(const QDateTime &time);

} // namespace mv

Q_DECLARE_METATYPE(mv::ReceivedFile)
