#pragma once

// Client paths turned into places inside the inbox. Every route that touches a
// file goes through here: a path is sanitised to stay below the inbox, and a link
// in the inbox that leads out of it is treated as absent.

#include "app/core/unique_fd.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <optional>

namespace mv::server {

// A client path as a relative path below the inbox: normalised the POSIX way, "\"
// read as "/", empty, "." and ".." parts dropped; "file" when nothing is left.
QString safeInboxPath(const QString &clientPath);

// Whether a client path holds NUL or another control character; such a path is
// refused whole.
bool holdsRefusedCharacter(const QString &clientPath);

// The folder part and the last part of a relative path.
QString folderOf(const QString &relative);
QString lastPartOf(const QString &relative);

// The inbox as the routes see it: its real path, with every link resolved.
class InboxRoot {
public:
    explicit InboxRoot(QByteArray realPath) : m_real(std::move(realPath)) {}
    const QByteArray &realPath() const { return m_real; }

    // Whether `real` (a resolved absolute path) is the inbox or lies below it.
    bool contains(const QByteArray &real) const;

    // The regular file at `relative`, open for reading, when it lies inside (links
    // that stay inside are followed); none when it is absent, not a regular file or
    // outside.
    struct OpenFile {
        UniqueFd fd;
        qint64 size = 0;
    };
    std::optional<OpenFile> openFile(const QString &relative) const;

    // Whether the folder that would hold `relative` leads outside through a link,
    // looking only at the parts that exist.
    bool folderEscapes(const QString &relativeFolder) const;

    // Opens the folder `relativeFolder` below the inbox, creating what is missing.
    // Links on the way are followed only while they stay inside. Answers the
    // descriptor, or -1 with `escaped` set (a link led out) or errno set.
    int openFolder(const QString &relativeFolder, bool *escaped) const;

    // The lower-case names of the entries of the folder at `relativeFolder` (links
    // counted, not followed); empty when the folder is absent or outside.
    QSet<QString> namesIn(const QString &relativeFolder) const;
    // Whether an entry named `name`, ignoring case, exists in that folder; a link
    // counts only when it leads to somewhere inside.
    bool holdsName(const QString &relativeFolder, const QString &name) const;

private:
    std::optional<QByteArray> resolvedInside(const QString &relative) const;
    QByteArray m_real;
};

// The lower-case names of the entries of an open folder.
QSet<QString> namesIn(int dirFd);

} // namespace mv::server
