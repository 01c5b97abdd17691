#include "app/services/explorer/volume_walk.h"

#include "app/core/errors.h"
#include "app/core/unique_fd.h"
#include "photolib/native_name.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace mv {

namespace {

FileType typeOfMode(mode_t mode)
{
    if (S_ISDIR(mode))
        return FileType::folder;
    if (S_ISREG(mode))
        return FileType::file;
    if (S_ISLNK(mode))
        return FileType::link;
    return FileType::special;
}

FileType typeOfDirent(unsigned char type)
{
    switch (type) {
    case DT_DIR:
        return FileType::folder;
    case DT_REG:
        return FileType::file;
    case DT_LNK:
        return FileType::link;
    case DT_UNKNOWN:
        return FileType::unknown;
    default:
        return FileType::special;
    }
}

// A folder holding one of these is a software project: nothing of it is walked.
// Every name a walk meets is checked: compared in place, nothing hashed.
bool isProjectMarker(QStringView name)
{
    static constexpr QLatin1StringView markers[] = {
        QLatin1StringView(".git"),          QLatin1StringView("pubspec.yaml"),   QLatin1StringView("package.json"),
        QLatin1StringView("build.gradle"),  QLatin1StringView("build.gradle.kts"), QLatin1StringView("settings.gradle"),
        QLatin1StringView("Cargo.toml"),    QLatin1StringView("go.mod"),          QLatin1StringView("pom.xml"),
        QLatin1StringView("Podfile"),       QLatin1StringView("CMakeLists.txt"),  QLatin1StringView("Package.swift"),
        QLatin1StringView("requirements.txt"), QLatin1StringView("pyproject.toml"),
    };
    return std::any_of(std::begin(markers), std::end(markers), [name](QLatin1StringView m) { return name == m; });
}

// Folders never entered: system and tool folders, bundles and photo or media libraries.
bool isSkippedFolder(QStringView name)
{
    static constexpr QLatin1StringView names[] = {
        QLatin1StringView("Library"), QLatin1StringView("node_modules"), QLatin1StringView("Applications"),
        QLatin1StringView("Pods"),    QLatin1StringView("DerivedData"),  QLatin1StringView("build")};
    static constexpr QLatin1StringView extensions[] = {
        QLatin1StringView("app"),       QLatin1StringView("photoslibrary"), QLatin1StringView("photolibrary"),
        QLatin1StringView("aplibrary"), QLatin1StringView("fcpbundle"),     QLatin1StringView("imovielibrary"),
        QLatin1StringView("tvlibrary"), QLatin1StringView("musiclibrary"),  QLatin1StringView("lrdata"),
        QLatin1StringView("cocatalog"), QLatin1StringView("bundle"),        QLatin1StringView("framework"),
        QLatin1StringView("xcodeproj"), QLatin1StringView("xcworkspace")};
    if (std::any_of(std::begin(names), std::end(names), [name](QLatin1StringView n) { return name == n; }))
        return true;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0)
        return false;
    const QString extension = name.mid(dot + 1).toString().toLower();
    return std::any_of(std::begin(extensions), std::end(extensions),
                       [&extension](QLatin1StringView e) { return extension == e; });
}

// One folder of a walk, read whole when it is entered: its sub-folders and its photos
// and videos (with their status), in listing order.
struct Listed {
    QString name;
    QByteArray nativeName;
    bool isFolder = false;
    EntryKind kind = EntryKind::other;
    FileStatus status;
};

class Walker {
public:
    Walker(int limit, const CancelToken *stop) : m_limit(limit), m_stop(stop) {}

    // Walks the folder open as `start` (relative path `rel`) depth first. Only the
    // shallow levels keep their folder open; a deeper one is opened again from the
    // nearest open level when one of its sub-folders is entered, so a tree deeper than
    // the open-file limit is walked whole.
    void walk(UniqueFd start, const QString &absolute, const QString &rel)
    {
        if (full())
            return;
        checkStop();
        std::vector<Frame> stack;
        if (!enter(stack, std::move(start), QByteArray(), absolute, rel))
            return;
        while (!stack.empty()) {
            Frame &top = stack.back();
            if (top.next == top.entries.size()) {
                stack.pop_back();
                continue;
            }
            if (full())
                return;
            checkStop(); // a camera folder can hold thousands of files
            const Listed entry = top.entries[top.next++];
            if (!entry.isFolder) {
                ExplorerEntry e;
                e.path = childOf(top.rel, entry.name);
                e.name = entry.name;
                e.kind = entry.kind;
                e.size = entry.status.size;
                e.modified = entry.status.modified;
                m_found.append(std::move(e));
                continue;
            }
            const QString absoluteChild = top.absolute + QLatin1Char('/') + entry.name;
            const QString relChild = childOf(top.rel, entry.name);
            UniqueFd parent = openLevel(stack, stack.size() - 1);
            if (!parent.valid())
                continue;
            UniqueFd child(
                ::openat(parent.get(), entry.nativeName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            parent.reset();
            if (!child.valid())
                continue;
            checkStop();
            enter(stack, std::move(child), entry.nativeName, absoluteChild, relChild);
        }
    }

    bool full() const { return m_found.size() >= m_limit; }
    QList<ExplorerEntry> take() { return std::move(m_found); }

private:
    // Levels that stay open while their sub-folders are walked.
    static constexpr std::size_t kOpenLevels = 32;

    struct Frame {
        UniqueFd fd; // open for the shallow levels only
        QByteArray nativeName; // in the level above
        QString absolute;
        QString rel;
        std::vector<Listed> entries;
        std::size_t next = 0;
    };

    // Reads the folder open as `fd` and pushes it; false when it is skipped whole.
    bool enter(std::vector<Frame> &stack, UniqueFd fd, const QByteArray &nativeName, const QString &absolute,
               const QString &rel)
    {
        std::vector<DirEntry> entries;
        try {
            entries = readFolder(fd.get(), absolute);
        } catch (const FileSystemError &) {
            return false;
        }
        for (const DirEntry &d : entries) {
            if (isProjectMarker(d.name))
                return false;
        }
        Frame frame;
        frame.nativeName = nativeName;
        frame.absolute = absolute;
        frame.rel = rel;
        for (const DirEntry &d : entries) {
            checkStop();
            if (skippedName(d.name))
                continue;
            Listed listed;
            listed.name = d.name;
            listed.nativeName = d.nativeName;
            FileType type = d.type;
            if (type == FileType::unknown) {
                listed.status = statAt(fd.get(), d.nativeName);
                type = listed.status.type;
            }
            if (type == FileType::folder) {
                if (isSkippedFolder(d.name))
                    continue;
                listed.isFolder = true;
                frame.entries.push_back(std::move(listed));
                continue;
            }
            if (type != FileType::file)
                continue;
            listed.kind = entryKindFor(d.name);
            if (!isMediaKind(listed.kind))
                continue;
            if (listed.status.type == FileType::unknown)
                listed.status = statAt(fd.get(), d.nativeName);
            if (listed.status.type != FileType::file && listed.status.type != FileType::unknown)
                continue; // replaced by something else since the listing
            frame.entries.push_back(std::move(listed));
        }
        if (stack.size() < kOpenLevels)
            frame.fd = std::move(fd);
        stack.push_back(std::move(frame));
        return true;
    }

    // The folder of level `index`, open: its own descriptor, or one opened again from
    // the nearest level above that is open, name by name and never through a link.
    static UniqueFd openLevel(const std::vector<Frame> &stack, std::size_t index)
    {
        std::size_t held = index;
        while (!stack[held].fd.valid())
            --held; // the first level is always open
        UniqueFd current(::fcntl(stack[held].fd.get(), F_DUPFD_CLOEXEC, 0));
        for (std::size_t level = held + 1; level <= index && current.valid(); ++level)
            current.reset(::openat(current.get(), stack[level].nativeName.constData(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        return current;
    }

    static QString childOf(const QString &rel, const QString &name)
    {
        return rel.isEmpty() ? name : rel + QLatin1Char('/') + name;
    }

    void checkStop() const
    {
        if (m_stop && m_stop->cancelled())
            throw CopyCancelled();
    }

    int m_limit;
    const CancelToken *m_stop;
    QList<ExplorerEntry> m_found;
};

} // namespace

std::vector<DirEntry> readFolder(int folderFd, const QString &folderPath)
{
    // fdopendir takes the descriptor: give it its own.
    const int own = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        throw FileSystemError(QStringLiteral("Could not list the folder"), folderPath, errno);
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::fdopendir(own), ::closedir);
    if (!dir) {
        const int code = errno;
        ::close(own);
        throw FileSystemError(QStringLiteral("Could not list the folder"), folderPath, code);
    }
    ::rewinddir(dir.get());
    std::vector<DirEntry> entries;
    for (;;) {
        errno = 0;
        const dirent *d = ::readdir(dir.get());
        if (!d) {
            if (errno != 0)
                throw FileSystemError(QStringLiteral("Could not list the folder"), folderPath, errno);
            break;
        }
        const char *n = d->d_name;
        if ((n[0] == '.' && n[1] == 0) || (n[0] == '.' && n[1] == '.' && n[2] == 0))
            continue;
        DirEntry e;
        e.nativeName = QByteArray(n);
        e.name = photolib::nameFromNative(e.nativeName);
        e.type = typeOfDirent(d->d_type);
        entries.push_back(std::move(e));
    }
    return entries;
}

FileStatus statAt(int folderFd, const QByteArray &nativeName)
{
    FileStatus status;
    struct stat st {};
    if (::fstatat(folderFd, nativeName.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return status;
    status.type = typeOfMode(st.st_mode);
    status.size = st.st_size;
    status.modified = Timestamp::fromUs(std::int64_t(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000);
    return status;
}

bool skippedName(const QString &name)
{
    return name.startsWith(QLatin1Char('.')) || name == QLatin1String("System Volume Information") ||
           name == QLatin1String("$RECYCLE.BIN");
}

QByteArray nativePath(const QString &path)
{
    if (std::optional<QByteArray> bytes = photolib::nativeName(path))
        return *bytes;
    return QFile::encodeName(path);
}

WalkPlan homeWalkPlan(const QString &home)
{
    WalkPlan plan;
    plan.root = QDir::cleanPath(home);
    const QString realHome = QFileInfo(plan.root).canonicalFilePath();
    if (realHome.isEmpty())
        return plan;
    QStringList candidates;
    for (QStandardPaths::StandardLocation location :
         {QStandardPaths::PicturesLocation, QStandardPaths::MoviesLocation, QStandardPaths::DesktopLocation,
          QStandardPaths::DownloadLocation, QStandardPaths::DocumentsLocation})
        candidates << QStandardPaths::writableLocation(location);
    for (const char *name : {"Pictures", "Movies", "Videos", "Desktop", "Downloads", "Documents"})
        candidates << QDir(plan.root).filePath(QString::fromLatin1(name));
    QSet<QString> seen;
    for (const QString &candidate : candidates) {
        if (candidate.isEmpty())
            continue;
        // Entry paths are relative to the home folder as written: a folder is walked
        // under the name its path has there, wherever a link of it leads.
        const QString clean = QDir::cleanPath(candidate);
        QString rel;
        for (const QString &prefix : {plan.root, realHome}) {
            if (clean.startsWith(prefix + QLatin1Char('/'))) {
                rel = clean.mid(prefix.size() + 1);
                break;
            }
        }
        const QFileInfo info(clean);
        if (rel.isEmpty() || !info.isDir())
            continue;
        const QString real = info.canonicalFilePath();
        // The home folder itself, or a folder holding it, would be the whole disk.
        if (real.isEmpty() || real == realHome || realHome.startsWith(real + QLatin1Char('/')) || real == u"/" ||
            seen.contains(real))
            continue;
        seen.insert(real);
        plan.folders << rel;
    }
    return plan;
}

QList<ExplorerEntry> walkMedia(const WalkPlan &plan, int limit, const CancelToken *stop)
{
    Walker walker(limit, stop);
    UniqueFd rootFd(::open(nativePath(plan.root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A source whose own folder cannot be read has no roll to show: that is a failure,
    // not an empty card. Folders below it that cannot be read are left out.
    if (!rootFd.valid())
        throw FileSystemError(QStringLiteral("Could not list the folder"), plan.root, errno);
    for (const QString &folder : plan.folders) {
        if (walker.full())
            break;
        if (folder.isEmpty()) {
            walker.walk(UniqueFd(::fcntl(rootFd.get(), F_DUPFD_CLOEXEC, 0)), plan.root, QString());
            continue;
        }
        // A folder of the plan may lie several levels down (an XDG folder moved), and may
        // be a link the user made: opened as its path leads.
        UniqueFd start(::openat(rootFd.get(), nativePath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (start.valid())
            walker.walk(std::move(start), plan.root + QLatin1Char('/') + folder, folder);
    }
    return walker.take();
}

// ---- VolumeTree ----

namespace {

void throwNotInside(const QString &path, int code)
{
    throw FileSystemError(QStringLiteral("Not a path inside the source"), path, code);
}

// The path's segments as the file system's bytes; a segment no file name maps to
// cannot name anything here.
QList<QByteArray> nativeSegments(const QString &path, const QString &shown)
{
    QList<QByteArray> out;
    if (path.isEmpty())
        return out;
    for (const QStringView segment : QStringView(path).split(QLatin1Char('/'))) {
        const std::optional<QByteArray> bytes = photolib::nativeName(segment);
        if (!bytes || bytes->isEmpty() || *bytes == "." || *bytes == "..")
            throwNotInside(shown, EINVAL);
        out << *bytes;
    }
    return out;
}

// Opens `name` beneath `dirFd` without following a link; a link found there says so.
UniqueFd openBeneath(int dirFd, const QByteArray &name, int flags, const QString &shown, const QString &failure)
{
    UniqueFd fd(::openat(dirFd, name.constData(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid())
        return fd;
    const int code = errno;
    struct stat st {};
    if (code == ELOOP ||
        (code == ENOTDIR && ::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)))
        throwNotInside(shown, ELOOP);
    throw FileSystemError(failure, shown, code);
}

} // namespace

VolumeTree::VolumeTree(QString root, QStringList followed) : m_root(std::move(root)), m_followed(std::move(followed))
{
}

QString VolumeTree::absolute(const QString &path) const
{
    if (path.isEmpty())
        return m_root;
    return m_root.endsWith(QLatin1Char('/')) ? m_root + path : m_root + QLatin1Char('/') + path;
}

bool VolumeTree::followsTopLevel(const QString &name) const { return m_followed.contains(name); }

UniqueFd VolumeTree::openRoot(const QString &failure) const
{
    // The root is where the user or the system put it: a link to it is followed.
    UniqueFd fd(::open(nativePath(m_root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        throw FileSystemError(failure, m_root, errno);
    return fd;
}

UniqueFd VolumeTree::openParent(const QString &path, QByteArray *last, const QString &failure) const
{
    const QString shown = absolute(path);
    QList<QByteArray> segments = nativeSegments(path, shown);
    UniqueFd current = openRoot(failure);
    qsizetype first = 0;
    // A followed folder is opened through its link, then everything below it beneath it.
    for (const QString &followed : m_followed) {
        if (followed.isEmpty() || !path.startsWith(followed + QLatin1Char('/')))
            continue;
        const qsizetype depth = followed.count(QLatin1Char('/')) + 1;
        UniqueFd inner(::openat(current.get(), nativePath(followed).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!inner.valid())
            throw FileSystemError(failure, absolute(followed), errno);
        current = std::move(inner);
        first = depth;
        break;
    }
    for (qsizetype i = first; i + 1 < segments.size(); ++i)
        current = openBeneath(current.get(), segments[i], O_RDONLY | O_DIRECTORY, shown, failure);
    *last = segments.isEmpty() ? QByteArray() : segments.last();
    return current;
}

UniqueFd VolumeTree::openFolder(const QString &path) const
{
    const QString failure = QStringLiteral("Could not list the folder");
    if (path.isEmpty())
        return openRoot(failure);
    if (m_followed.contains(path)) {
        nativeSegments(path, absolute(path));
        UniqueFd root = openRoot(failure);
        UniqueFd fd(::openat(root.get(), nativePath(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.valid())
            throw FileSystemError(failure, absolute(path), errno);
        return fd;
    }
    QByteArray last;
    UniqueFd parent = openParent(path, &last, failure);
    return openBeneath(parent.get(), last, O_RDONLY | O_DIRECTORY, absolute(path), failure);
}

UniqueFd VolumeTree::openFile(const QString &path) const
{
    const QString failure = QStringLiteral("Could not open the file");
    QByteArray last;
    UniqueFd parent = openParent(path, &last, failure);
    return openBeneath(parent.get(), last, O_RDONLY | O_NONBLOCK, absolute(path), failure);
}

void VolumeTree::checkNoLinks(const QString &path) const
{
    try {
        QByteArray last;
        UniqueFd parent = openParent(path, &last, QStringLiteral("Could not open the file"));
        struct stat st {};
        if (::fstatat(parent.get(), last.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            throwNotInside(absolute(path), ELOOP);
    } catch (const FileSystemError &e) {
        if (e.osCode() == ELOOP || e.osCode() == EINVAL)
            throw;
        // A part that is missing or unreadable is for whoever opens the file to report.
    }
}

} // namespace mv
