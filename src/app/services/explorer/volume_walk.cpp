#include "app/services/explorer/volume_walk.h"

#include "app/core/errors.h"
#include "app/core/unique_fd.h"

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

class Walker {
public:
    Walker(int limit, const CancelToken *stop) : m_limit(limit), m_stop(stop) {}

    void walk(int parentFd, const QByteArray &nativeName, const QString &absolute, const QString &rel)
    {
        if (full())
            return;
        checkStop();
        UniqueFd fd(::openat(parentFd, nativeName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid())
            return;
        std::vector<DirEntry> entries;
        try {
            entries = readFolder(fd.get(), absolute);
        } catch (const FileSystemError &) {
            return;
        }
        for (const DirEntry &d : entries) {
            if (isProjectMarker(d.name))
                return;
        }
        for (const DirEntry &d : entries) {
            if (full())
                return;
            checkStop(); // a camera folder can hold thousands of files
            if (skippedName(d.name))
                continue;
            FileType type = d.type;
            FileStatus status;
            if (type == FileType::unknown) {
                status = statAt(fd.get(), d.nativeName);
                type = status.type;
            }
            if (type == FileType::folder) {
                if (!isSkippedFolder(d.name))
                    walk(fd.get(), d.nativeName, absolute + QLatin1Char('/') + d.name, childOf(rel, d.name));
                continue;
            }
            if (type != FileType::file)
                continue;
            const EntryKind kind = entryKindFor(d.name);
            if (!isMediaKind(kind))
                continue;
            if (status.type == FileType::unknown)
                status = statAt(fd.get(), d.nativeName);
            if (status.type != FileType::file && status.type != FileType::unknown)
                continue; // replaced by something else since the listing
            ExplorerEntry e;
            e.path = childOf(rel, d.name);
            e.name = d.name;
            e.kind = kind;
            e.size = status.size;
            e.modified = status.modified;
            m_found.append(std::move(e));
        }
    }

    bool full() const { return m_found.size() >= m_limit; }
    QList<ExplorerEntry> take() { return std::move(m_found); }

private:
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
        e.name = QFile::decodeName(e.nativeName);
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
        const QFileInfo info(candidate);
        if (!info.isDir())
            continue;
        const QString real = info.canonicalFilePath();
        if (real.isEmpty() || real == realHome || !real.startsWith(realHome + QLatin1Char('/')) || seen.contains(real))
            continue;
        seen.insert(real);
        plan.folders << real.mid(realHome.size() + 1);
    }
    plan.root = realHome;
    return plan;
}

QList<ExplorerEntry> walkMedia(const WalkPlan &plan, int limit, const CancelToken *stop)
{
    Walker walker(limit, stop);
    const QByteArray nativeRoot = QFile::encodeName(plan.root);
    UniqueFd rootFd(::open(nativeRoot.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.valid())
        return {};
    for (const QString &folder : plan.folders) {
        if (folder.isEmpty()) {
            walker.walk(rootFd.get(), QByteArrayLiteral("."), plan.root, QString());
        } else {
            // A folder of the plan may lie several levels down (an XDG folder moved).
            walker.walk(rootFd.get(), QFile::encodeName(folder), plan.root + QLatin1Char('/') + folder, folder);
        }
    }
    return walker.take();
}

} // namespace mv
