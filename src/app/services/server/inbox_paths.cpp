/*
 * Turns path text into places on disk below one folder, in two stages. The free functions on paths
 * work on text alone, dropping parts that climb and splitting a path into folder and name. The
 * InboxRoot methods then go to the disk, where links matter: they resolve with realpath and
 * compare the result with m_real through contains. Reading resolves the whole path at once, while
 * folderEscapes and openFolder go part by part, because later parts may not exist yet.
 */
#include "app/services/server/inbox_paths.h"

#include "app/core/name_chars.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace mv::server {
namespace {

// Needs every part to exist: a missing file or a dangling link gives none.
std::optional<QByteArray> realPathOf(const QByteArray &path) {
    char *resolved = ::realpath(path.constData(), nullptr);
    if (!resolved)
        return std::nullopt;
    QByteArray real(resolved);
    std::free(resolved);
    return real;
}

QByteArray inboxJoinPath(const QByteArray &folder, const QByteArray &name) {
    return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

// Parts come out in the byte form that system calls take. An empty path gives no parts, so the
// callers' loops stay at the inbox itself.
QList<QByteArray> partsOf(const QString &relative) {
    QList<QByteArray> parts;
    for (const QString &part : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        parts << QFile::encodeName(part);
    return parts;
}

// Calls `visit(name, isLink)` for every entry of an open folder; stops when it answers true.
template <typename Visit> bool forEachEntry(int dirFd, Visit visit) {
    const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0)
        return false;
    DIR *dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return false;
    }
    bool stopped = false;
    while (const dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        bool isLink = entry->d_type == DT_LNK;
        // Some file systems do not fill in d_type, so the entry itself is examined.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            isLink = ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        }
        if (visit(QByteArray(name), isLink)) {
            stopped = true;
            break;
        }
    }
    ::closedir(dir);
    return stopped;
}

} // namespace

QString safeInboxPath(const QString &clientPath) {
    // POSIX normalisation first: "a/../b" is "b", and a leading ".." stays for now.
    const bool absolute = clientPath.startsWith(QLatin1Char('/'));
    QStringList normal;
    for (const QString &part : clientPath.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            // Takes back the part before it, but not another "..": "a/../../b" becomes "../b" here
            // and "b" in the second pass. An absolute path has nothing above it, so there the ".."
            // is dropped at once.
            if (!normal.isEmpty() && normal.last() != QLatin1String(".."))
                normal.removeLast();
            else if (!absolute)
                normal << part;
            continue;
        }
        normal << part;
    }
    // Then backslashes count as separators, and no part may climb.
    QString joined = normal.join(QLatin1Char('/'));
    joined.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QStringList kept;
    // Dropped here without taking back the part before: "a/b\..\c" was the two parts "a" and
    // "b\..\c" above, and ends as "a/b/c".
    for (const QString &part : joined.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        if (part != QLatin1String(".") && part != QLatin1String(".."))
            kept << part;
    return kept.isEmpty() ? QStringLiteral("file") : kept.join(QLatin1Char('/'));
}

bool holdsRefusedCharacter(const QString &clientPath) {
    for (qsizetype i = 0; i < clientPath.size(); ++i)
        if (isRefusedInName(clientPath, i))
            return true;
    return false;
}

QString folderOf(const QString &relative) {
    const qsizetype slash = relative.lastIndexOf(QLatin1Char('/'));
    // "a/b.txt" gives "a"; "b.txt" gives an empty string, which the methods below take as the
    // inbox itself.
    return slash < 0 ? QString() : relative.left(slash);
}

QString lastPartOf(const QString &relative) { return relative.mid(relative.lastIndexOf(QLatin1Char('/')) + 1); }

bool InboxRoot::contains(const QByteArray &real) const {
    if (real == m_real || m_real == "/")
        return true;
    // The slash test keeps siblings out: with m_real "/in", "/in/a" has a slash at index 3 but
    // "/inbox" has a "b". The index is valid, because a path that starts with m_real without being
    // equal to it is longer.
    return real.startsWith(m_real) && real.at(m_real.size()) == '/';
}

std::optional<QByteArray> InboxRoot::resolvedInside(const QString &relative) const {
    std::optional<QByteArray> real = realPathOf(inboxJoinPath(m_real, QFile::encodeName(relative)));
    if (!real || !contains(*real))
        return std::nullopt;
    return real;
}

std::optional<InboxRoot::OpenFile> InboxRoot::openFile(const QString &relative) const {
    const std::optional<QByteArray> real = resolvedInside(relative);
    if (!real)
        return std::nullopt;
    // The path is resolved already, so the last part must not be a link now; a FIFO
    // must not block the open.
    UniqueFd fd(::open(real->constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    // Asked of the open descriptor, so type and size belong to the very file that will be read.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return OpenFile{std::move(fd), qint64(st.st_size)};
}

bool InboxRoot::folderEscapes(const QString &relativeFolder) const {
    QByteArray current = m_real;
    // Parts are taken as written, here and in openFolder, so the path must already have come
    // through safeInboxPath; ".." is not filtered.
    for (const QByteArray &part : partsOf(relativeFolder)) {
        const QByteArray path = inboxJoinPath(current, part);
        struct stat st {};
        if (::lstat(path.constData(), &st) != 0)
            return false; // the rest will be made as plain folders
        if (S_ISLNK(st.st_mode)) {
            // A link that leads nowhere can lead anywhere later.
            const std::optional<QByteArray> real = realPathOf(path);
            if (!real || !contains(*real))
                return true;
            // The next parts are looked up below the link's target, as the system would do.
            current = *real;
        } else if (S_ISDIR(st.st_mode)) {
            current = path;
        } else {
            return false; // not a folder: opening it fails with its own error
        }
    }
    return false;
}

int InboxRoot::openFolder(const QString &relativeFolder, bool *escaped) const {
    *escaped = false;
    UniqueFd fd(::open(m_real.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return -1;
    QByteArray current = m_real;
    for (const QByteArray &part : partsOf(relativeFolder)) {
        // EEXIST is expected for whatever already stands there, even a file or a link; the look
        // below decides what it is.
        if (::mkdirat(fd.get(), part.constData(), 0777) != 0 && errno != EEXIST)
            return -1;
        struct stat st {};
        if (::fstatat(fd.get(), part.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return -1;
        int next = -1;
        if (S_ISLNK(st.st_mode)) {
            // realpath takes a path, not a descriptor, so current follows fd as text to give links
            // a place to be resolved from.
            const std::optional<QByteArray> real = realPathOf(inboxJoinPath(current, part));
            if (!real || !contains(*real)) {
                *escaped = true;
                errno = EXDEV;
                return -1;
            }
            next = ::open(real->constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            current = *real;
        } else {
            // O_NOFOLLOW: a link put in its place since the look above is refused.
            next = ::openat(fd.get(), part.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            current = inboxJoinPath(current, part);
        }
        // A plain file in the way ends here, since O_DIRECTORY refuses it. Folders made for
        // earlier parts stay.
        if (next < 0)
            return -1;
        fd.reset(next);
    }
    // Ownership passes to the caller, who must close it.
    return fd.release();
}

QSet<QString> InboxRoot::namesIn(const QString &relativeFolder) const {
    std::optional<QByteArray> real = relativeFolder.isEmpty() ? std::optional(m_real) : resolvedInside(relativeFolder);
    if (!real)
        return {};
    UniqueFd fd(::open(real->constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return {};
    return server::namesIn(fd.get());
}

bool InboxRoot::holdsName(const QString &relativeFolder, const QString &name) const {
    std::optional<QByteArray> real = relativeFolder.isEmpty() ? std::optional(m_real) : resolvedInside(relativeFolder);
    if (!real)
        return false;
    UniqueFd fd(::open(real->constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return false;
    const QString wanted = name.toLower();
    return forEachEntry(fd.get(), [&](const QByteArray &entry, bool isLink) {
        if (QFile::decodeName(entry).toLower() != wanted)
            return false;
        if (!isLink)
            return true;
        const std::optional<QByteArray> target = realPathOf(inboxJoinPath(*real, entry));
        // A link leading out answers false, which lets the search go on: another entry may match
        // the name in different case.
        return target.has_value() && contains(*target);
    });
}

QSet<QString> namesIn(int dirFd) {
    QSet<QString> names;
    forEachEntry(dirFd, [&](const QByteArray &entry, bool) {
        // Names that differ only in case fold into one, so the set can be smaller than the folder.
        names.insert(QFile::decodeName(entry).toLower());
        return false;
    });
    return names;
}

} // namespace mv::server
