/*
 * Moves a file into a Trash folder by renaming it, so its contents are never copied. The Trash
 * under the user's data folder is tried first; a file on another file system goes to a Trash at
 * the top of its own mount. Either way an exclusively created .trashinfo record claims a name in
 * "info" before the file is renamed into "files" under that name. Functions that return optional
 * text give nothing on success and the error message otherwise.
 */
#include "photolib/trash.h"

#include "photolib/native_name.h"

#include <QFile>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace mv::photolib {
namespace {

// Counted in bytes, not characters, and the record's name must fit as well as the file's.
constexpr int kMaxNameBytes = 255;
constexpr QByteArrayView kInfoSuffix = ".trashinfo";

QString errorText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }
QString shown(const QByteArray &path) { return escapedName(path); }

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same descriptor twice.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// "/a/b" gives "/a" and "/a" gives "/". "/" is its own parent, which is what the upward loops and
// the recursion below test for to stop.
QByteArray parentOf(const QByteArray &path) {
    const qsizetype slash = path.lastIndexOf('/');
    return slash <= 0 ? QByteArray("/") : path.left(slash);
}

QByteArray baseName(const QByteArray &path) { return path.mid(path.lastIndexOf('/') + 1); }

// Makes `path` and any missing folder above it, each new one private (0700). Answers
// the errno that stopped it, or 0.
int makeFolders(const QByteArray &path) {
    struct stat st {};
    if (::stat(path.constData(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    // Only a missing folder is worth making; any other error, such as a denied search, is passed
    // up.
    if (errno != ENOENT)
        return errno;
    const QByteArray parent = parentOf(path);
    if (parent != path) {
        if (const int error = makeFolders(parent))
            return error;
    }
    // Another process may make the folder after the first stat. EEXIST is therefore no failure
    // here, and the second stat decides whether what exists is a folder.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return errno;
    if (::stat(path.constData(), &st) != 0)
        return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// A Trash folder's "files" and "info", made 0700 when missing. Neither may be a link.
struct TrashFolders {
    QByteArray root;
    // Owned descriptors, -1 while not open. The destructor closes whichever were opened, so a
    // failure halfway through openFolders leaks nothing.
    int files = -1;
    int info = -1;
    ~TrashFolders() {
        if (files >= 0)
            ::close(files);
        if (info >= 0)
            ::close(info);
    }
};

int openSubfolder(const QByteArray &trash, const char *name, int *fd) {
    const QByteArray path = trash + '/' + name;
    // EEXIST also covers a link or a plain file of that name; O_NOFOLLOW and O_DIRECTORY make the
    // open refuse those.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return errno;
    *fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return *fd < 0 ? errno : 0;
}

std::optional<QString> openFolders(const QByteArray &trash, TrashFolders *out) {
    out->root = trash;
    int error = openSubfolder(trash, "files", &out->files);
    if (!error)
        error = openSubfolder(trash, "info", &out->info);
    if (error)
        return QStringLiteral("the Trash folder %1 cannot be used: %2").arg(shown(trash), errorText(error));
    return std::nullopt;
}

// Path= of a .trashinfo: each byte outside the unreserved URI characters and "/" as %XX.
QByteArray percentEncoded(const QByteArray &path) {
    // "/a b" becomes "/a%20b". A newline in a name becomes %0A, so it cannot start a new line in
    // the record.
    QByteArray out;
    out.reserve(path.size());
    for (const char ch : path) {
        // Plain char may be signed; without the cast a byte such as 0xC3 would be printed as a
        // sign-extended negative number.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || c == '/') {
            out.append(ch);
        } else {
            // Holds "%", two digits and the terminating NUL; only the first three are appended.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out.append(hex, 3);
        }
    }
    return out;
}

QByteArray deletionDate() {
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    char text[32];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return QByteArray(text, static_cast<qsizetype>(n));
}

// The name of the `n`th try (1: the file's own): "IMG.2.JPG", shortened before the
// extension so that its ".trashinfo" still fits in a name.
QByteArray candidateName(const QByteArray &name, int n) {
    // A dot at position 0 starts a hidden name, not an extension, so the second try for ".nomedia"
    // is ".nomedia.2".
    const qsizetype dot = name.lastIndexOf('.');
    QByteArray stem = dot > 0 ? name.left(dot) : name;
    const QByteArray ext = dot > 0 ? name.mid(dot) : QByteArray();
    const QByteArray number = n > 1 ? '.' + QByteArray::number(n) : QByteArray();
    // For "IMG.JPG" on the second try: 255 - 10 for ".trashinfo" - 4 for ".JPG" - 2 for ".2"
    // leaves 239 bytes of stem.
    const qsizetype room = kMaxNameBytes - kInfoSuffix.size() - ext.size() - number.size();
    if (room < 1)
        return QByteArray("file") + number; // an extension that alone fills a name
    if (stem.size() > room) {
        qsizetype cut = room;
        // stem[cut] is the first byte dropped. While it is a continuation byte (10xxxxxx) the cut
        // would split a character, so it moves back to that character's lead byte.
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80)
            --cut; // not inside a UTF-8 sequence
        // A stem of nothing but continuation bytes is not UTF-8 and has no boundary to find, so it
        // is cut at the full room.
        stem.truncate(cut > 0 ? cut : room);
    }
    return stem + number + ext;
}

int renameNoReplace(const QByteArray &from, int toDir, const QByteArray &to) {
    // With RENAME_NOREPLACE the kernel answers EEXIST instead of overwriting a file already at the
    // target.
    if (::syscall(SYS_renameat2, AT_FDCWD, from.constData(), toDir, to.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    // EINVAL means the file system lacks the flag, ENOSYS that the kernel lacks the call. Other
    // errors, including EEXIST and EXDEV, go back to moveInto, which treats those two specially.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without the flag: the .trashinfo claimed the name, and the check
    // below found it free.
    return ::renameat(AT_FDCWD, from.constData(), toDir, to.constData()) == 0 ? 0 : errno;
}

// otherFileSystem is kept apart from failed because moveToTrash can still try the Trash of the
// file's own mount.
enum class Moved { done, otherFileSystem, failed };

// Moves `path` into `folders`, recording `recordedPath` in its .trashinfo.
Moved moveInto(const TrashFolders &folders, const QByteArray &path, const QByteArray &recordedPath, QString *error) {
    const QByteArray name = baseName(path);
    // Built once for all tries: the record names where the file came from, not the name it gets in
    // the Trash.
    const QByteArray info = "[Trash Info]\nPath=" + percentEncoded(recordedPath) + "\nDeletionDate=" + deletionDate() + '\n';
    for (int n = 1; n <= 10000; ++n) {
        const QByteArray candidate = candidateName(name, n);
        const QByteArray infoName = candidate + kInfoSuffix.toByteArray();
        // O_EXCL makes creation the claim: of two processes trying the same name, one succeeds and
        // the other gets EEXIST and tries the next number.
        const int infoFd = ::openat(folders.info, infoName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (infoFd < 0) {
            if (errno == EEXIST)
                continue;
            *error = QStringLiteral("the Trash folder %1 cannot be written: %2").arg(shown(folders.root), errorText(errno));
            return Moved::failed;
        }
        Fd claimed(infoFd);
        // Every exit after the claim that does not move the file has to call this, or a record
        // without a file stays behind.
        auto unclaim = [&] { ::unlinkat(folders.info, infoName.constData(), 0); };
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW makes a dangling link count as taken too.
        if (::fstatat(folders.files, candidate.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            unclaim(); // a file without its .trashinfo holds the name
            continue;
        }
        // The record is written and synced before the rename, so the file does not enter the Trash
        // ahead of the note of where it came from.
        if (::write(infoFd, info.constData(), static_cast<size_t>(info.size())) != info.size() || ::fsync(infoFd) != 0) {
            // Saved first, because unlinkat in unclaim() may overwrite errno.
            const int e = errno;
            unclaim();
            *error = QStringLiteral("the Trash folder %1 cannot be written: %2").arg(shown(folders.root), errorText(e));
            return Moved::failed;
        }
        const int renamed = renameNoReplace(path, folders.files, candidate);
        // Something took the name in "files" after the check above, so the next number is tried.
        if (renamed == EEXIST) {
            unclaim();
            continue;
        }
        if (renamed != 0) {
            unclaim();
            if (renamed == EXDEV)
                return Moved::otherFileSystem;
            *error = QStringLiteral("%1 could not be moved to %2: %3").arg(shown(path), shown(folders.root), errorText(renamed));
            return Moved::failed;
        }
        ::fsync(folders.files);
        return Moved::done;
    }
    *error = QStringLiteral("no free name for %1 in %2").arg(shown(name), shown(folders.root));
    return Moved::failed;
}

// Octal escapes of /proc/self/mountinfo ("\040" for a space).
QByteArray unescapeMountPath(const QByteArray &field) {
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        // Needs three characters after the backslash. "\040" is octal 40, that is 32, a space;
        // "\777" would be 511, no byte, and is kept as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int value = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok && value < 256) {
                out.append(char(value));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    return out;
}

// The mount point that holds `folder` (a real path): the longest mount point that is
// it or above it. Without the mount table, the highest folder above it on the same
// device.
QByteArray mountTopOf(const QByteArray &folder) {
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    QByteArray best;
    if (table.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = table.readAll().split('\n');
        for (const QByteArray &line : lines) {
            // Splitting at spaces works because the table escapes spaces inside paths; the fifth
            // field is the mount point.
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() < 5)
                continue;
            const QByteArray point = unescapeMountPath(fields[4]);
            // The added slash keeps "/mnt/a" from claiming "/mnt/ab".
            const bool holds = point == "/" || folder == point || folder.startsWith(point + '/');
            // Both "/" and "/media/usb" hold "/media/usb/pics"; the longer is the mount the folder
            // is really on.
            if (holds && point.size() > best.size())
                best = point;
        }
        if (!best.isEmpty())
            return best;
    }
    struct stat st {};
    if (::stat(folder.constData(), &st) != 0)
        return folder;
    QByteArray top = folder;
    while (top != "/") {
        const QByteArray parent = parentOf(top);
        struct stat ps {};
        // A change of device means the parent belongs to another mount, so the current folder is
        // the top.
        if (::stat(parent.constData(), &ps) != 0 || ps.st_dev != st.st_dev)
            break;
        top = parent;
    }
    return top;
}

// The Trash of the mount at `top` for this user, made when missing.
std::optional<QString> openTopTrash(const QByteArray &top, TrashFolders *out) {
    const QByteArray uid = QByteArray::number(static_cast<qulonglong>(::getuid()));
    // Empty for the root, so that the paths below start with one slash and not two.
    const QByteArray base = top == "/" ? QByteArray() : top;
    const QByteArray shared = base + "/.Trash";
    struct stat st {};
    QByteArray trash;
    // A shared .Trash counts only as a real folder with the sticky bit, which stops users from
    // removing each other's entries. lstat makes a link fail the test; the user's own .Trash-uid
    // is used instead.
    if (::lstat(shared.constData(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX))
        trash = shared + '/' + uid;
    else
        trash = base + "/.Trash-" + uid;
    if (::mkdir(trash.constData(), 0700) != 0 && errno != EEXIST)
        return QStringLiteral("no Trash can be made on the file system at %1: %2").arg(shown(top), errorText(errno));
    // mkdir accepted anything already there, so this checks that it is a real folder, not a link,
    // and owned by this user.
    if (::lstat(trash.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return QStringLiteral("the Trash folder %1 is not a folder of this user").arg(shown(trash));
    return openFolders(trash, out);
}

// The device of `path`, or of the nearest folder above it that exists.
dev_t deviceOfNearest(QByteArray path) {
    struct stat st {};
    // The Trash may not exist yet; once made, it will normally be on the device of its nearest
    // existing parent.
    while (::stat(path.constData(), &st) != 0) {
        const QByteArray parent = parentOf(path);
        if (parent == path)
            return 0;
        path = parent;
    }
    return st.st_dev;
}

} // namespace

// Leaves m_home empty when neither variable holds an absolute path, and moveToTrash then refuses
// each file.
Trash::Trash() {
    QByteArray data = qgetenv("XDG_DATA_HOME");
    if (data.isEmpty() || !data.startsWith('/')) { // the specification ignores a relative one
        const QByteArray home = qgetenv("HOME");
        if (home.isEmpty() || !home.startsWith('/'))
            return;
        data = home + "/.local/share";
    }
    while (data.size() > 1 && data.endsWith('/'))
        data.chop(1);
    m_home = data + "/Trash";
}

std::optional<QString> Trash::moveToTrash(const QByteArray &path) const {
    if (!path.startsWith('/'))
        return QStringLiteral("%1 is not an absolute path").arg(shown(path));
    // lstat looks at a link itself, not its target: the link is what gets moved, and a dangling
    // one can be trashed too.
    struct stat file {};
    if (::lstat(path.constData(), &file) != 0)
        return QStringLiteral("%1: %2").arg(shown(path), errorText(errno));

    if (m_home.isEmpty())
        return QStringLiteral("there is no home folder for the Trash (HOME is not set)");
    QString error;
    // Compared before makeFolders, so no home Trash is created for a file that could not be
    // renamed into it.
    bool otherFileSystem = deviceOfNearest(m_home) != file.st_dev;
    if (!otherFileSystem) {
        if (const int e = makeFolders(m_home))
            return QStringLiteral("the Trash folder %1 cannot be made: %2").arg(shown(m_home), errorText(e));
        TrashFolders home;
        if (auto failed = openFolders(m_home, &home))
            return failed;
        // The home Trash records the full absolute path, unlike the Trash of a mount below.
        switch (moveInto(home, path, path, &error)) {
        case Moved::done:
            return std::nullopt;
        case Moved::failed:
            return error;
        case Moved::otherFileSystem: // the same device under another mount (a bind mount)
            otherFileSystem = true;
            break;
        }
    }

    // Mount points are matched as text, so links in the folder must be resolved first. Only the
    // parent is resolved; resolving the whole path would turn a link into its target. The result
    // is allocated by realpath and freed once copied.
    char *real = ::realpath(parentOf(path).constData(), nullptr);
    if (!real)
        return QStringLiteral("%1: %2").arg(shown(parentOf(path)), errorText(errno));
    const QByteArray folder(real);
    std::free(real);
    const QByteArray top = mountTopOf(folder);
    TrashFolders topTrash;
    if (auto failed = openTopTrash(top, &topTrash))
        return failed;
    // Path= is relative to the top of the mount there.
    const QByteArray inside = folder == top ? QByteArray() : folder.mid(top == "/" ? 1 : top.size() + 1);
    // With top "/media/usb" and folder "/media/usb/pics", inside skips 10 + 1 bytes and is "pics",
    // so "a.jpg" is recorded as "pics/a.jpg". A file directly at the top is recorded by its name
    // alone.
    const QByteArray recorded = inside.isEmpty() ? baseName(path) : inside + '/' + baseName(path);
    switch (moveInto(topTrash, path, recorded, &error)) {
    case Moved::done:
        return std::nullopt;
    case Moved::failed:
        return error;
    // moveInto sets no error text for this case and there is no further Trash to try, so the
    // message is made here.
    case Moved::otherFileSystem:
        break;
    }
    return QStringLiteral("no Trash on the file system of %1").arg(shown(path));
}

} // namespace mv::photolib
