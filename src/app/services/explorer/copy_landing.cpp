/*
 * Brings a copy into a destination folder in two phases, so that an unfinished file never carries
 * its final name. prepareFile checks the folder, opens or makes the subfolder, claims a free name
 * and creates a partial file; once the bytes are written, landFile optionally syncs them and
 * renames the partial without replacing anything. Both draw names from one mutex-guarded
 * TakenNames, so parallel copies do not pick the same one. DestinationFolder remembers which
 * directory was opened, so a path that now leads elsewhere is noticed. dropPartial clears up a
 * copy that did not land.
 */
#include "app/services/explorer/copy_landing.h"

#include "app/core/errors.h"
#include "app/services/explorer/volume_walk.h"
#include "photolib/native_name.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv::explorercopy {

namespace {

const QString kPartial = QString::fromLatin1(durable::kPartialSuffix);

// An empty name gives the folder itself, which is what an empty relative path means to
// prepareFile. The slash test keeps "/" plus "a" at "/a" instead of "//a".
QString joined(const QString &folder, const QString &name) {
    if (name.isEmpty())
        return folder;
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// Name limits count bytes, not characters: an "é" is one QChar but two bytes in UTF-8.
qsizetype byteLength(const QString &name) { return nativeBytes(name).size(); }

// `text` without its last characters, so that its bytes plus `reserved` fit `maxBytes`;
// a surrogate pair (or an escaped byte) is never split.
QString cutToFit(QString text, qsizetype reserved, int maxBytes) {
    while (!text.isEmpty() && byteLength(text) + reserved > maxBytes) {
        text.chop(1);
        // chop(1) removes one UTF-16 unit. When that was the low half of a pair, the high half is
        // now last and has to go too.
        if (!text.isEmpty() && text.back().isHighSurrogate())
            text.chop(1);
    }
    return text;
}



// A partial's name is only ever seen by people in a listing of leftovers: text that
// every layer can carry (a name that is not UTF-8 shows its odd bytes as U+FFFD).
QByteArray partialHint(const QString &name) { return photolib::readableName(name).toUtf8(); }

} // namespace

// Through /proc the path leads to the open directory itself, even if that was renamed meanwhile.
// Such a path works only in this process and only while `folderFd` stays open. Where /proc/self/fd
// is not available, the ordinary path is used; this is tested once per process.
QString pathThrough(int folderFd, const QString &folder, const QByteArray &partialName) {
    static const bool procFds = ::access("/proc/self/fd", X_OK) == 0;
    const QString name = QString::fromUtf8(partialName);
    if (!procFds)
        return joined(folder, name);
    return QStringLiteral("/proc/self/fd/") + QString::number(folderFd) + QLatin1Char('/') + name;
}

QString safeName(const QString &name) {
    QString safe = name;
    for (QChar &c : safe) {
        const char16_t u = c.unicode();
        if (u == u'/' || u == u'\\' || u == u':' || u < 0x20 || u == 0x7f)
            c = QLatin1Char('_');
    }
    // Trimming follows the replacement, so a leading tab is already "_" and stays, while blanks
    // go: " .. " becomes "..", which would mean the parent folder and so turns into "item".
    safe = safe.trimmed();
    if (safe.isEmpty() || safe == QLatin1String(".") || safe == QLatin1String(".."))
        return QStringLiteral("item");
    return safe;
}

// A name without a native form falls back to its readable text in UTF-8, so this always yields
// bytes.
QByteArray nativeBytes(const QString &name) {
    if (std::optional<QByteArray> bytes = photolib::nativeName(name))
        return *bytes;
    return photolib::readableName(name).toUtf8();
}

int nameMaxOf(int folderFd) {
    const long max = ::fpathconf(folderFd, _PC_NAME_MAX);
    // fpathconf answers -1 both on failure and for "no limit"; these and values of 4096 or more
    // become 255.
    return max > 0 && max < 4096 ? int(max) : 255;
}

// Shortens the stem and keeps the tail whole: "holiday" and ".jpg" in 8 bytes leave 4 for the
// stem, giving "holi.jpg". A tail that fills the limit alone is cut along with the rest. A limit
// of 0 or less means no limit.
QString fittedName(const QString &stem, const QString &tail, int maxBytes) {
    if (maxBytes <= 0)
        return stem + tail;
    const qsizetype tailBytes = byteLength(tail);
    if (tailBytes >= maxBytes)
        return cutToFit(stem + tail, 0, maxBytes);
    return cutToFit(stem, tailBytes, maxBytes) + tail;
}

// `taken` must hold lower-case names, so "IMG.JPG" and "img.jpg" collide as they would on a
// case-insensitive volume. With "a.jpg" taken the answer is "a (2).jpg"; the number belongs to the
// tail, so shortening a long name does not normally cut it off. None once the numbers up to
// kMaxNameTries are used up.
std::optional<QString> freeName(const QString &name, const QSet<QString> &taken, int maxBytes) {
    // Only a dot after the first character starts an extension: ".profile" is all stem, and
    // "a.tar.gz" splits into "a.tar" and ".gz".
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString extension = dot > 0 ? name.mid(dot) : QString();
    const QString first = fittedName(stem, extension, maxBytes);
    if (!taken.contains(first.toLower()) && !taken.contains((first + kPartial).toLower()))
        return first;
    for (int n = 2; n <= kMaxNameTries; ++n) {
        const QString candidate =
            fittedName(stem, QStringLiteral(" (") + QString::number(n) + QLatin1Char(')') + extension, maxBytes);
        if (!taken.contains(candidate.toLower()))
            return candidate;
    }
    return std::nullopt;
}

void throwFolderGone(const QString &base) {
    throw FileSystemError(QStringLiteral("The destination folder is gone (") + base + QLatin1Char(')'), base, ENOENT,
                          QString(), FileSystemError::Kind::PathNotFound);
}

DestinationFolder::DestinationFolder(QString path, UniqueFd fd, dev_t device, ino_t inode)
    : m_path(std::move(path)), m_fd(std::move(fd)), m_device(device), m_inode(inode) {}

std::shared_ptr<const DestinationFolder> DestinationFolder::open(const QString &path) {
    UniqueFd fd(::open(nativePath(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT || errno == ENOTDIR)
            throwFolderGone(path);
        throw FileSystemError(QStringLiteral("Could not open the folder"), path, errno);
    }
    struct stat st {};
    // Read from the descriptor, not the path, so the remembered identity is that of the directory
    // actually opened.
    if (::fstat(fd.get(), &st) != 0)
        throw FileSystemError(QStringLiteral("Could not open the folder"), path, errno);
    return std::shared_ptr<const DestinationFolder>(new DestinationFolder(path, std::move(fd), st.st_dev, st.st_ino));
}

// Looks the path up afresh and compares device and inode. After an unmount the path may still name
// a directory, the bare mount point, but its device differs. Any failure of stat also counts as
// gone.
bool DestinationFolder::stillThere() const {
    struct stat st {};
    return ::stat(nativePath(m_path).constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == m_device &&
           st.st_ino == m_inode;
}

void DestinationFolder::check() const {
    if (!stillThere())
        throwFolderGone(m_path);
}

UniqueFd DestinationFolder::openFolder(const QString &relative) const {
    // Works on a duplicate, since the walk closes each folder as it moves on and the destination's
    // own descriptor must stay open. An empty `relative` returns this duplicate.
    UniqueFd current(::fcntl(m_fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!current.valid())
        throw FileSystemError(QStringLiteral("Could not open the folder"), m_path, errno);
    QString path = m_path;
    for (const QString &segment : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        path = joined(path, segment);
        const QByteArray name = nativeBytes(segment);
        bool made = false;
        // Creating first and accepting EEXIST leaves no gap between a check and the creation, so
        // two copies may make the same folder at once.
        if (::mkdirat(current.get(), name.constData(), 0777) == 0)
            made = true;
        else if (errno != EEXIST)
            throw FileSystemError(QStringLiteral("Could not create the folder"), path, errno);
        // A folder of that name may be a link the user made: followed, as a path would be.
        UniqueFd next(::openat(current.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!next.valid()) {
            const int code = errno;
            throw FileSystemError(QStringLiteral("Could not create the folder"), path, code);
        }
        // The new name survives a power cut once its parent is synced.
        if (made)
            ::fsync(current.get());
        current = std::move(next);
    }
    return current;
}

// The caller must hold m_mutex, as claim does. A folder is read from disk only on its first use;
// after that the set grows through claim and markTaken.
QSet<QString> &TakenNames::namesOf(const QString &folder, int folderFd) {
    auto found = m_folders.find(folder);
    if (found != m_folders.end())
        return *found;
    // Partials of runs that died (killed, crashed, power lost) go before the folder is read.
    durable::removeAbandonedPartials(folderFd);
    QSet<QString> names;
    // A folder that cannot be read holds nothing we know of: the no-replace rename
    // still keeps whatever is there.
    try {
        for (const DirEntry &entry : readFolder(folderFd, folder))
            names.insert(entry.name.toLower());
    } catch (const FileSystemError &) {
    }
    return *m_folders.insert(folder, names);
}

QString TakenNames::claim(const QString &folder, int folderFd, const QString &wanted, int maxBytes) {
    std::lock_guard lock(m_mutex);
    QSet<QString> &names = namesOf(folder, folderFd);
    const std::optional<QString> name = freeName(wanted, names, maxBytes);
    if (!name)
        throw FileSystemError(QStringLiteral("No free name for the copy"), joined(folder, wanted), EEXIST);
    names.insert(name->toLower());
    // The partial's name is reserved along with the final one, under the same lock, so no later
    // claim hands it out as a first choice.
    names.insert((*name + kPartial).toLower());
    return *name;
}

void TakenNames::markTaken(const QString &folder, const QString &name) {
    std::lock_guard lock(m_mutex);
    auto found = m_folders.find(folder);
    // A folder not read yet is left out on purpose: a set holding just this name would make
    // namesOf take the folder as read and miss all its other files.
    if (found != m_folders.end())
        found->insert(name.toLower());
}

PreparedFile prepareFile(const std::shared_ptr<const DestinationFolder> &destination, const QString &relative,
                         const QString &entryName, TakenNames &taken) {
    // Comes before openFolder, which would otherwise create subfolders in a directory the path no
    // longer reaches.
    destination->check();
    PreparedFile file;
    file.destination = destination;
    file.folder = joined(destination->path(), relative);
    file.wanted = entryName;
    auto folderFd = std::make_shared<UniqueFd>(destination->openFolder(relative));
    file.folderFd = folderFd;
    file.nameMax = nameMaxOf(folderFd->get());
    for (int attempt = 0;; ++attempt) {
        file.name = taken.claim(file.folder, folderFd->get(), entryName, file.nameMax);
        struct stat st {};
        // ENOENT is the answer hoped for. Links are not followed, so a dangling link also counts
        // as a taken name.
        if (::fstatat(folderFd->get(), nativeBytes(file.name).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                throw FileSystemError(QStringLiteral("Could not look at the name"), joined(file.folder, file.name),
                                      errno);
            break;
        }
        // Written since the folder was read: on to the next name.
        taken.markTaken(file.folder, file.name);
        if (attempt >= kMaxNameTries)
            throw FileSystemError(QStringLiteral("No free name for the copy"), joined(file.folder, entryName), EEXIST);
    }
    QByteArray partialName;
    const int fd = durable::createLockedPartial(folderFd->get(), partialHint(file.name), file.nameMax, &partialName);
    if (fd < 0)
        throw FileSystemError(QStringLiteral("Could not create the copy"), joined(file.folder, file.name), errno);
    file.partialFd = std::make_shared<UniqueFd>(fd);
    file.partialName = partialName;
    // This path may run through folderFd, so it is good only while `file` or another owner keeps
    // that descriptor open.
    file.partial = pathThrough(folderFd->get(), file.folder, partialName);
    return file;
}

// Returns the name the copy ended up with, which may differ from file.name. When it throws, it
// does not remove the partial itself; dropPartial does that.
QString landFile(const PreparedFile &file, TakenNames &taken, durable::FileOps &ops, bool sync) {
    const int dir = file.folderFd->get();
    const QString shown = joined(file.folder, QString::fromUtf8(file.partialName));
    if (sync) {
        // The bytes reach the disk before any name shows them: a crash never leaves
        // a short file under a photo's name.
        UniqueFd partial(::openat(dir, file.partialName.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!partial.valid())
            throw FileSystemError(QStringLiteral("Could not open the copy"), shown, errno);
        if (const int code = ops.syncData(partial.get(), shown))
            throw FileSystemError(QStringLiteral("Could not write the copy"), shown, code);
    }
    // Only a name the user can still reach counts as copied.
    file.destination->check();
    QString name = file.name;
    for (int attempt = 0;; ++attempt) {
        const durable::PlaceOutcome outcome = ops.placeWithoutReplacing(dir, file.partialName, dir, nativeBytes(name), file.folder);
        if (outcome.result == durable::Placement::placed)
            return name;
        if (outcome.result == durable::Placement::failed)
            throw FileSystemError(QStringLiteral("Could not name the copy"), joined(file.folder, name),
                                  outcome.osCode);
        if (attempt >= kMaxNameTries)
            throw FileSystemError(QStringLiteral("No free name for the copy"), joined(file.folder, file.wanted),
                                  EEXIST);
        // Something took the name while the copy ran: it stays, the copy moves on.
        taken.markTaken(file.folder, name);
        // Starts again from the wanted name, not the one just lost: after "a (2).jpg" comes "a
        // (3).jpg", not "a (2) (2).jpg".
        name = taken.claim(file.folder, dir, file.wanted, file.nameMax);
    }
}

// Reports failure by return value instead of throwing: errno when the folder cannot be opened,
// else the result of syncFolder.
int syncFolderAt(durable::FileOps &ops, const QString &folder) {
    UniqueFd fd(::open(nativePath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return errno;
    return ops.syncFolder(fd.get(), folder);
}

void dropPartial(const PreparedFile &file) {
    // Does nothing for a file whose partial was never created; a failing unlink is ignored.
    if (file.folderFd && !file.partialName.isEmpty())
        ::unlinkat(file.folderFd->get(), file.partialName.constData(), 0);
}

} // namespace mv::explorercopy
