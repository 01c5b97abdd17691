#include "app/services/explorer/volume_backend.h"

#include "app/core/errors.h"
#include "app/core/run_in_pool.h"
#include "app/core/unique_fd.h"
#include "app/services/explorer/copy_write.h"
#include "app/services/explorer/host_thumbnail.h"
#include "app/services/explorer/volume_walk.h"
#include "app/services/platform/mac_system.h"
#include "app/services/transport/local_copy.h"
#include "engine/method_channel.h"

#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>

#include <atomic>
#include <cerrno>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv {

namespace {

// Entry paths come from listings, saved selections and peers: one that would leave the
// root is refused before anything is opened.
void checkEntryPath(const QString &path, bool emptyIsRoot)
{
    if (path.isEmpty()) {
        if (emptyIsRoot)
            return;
        throw FileSystemError(QStringLiteral("No file given"), path, EINVAL);
    }
    if (path.startsWith(QLatin1Char('/')) || path.contains(QChar(0)))
        throw FileSystemError(QStringLiteral("Not a path inside the source"), path, EINVAL);
    for (const QStringView segment : QStringView(path).split(QLatin1Char('/'))) {
        if (segment.isEmpty() || segment == u"." || segment == u"..")
            throw FileSystemError(QStringLiteral("Not a path inside the source"), path, EINVAL);
    }
}

QString absoluteOf(const QString &root, const QString &path)
{
    if (path.isEmpty())
        return root;
    return root.endsWith(QLatin1Char('/')) ? root + path : root + QLatin1Char('/') + path;
}

// The tree of a backend. A home folder's own picture, video… folders are followed
// when they are links (the user keeps them on another disk); nothing else is.
VolumeTree treeOf(const QString &root, bool homeLike)
{
    return VolumeTree(root, homeLike ? homeWalkPlan(root).folders : QStringList());
}

// The status of what a link leads to.
FileStatus statThrough(int folderFd, const QByteArray &nativeName)
{
    FileStatus status;
    struct stat st {};
    if (::fstatat(folderFd, nativeName.constData(), &st, 0) != 0 || !S_ISDIR(st.st_mode))
        return status;
    status.type = FileType::folder;
    status.modified = Timestamp::fromUs(std::int64_t(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000);
    return status;
}

QList<ExplorerEntry> listFolder(const VolumeTree &tree, const QString &path)
{
    const QString absolute = tree.absolute(path);
    UniqueFd fd = tree.openFolder(path);
    QList<ExplorerEntry> entries;
    for (const DirEntry &d : readFolder(fd.get(), absolute)) {
        if (skippedName(d.name))
            continue;
        ExplorerEntry e;
        e.path = path.isEmpty() ? d.name : path + QLatin1Char('/') + d.name;
        e.name = d.name;
        FileStatus status = statAt(fd.get(), d.nativeName);
        FileType type = d.type;
        if (status.type != FileType::unknown)
            type = status.type;
        if (type == FileType::link && path.isEmpty() && tree.followsTopLevel(d.name)) {
            status = statThrough(fd.get(), d.nativeName);
            type = status.type;
        }
        if (type != FileType::folder && type != FileType::file)
            continue; // links, FIFOs, sockets, devices
        e.isDir = type == FileType::folder;
        e.kind = entryKindFor(e.name, e.isDir);
        if (!e.isDir)
            e.size = status.size;
        e.modified = status.modified;
        entries << e;
    }
    return sortEntries(std::move(entries));
}

// Progress from the reading thread, delivered on the main thread with the newest
// value only: one queued call at a time, however fast the chunks go.
struct ProgressRelay {
    CopyProgress progress;
    std::atomic<std::int64_t> done{0};
    std::int64_t total = 0;
    std::atomic<bool> queued{false};

    static void report(const std::shared_ptr<ProgressRelay> &relay, std::int64_t done)
    {
        relay->done.store(done, std::memory_order_release);
        if (!relay->progress || relay->queued.exchange(true, std::memory_order_acq_rel))
            return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [relay] {
                relay->queued.store(false, std::memory_order_release);
                relay->progress(relay->done.load(std::memory_order_acquire), relay->total);
            },
            Qt::QueuedConnection);
    }
};

// Whether `path` still leads to the file `opened` describes. A name that leads nowhere
// now does not; other errors (a card pulled) reach the caller.
bool stillAtPath(const VolumeTree &tree, const QString &path, const struct stat &opened)
{
    struct stat now {};
    try {
        UniqueFd again = tree.openFile(path);
        if (::fstat(again.get(), &now) != 0)
            throw FileSystemError(QStringLiteral("Could not read the file's status"), tree.absolute(path), errno);
    } catch (const FileSystemError &e) {
        if (e.kind() == FileSystemError::Kind::PathNotFound)
            return false;
        throw;
    }
    return now.st_dev == opened.st_dev && now.st_ino == opened.st_ino;
}

void copyBlocking(const VolumeTree &tree, const QString &path, const QString &target,
                  const std::shared_ptr<ProgressRelay> &relay, const std::shared_ptr<CancelToken> &token,
                  const CopyTap &tap)
{
    // The source's status first: a missing or odd source fails before the target exists.
    const QString source = tree.absolute(path);
    UniqueFd in = tree.openFile(path);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0)
        throw FileSystemError(QStringLiteral("Could not read the file's status"), source, errno);
    if (!S_ISREG(st.st_mode))
        throw FileSystemError(QStringLiteral("Not a regular file"), source, EINVAL);
    relay->total = st.st_size;
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    UniqueFd out(::open(nativePath(target).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out.valid())
        throw FileSystemError(QStringLiteral("Could not create the copy"), target, errno);

    QByteArray buffer(VolumeBackend::kChunkSize, Qt::Uninitialized);
    std::int64_t count = 0;
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), static_cast<size_t>(buffer.size()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw FileSystemError(QStringLiteral("Could not read the file"), source, errno);
        }
        if (n == 0)
            break;
        if (token && token->cancelled())
            throw CopyCancelled();
        if (tap)
            tap(QByteArrayView(buffer.constData(), n));
        writeCopyChunk(out.get(), QByteArrayView(buffer.constData(), n), target);
        count += n;
        ProgressRelay::report(relay, count);
    }
    // A file written to while it was read: its bytes are of no one moment.
    struct stat after {};
    if (::fstat(in.get(), &after) != 0)
        throw FileSystemError(QStringLiteral("Could not read the file's status"), source, errno);
    if (count != st.st_size || after.st_size != st.st_size || after.st_mtim.tv_sec != st.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != st.st_mtim.tv_nsec || after.st_ctim.tv_sec != st.st_ctim.tv_sec ||
        after.st_ctim.tv_nsec != st.st_ctim.tv_nsec)
        throw SourceChanged();
    // A file put in its place meanwhile (renamed over it, or its folder swapped for
    // another) leaves the one read untouched: the path must still lead to it.
    if (!stillAtPath(tree, path, st))
        throw SourceChanged();
    // Best effort, and only on a file: a file system without nanosecond times keeps
    // what it can; a device given as the target keeps its own.
    struct stat written {};
    if (::fstat(out.get(), &written) == 0 && S_ISREG(written.st_mode)) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
        ::futimens(out.get(), times);
    }
    if (::close(out.release()) != 0)
        throw FileSystemError(QStringLiteral("Could not write the copy"), target, errno);
}

Value volumeThumbnailArguments(const QString &path, int px) { return Value(ValueMap{{"path", path}, {"px", px}}); }

} // namespace

VolumeBackend::VolumeBackend(QString root) : m_root(std::move(root)) {}

VolumeBackend::VolumeBackend(QString root, MacSystem &system) : m_root(std::move(root)), m_system(&system) {}

bool VolumeBackend::isHomeLike() const
{
    const QString home = qEnvironmentVariable("HOME");
    return !home.isEmpty() && QDir::cleanPath(home) == QDir::cleanPath(m_root);
}

QThreadPool &VolumeBackend::walkPool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool();
        p->setMaxThreadCount(2);
        return p;
    }();
    return *pool;
}

QCoro::Task<QList<ExplorerEntry>> VolumeBackend::list(QString path, std::shared_ptr<CancelToken>)
{
    checkEntryPath(path, true);
    QCoro::Task<QList<ExplorerEntry>> listing =
        runInPool(fileSystemPool(), [root = m_root, homeLike = isHomeLike(), path] {
            return listFolder(treeOf(root, homeLike), path);
        });
    QList<ExplorerEntry> entries = co_await std::move(listing);
    co_return entries;
}

QCoro::Task<QList<ExplorerEntry>> VolumeBackend::media(std::shared_ptr<CancelToken> token)
{
    // Nothing of the backend is used once the walk runs: it may be dropped meanwhile.
    const QString root = m_root;
    const bool homeLike = isHomeLike();
    QCoro::Task<QList<ExplorerEntry>> walking = runInPool(walkPool(), [root, homeLike, token] {
        const WalkPlan plan = homeLike ? homeWalkPlan(root) : WalkPlan{root, {QString()}};
        return sortByDate(walkMedia(plan, kMediaLimit, token.get()));
    });
    QList<ExplorerEntry> entries = co_await std::move(walking);
    co_return entries;
}

QCoro::Task<std::optional<QByteArray>> VolumeBackend::thumbnail(ExplorerEntry entry, int px)
{
    checkEntryPath(entry.path, false);
    if (!isMediaKind(entry.kind))
        co_return std::nullopt;
    MacSystem &system = m_system ? *m_system : MacSystem::instance();
    const Value arguments = volumeThumbnailArguments(absoluteOf(m_root, entry.path), px);
    // The host opens the path as it reads: a link on the way would lead it out of the tree.
    QCoro::Task<> checking = runInPool(fileSystemPool(), [root = m_root, homeLike = isHomeLike(), path = entry.path] {
        treeOf(root, homeLike).checkNoLinks(path);
    });
    co_await std::move(checking);
    QCoro::Task<std::optional<QByteArray>> call = hostThumbnail(system, QStringLiteral("file.thumbnail"), arguments);
    std::optional<QByteArray> bytes = co_await std::move(call);
    co_return bytes;
}

QCoro::Task<> VolumeBackend::copyFile(ExplorerEntry entry, QString target, CopyProgress progress,
                                      std::shared_ptr<CancelToken> token, CopyTap tap, SourceDigest)
{
    checkEntryPath(entry.path, false);
    auto relay = std::make_shared<ProgressRelay>();
    relay->progress = std::move(progress);
    QCoro::Task<> copying = runInPool(localcopy::copyPool(), [root = m_root, homeLike = isHomeLike(),
                                                              path = entry.path, target, relay, token, tap] {
        copyBlocking(treeOf(root, homeLike), path, target, relay, token, tap);
    });
    co_await std::move(copying);
}

} // namespace mv
