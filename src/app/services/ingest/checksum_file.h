#pragma once

// "checksums.b3": the BLAKE3 digest of every verified copy in a destination's root,
// one line per file in the common checksum tools' format, so the folder can be
// checked later without the app (and by those tools):
//   "<64 lowercase hex>  <path>\n", path relative to the list's folder, "/" between
//   segments; a path holding "\" or a line feed is written escaped: the line starts
//   with "\", and the path has "\\" for "\" and "\n" for a line feed.
// Lines are sorted by path (UTF-16 code units). In memory a list is path → hex.

#include "app/services/transport/file_ops.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>

#include <memory>

namespace mv::ingest {

using Checksums = QMap<QString, QString>; // relative path → lowercase hex

inline constexpr char kChecksumFileName[] = "checksums.b3";

QByteArray formatChecksums(const Checksums &entries);
// Lines that are not entries are ignored; a path runs to its line's end, blanks and
// control characters kept; "\r\n" line ends are read when every line has them; a
// path listed twice keeps its later line. Never throws.
Checksums parseChecksums(const QByteArray &text);

// Adds `entries` to the list in `file` (newer digests replace older ones for the same
// path): the whole list goes to "<file>.tmp", synced, renamed over `file`, and the
// folder synced, so a crash leaves the old list or the new one, whole. Unreadable
// lines of the old list are dropped. Throws FileSystemError. Runs on a worker.
QCoro::Task<> mergeChecksumFile(QString file, Checksums entries,
                                std::shared_ptr<durable::FileOps> ops = durable::FileOps::real());

// The same, blocking, for the list named as `file` in the folder open as `dirFd`: the
// list and its temporary are made and renamed beneath that descriptor, never by path.
void mergeChecksumsIn(int dirFd, const QString &file, const Checksums &entries, durable::FileOps &ops);

// A path read from a checksum file, judged before anything is read: the folder
// check hashes only what this answers as `file`.
struct ListedFile {
    enum class Kind { file, missing, refused };
    Kind kind = Kind::refused;
    QString path;   // file: the real absolute path
    QString reason; // refused: why ("outside the folder", "not a regular file", …)
};
// Refused: empty, absolute, a ".." segment, a NUL, a real path (links
// resolved) outside the folder's real path, or anything but a regular file (judged
// by stat, never opened). Blocking.
ListedFile resolveListed(const QString &folder, const QString &relPath);

} // namespace mv::ingest
