#include "app/services/explorer/copy_landing.h"

#include "app/core/errors.h"
#include "app/core/unique_fd.h"
#include "app/services/explorer/volume_walk.h"
#include "app/services/transport/local_folder_connection.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv::explorercopy {

namespace {

const QString kPartial = QString::fromLatin1(durable::kPartialSuffix);

QString joined(const QString &folder, const QString &name) {
    if (name.isEmpty())
        return folder;
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

bool onDisk(const QString &path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 || errno != ENOENT;
}

} // namespace

QString safeName(const QString &name) {
    QString safe = name;
    for (QChar &c : safe) {
        const char16_t u = c.unicode();
        if (u == u'/' || u == u'\\' || u == u':' || u < 0x20 || u == 0x7f)
            c = QLatin1Char('_');
    }
    safe = safe.trimmed();
    if (safe.isEmpty() || safe == QLatin1String(".") || safe == QLatin1String(".."))
        return QStringLiteral("item");
    return safe;
}

QString freeName(const QString &name, const QSet<QString> &taken) {
    if (!taken.contains(name.toLower()) && !taken.contains((name + kPartial).toLower()))
        return name;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString extension = dot > 0 ? name.mid(dot) : QString();
    for (qint64 n = 2;; ++n) {
        const QString candidate = stem + QStringLiteral(" (") + QString::number(n) + QLatin1Char(')') + extension;
        if (!taken.contains(candidate.toLower()))
            return candidate;
    }
}

int CopyFileOps::syncData(int fd, const QString &) { return ::fdatasync(fd) == 0 ? 0 : errno; }

durable::PlaceOutcome CopyFileOps::place(int dirFd, const QByteArray &from, const QByteArray &to, const QString &) {
    return durable::placeWithoutReplacing(dirFd, from, to);
}

int CopyFileOps::syncFolder(const QString &folder) {
    UniqueFd fd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return errno;
    return ::fsync(fd.get()) == 0 ? 0 : errno;
}

QSet<QString> &TakenNames::namesOf(const QString &folder) {
    auto found = m_folders.find(folder);
    if (found != m_folders.end())
        return *found;
    QSet<QString> names;
    // A folder that cannot be read holds nothing we know of: the no-replace rename
    // still keeps whatever is there.
    UniqueFd fd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) {
        try {
            for (const DirEntry &entry : readFolder(fd.get(), folder))
                names.insert(entry.name.toLower());
        } catch (const FileSystemError &) {
        }
    }
    return *m_folders.insert(folder, names);
}

QString TakenNames::claim(const QString &folder, const QString &wanted) {
    std::lock_guard lock(m_mutex);
    QSet<QString> &names = namesOf(folder);
    const QString name = freeName(wanted, names);
    names.insert(name.toLower());
    names.insert((name + kPartial).toLower());
    return name;
}

void TakenNames::markTaken(const QString &folder, const QString &name) {
    std::lock_guard lock(m_mutex);
    namesOf(folder).insert(name.toLower());
}

void throwFolderGone(const QString &base) {
    throw FileSystemError(QStringLiteral("The destination folder is gone (") + base + QLatin1Char(')'), base, ENOENT,
                          QString(), FileSystemError::Kind::PathNotFound);
}

PreparedFile prepareFile(const QString &base, const QString &relative, const QString &entryName, TakenNames &taken) {
    using Connection = localfolder::Connection;
    const Connection::DirOutcome dirs = Connection::makeDirectories(base, relative);
    if (dirs.state == Connection::DirState::folderGone)
        throwFolderGone(base);
    if (dirs.state == Connection::DirState::failed)
        throw FileSystemError(QStringLiteral("Could not create the folder"), dirs.path, dirs.osCode);

    PreparedFile file;
    file.folder = joined(base, relative);
    file.wanted = entryName;
    for (;;) {
        file.name = taken.claim(file.folder, entryName);
        file.partial = joined(file.folder, file.name) + kPartial;
        // Written since the folder was read: on to the next name.
        if (onDisk(joined(file.folder, file.name))) {
            taken.markTaken(file.folder, file.name);
            continue;
        }
        if (onDisk(file.partial))
            continue;
        return file;
    }
}

QString landFile(const PreparedFile &file, TakenNames &taken, CopyFileOps &ops, bool sync) {
    const QByteArray partialName = QFile::encodeName(file.name + kPartial);
    UniqueFd dir(::open(QFile::encodeName(file.folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        throw FileSystemError(QStringLiteral("Could not open the folder"), file.folder, errno);
    if (sync) {
        // The bytes reach the disk before any name shows them: a crash never leaves
        // a short file under a photo's name.
        UniqueFd partial(::openat(dir.get(), partialName.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!partial.valid())
            throw FileSystemError(QStringLiteral("Could not open the copy"), file.partial, errno);
        if (const int code = ops.syncData(partial.get(), file.partial))
            throw FileSystemError(QStringLiteral("Could not write the copy"), file.partial, code);
    }
    QString name = file.name;
    for (;;) {
        const durable::PlaceOutcome outcome = ops.place(dir.get(), partialName, QFile::encodeName(name), file.folder);
        if (outcome.result == durable::Placement::placed)
            return name;
        if (outcome.result == durable::Placement::failed)
            throw FileSystemError(QStringLiteral("Could not name the copy"), joined(file.folder, name),
                                  outcome.osCode);
        // Something took the name while the copy ran: it stays, the copy moves on.
        taken.markTaken(file.folder, name);
        name = taken.claim(file.folder, file.wanted);
    }
}

} // namespace mv::explorercopy
