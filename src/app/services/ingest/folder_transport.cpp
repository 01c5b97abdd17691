/*
 * Lets a folder on a local disk or a mounted drive serve as a transfer destination, and refuses it
 * once the drive it lay on has gone. connect() comes before uploads: it makes the folder where
 * that is allowed, holds it open, compares its identity with the expected one if there is one, and
 * builds the connection that does the copying. Both uploads check again that the held folder is
 * still at its path. exists(), verify() and identify() work from the path and need no connection.
 * close() lets the connection go but keeps the held folder, so a later connect() is measured
 * against the same one.
 */
#include "app/services/ingest/folder_transport.h"

#include "app/core/errors.h"
#include "app/core/run_in_pool.h"
#include "app/services/explorer/copy_landing.h"
#include "app/services/platform/mac_folder.h"
#include "app/services/transport/remote_path.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace mv::ingest {
namespace {

const QString kNotConnected = QStringLiteral("Not connected");

QString errnoText(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

// Leading, doubled and trailing slashes leave no empty segments, and "/" gives an empty list.
QStringList segmentsOf(const QString &path) { return path.split(QLatin1Char('/'), Qt::SkipEmptyParts); }

// How many segments below `root` a drive's folder sits, when `folder` lies under it.
struct MountRule {
    QStringList root;
    // With a root of "/media" and a depth of 2, the drive's folder is "/media/user/disk".
    int depth;
};

// Two paths on different devices have a mount point between them. A path that cannot be read also
// gives false, so a caller that takes false for a mount must know that both exist.
bool sameDevice(const QByteArray &a, const QByteArray &b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.constData(), &sa) == 0 && ::stat(b.constData(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// Writes a folder's entries to disk, as far as that works: a failure is not reported, since the
// folder just made is usable either way.
void syncFolder(const QByteArray &path) {
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Joins the first `count` segments: of "media", "user" and "disk", a count of 2 gives
// "/media/user", and 0 gives "/".
QByteArray pathOf(const QStringList &segments, qsizetype count) {
    QByteArray path;
    for (qsizetype i = 0; i < count; ++i)
        path += '/' + QFile::encodeName(segments[i]);
    return path.isEmpty() ? QByteArray("/") : path;
}

// The message names the folder that was asked for, while the exception carries the path that
// failed, which may be one of its parents.
Result<void> couldNotOpen(const QString &folder, const QString &error, const QString &path, int code) {
    return Err{QStringLiteral("Could not open %1: %2").arg(folder, error),
               std::make_exception_ptr(FileSystemError(error, path, code))};
}

// Works in passes: find how deep the drive's own folder lies, refuse an empty mount folder left
// behind, refuse what could not be completed, and only then make folders from the top down. The
// refusals come first so that they leave no half-made path.
Result<void> makeFolderNow(const QString &folder, const MountRoots &roots) {
    if (!QDir::isAbsolutePath(folder))
        return couldNotOpen(folder, QStringLiteral("not an absolute path"), folder, EINVAL);
    if (!checkRemotePath(folder))
        return couldNotOpen(folder, QStringLiteral("invalid path"), folder, EINVAL);
    const QStringList segments = segmentsOf(QDir::cleanPath(folder));
    // The deepest prefix that is a drive's own folder; it and all above it are never made.
    qsizetype guarded = 0;
    qsizetype guardedRoot = 0; // the segments of the root it lies under
    for (const MountRule &rule : {MountRule{segmentsOf(QDir::cleanPath(roots.media)), 2},
                                  MountRule{segmentsOf(QDir::cleanPath(roots.runMedia)), 2},
                                  MountRule{segmentsOf(QDir::cleanPath(roots.mnt)), 1}}) {
        // Segments are compared rather than text, so "/media2/x" does not count as lying under
        // "/media".
        if (segments.size() >= rule.root.size() && segments.mid(0, rule.root.size()) == rule.root) {
            // For "/media/user/disk/shoot" with root "/media" and depth 2, this is min(4, 1 + 2) =
            // 3, so "/media/user/disk" is guarded and guardedRoot is 1. For "/media" itself it is
            // 1, equal to guardedRoot, and the mount check below is skipped.
            const qsizetype depth = std::min(segments.size(), rule.root.size() + rule.depth);
            if (depth > guarded) {
                guarded = depth;
                guardedRoot = rule.root.size();
            }
        }
    }
    // A drive's folder left behind when its drive went (taken off, even lazily, or an
    // fstab or /mnt mount not mounted): the folder is there, but neither it nor a
    // folder between it and the root is a mount point. Nothing there is a drive.
    if (guarded > guardedRoot) {
        struct stat st {};
        // A guarded folder that does not exist is left to the next loop. When it does exist, its
        // parents do too, so a false from sameDevice below means a real change of device.
        if (::stat(pathOf(segments, guarded).constData(), &st) == 0) {
            bool mounted = false;
            // With guarded 3 and guardedRoot 1, "/media/user" is compared with "/media", then
            // "/media/user/disk" with "/media/user". One change of device is enough to count as
            // mounted.
            for (qsizetype n = guardedRoot + 1; n <= guarded && !mounted; ++n)
                mounted = !sameDevice(pathOf(segments, n), pathOf(segments, n - 1));
            if (!mounted) {
                const QString mount = QFile::decodeName(pathOf(segments, guarded));
                return couldNotOpen(folder, QStringLiteral("%1 isn’t connected").arg(mount), mount, ENOENT);
            }
        }
    }
    // Every folder the drive's own would hold is refused before anything is made: a
    // missing one below a folder made here lies on that folder's disk, never on a drive.
    for (qsizetype n = 1; n <= segments.size(); ++n) {
        struct stat st {};
        if (::stat(pathOf(segments, n).constData(), &st) == 0)
            continue;
        const bool parentIsMount = n >= 2 && !sameDevice(pathOf(segments, n - 1), pathOf(segments, n - 2));
        // A missing folder directly on a mounted drive may be made, but the one below it would
        // have that new folder as its parent, not a mount. With guarded 3 and a drive mounted at
        // "/media/disk", a missing "/media/disk/shoot" gives 4 and passes. With the mount at
        // "/media" and "/media/user" missing, it gives 3 and "/media/user/disk" is refused.
        const qsizetype firstRefused = parentIsMount ? n + 1 : n;
        if (errno == ENOENT && firstRefused <= guarded) {
            const QString mount = QFile::decodeName(pathOf(segments, guarded));
            return couldNotOpen(folder, QStringLiteral("%1 isn’t connected").arg(mount), mount, ENOENT);
        }
        // The first folder that cannot be read settles the matter, as those below it cannot be
        // reached either.
        break;
    }
    for (qsizetype n = 1; n <= segments.size(); ++n) {
        const QByteArray path = pathOf(segments, n);
        struct stat st {};
        if (::stat(path.constData(), &st) == 0) {
            // stat follows links, so a link to a folder is accepted as a step of the path.
            if (!S_ISDIR(st.st_mode))
                return couldNotOpen(folder, errnoText(ENOTDIR), QFile::decodeName(path), ENOTDIR);
            continue;
        }
        if (errno != ENOENT)
            return couldNotOpen(folder, errnoText(errno), QFile::decodeName(path), errno);
        // "/media/<name>" of a drive mounted there holds ordinary folders: only a
        // missing folder whose parent is a drive's own may be made below the depth.
        const QByteArray parent = pathOf(segments, n - 1);
        const bool parentIsMount = n >= 2 && !sameDevice(parent, pathOf(segments, n - 2));
        // Asked again right before mkdir, because the drive may have gone since the passes above.
        if (n <= guarded && !parentIsMount) {
            const QString mount = QFile::decodeName(pathOf(segments, guarded));
            return couldNotOpen(folder, QStringLiteral("%1 isn’t connected").arg(mount), mount, ENOENT);
        }
        if (::mkdir(path.constData(), 0777) != 0) {
            const int code = errno;
            struct stat again {};
            // Another process may have made the folder between the stat and the mkdir; that is as
            // good as making it here.
            if (code == EEXIST && ::stat(path.constData(), &again) == 0 && S_ISDIR(again.st_mode))
                continue;
            // The name is taken by something that is not a usable folder, such as a dangling link.
            // ENOTDIR says so better than "exists".
            const int reported = code == EEXIST ? ENOTDIR : code;
            return couldNotOpen(folder, errnoText(reported), QFile::decodeName(path), reported);
        }
        // The new entry lives in the parent, so it is the parent that has to reach the disk for
        // the folder to survive a power cut.
        syncFolder(parent);
    }
    return Ok{};
}

// Links are followed here, unlike in identify(): a link to a regular file counts as one.
bool isRegularFile(const QString &path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

QCoro::Task<std::optional<QString>> resolveOnVolume(TransferTarget target) {
    QCoro::Task<std::optional<QString>> resolving = resolveMacFolder(std::move(target));
    co_return co_await resolving;
}

QString lastSegment(const QString &folder) {
    const QStringList segments = segmentsOf(folder);
    return segments.isEmpty() ? QStringLiteral("/") : segments.last();
}

// Builds the target that the base class is constructed with; "/mnt/disk/shoot" is named "shoot",
// and "/" keeps its slash as the name.
TransferTarget blankTarget(const QString &folder) {
    TransferTarget::Changes changes;
    changes.name = lastSegment(folder);
    changes.basePath = folder;
    return TransferTarget::blank(TargetKind::localFolder).copyWith(changes);
}

} // namespace

QCoro::Task<Result<void>> makeIngestFolder(QString folder, MountRoots roots) {
    QCoro::Task<Result<void>> making =
        runInPool(fileSystemPool(), [folder, roots] { return makeFolderNow(folder, roots); });
    co_return co_await making;
}

// The base class is initialised first, so blankTarget() reads `folder` before it is moved into
// m_folder. A null `ops` falls back to the real file operations.
FolderTransport::FolderTransport(QString folder, MountRoots roots, std::shared_ptr<durable::FileOps> ops)
    : DirectoryTransport(blankTarget(folder)), m_folder(std::move(folder)), m_roots(std::move(roots)),
      m_ops(ops ? std::move(ops) : durable::FileOps::real()) {
    // absolute() adds its own slash, so trailing ones go; the length check leaves "/" whole.
    while (m_folder.size() > 1 && m_folder.endsWith(QLatin1Char('/')))
        m_folder.chop(1);
}

// A running upload holds its own share of the connection, so dropping the member alone would not
// stop it.
FolderTransport::~FolderTransport() {
    if (m_connection)
        m_connection->cancel();
}

Result<void> FolderTransport::notConnected() const {
    return couldNotOpen(m_folder, QStringLiteral("%1 isn’t connected").arg(m_folder), m_folder, ENOENT);
}

// Also fails when no folder is held yet, so an upload cannot pass on the path alone.
Result<void> FolderTransport::sameFolder() {
    // A drive taken off (even lazily) leaves its path to the disk beneath.
    if (m_held && m_held->stillThere())
        return Ok{};
    return notConnected();
}

namespace {
// Carries the open folder and its identity back from the worker together.
struct HeldFolder {
    std::shared_ptr<const explorercopy::DestinationFolder> folder;
    FolderIdentity identity;
};
} // namespace

// May be called again: a folder already held and a connection already built are kept, and only the
// checks are repeated. File system failures while opening come back as an Err, not as an
// exception.
QCoro::Task<Result<void>> FolderTransport::connect() {
    // The job's folder is never made again: made now, it would be another.
    if (m_expected && !m_held) {
        QCoro::Task<bool> looking = runInPool(fileSystemPool(), [folder = m_folder] { return QFileInfo(folder).isDir(); });
        if (!co_await std::move(looking))
            co_return notConnected();
    }
    QCoro::Task<Result<void>> making = makeIngestFolder(m_folder, m_roots);
    Result<void> made = co_await making;
    if (made.isErr())
        co_return made;
    if (!m_held) {
        std::exception_ptr error;
        try {
            QCoro::Task<HeldFolder> opening = runInPool(fileSystemPool(), [folder = m_folder] {
                HeldFolder held{explorercopy::DestinationFolder::open(folder), {}};
                // Read from the held descriptor rather than the path, so the identity belongs to
                // the very folder that is held, even if the path changes meanwhile.
                held.identity = identifyFolder(held.folder->fd());
                return held;
            });
            HeldFolder held = co_await std::move(opening);
            // Another drive (or none) where the job's first write went.
            if (m_expected && !m_expected->sameAs(held.identity))
                co_return notConnected();
            m_held = std::move(held.folder);
            m_identity = held.identity;
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            Result<void> failed = Err{QStringLiteral("Could not open %1: %2").arg(m_folder, describeError(error)), error};
            co_return failed;
        }
    }
    // Needed for a folder held from before as well: the path may by now lead to another folder,
    // which the steps above would accept.
    if (Result<void> same = sameFolder(); same.isErr())
        co_return same;
    if (m_connection)
        co_return Ok{};
    const QString folder = m_folder;
    auto connection = std::make_shared<localfolder::Connection>(
        folder, QStringLiteral("Could not open %1: it is no longer there").arg(folder), folder);
    localfolder::Connection::CopyOptions &options = connection->copyOptions;
    options.partialName = [](const QByteArray &name) { return name + durable::kPartialSuffix; };
    options.dropCache = true;
    options.chunkProgress = true;
    options.keepModified = true;
    options.ops = m_ops;
    // The folder is captured by value, as the connection may outlive this transport while an
    // upload still shares it.
    options.copyFailedMessage = [folder](const QString &error) {
        return QStringLiteral("Copy to %1 failed: %2").arg(folder, error);
    };
    connection->afterChunkForTests = afterChunkForTests;
    // Stored last, so a connection found in the member has its options complete.
    m_connection = std::move(connection);
    co_return Ok{};
}

// Runs the real connect(), so a successful test may have made the folder and leaves the connection
// open.
QCoro::Task<Result<QString>> FolderTransport::test() {
    QCoro::Task<Result<void>> connecting = connect();
    const Result<void> connected = co_await connecting;
    if (connected.isErr())
        co_return Err{connected.message(), connected.cause()};
    co_return Ok{QStringLiteral("%1 is ready").arg(m_folder)};
}

// Gives nothing for a path that checkRemotePath refuses, and the folder itself for an empty one.
// The root is treated apart so that "a/b" becomes "/a/b" and not "//a/b".
std::optional<QString> FolderTransport::absolute(const QString &path) const {
    const std::optional<QString> checked = checkRemotePath(path);
    if (!checked)
        return std::nullopt;
    if (checked->isEmpty())
        return m_folder;
    return m_folder == QLatin1String("/") ? m_folder + *checked : m_folder + QLatin1Char('/') + *checked;
}

// A refused path and a folder both answer false, since the question is about a regular file.
QCoro::Task<bool> FolderTransport::exists(QString path) {
    const std::optional<QString> full = absolute(path);
    if (!full)
        co_return false;
    QCoro::Task<bool> looking = runInPool(fileSystemPool(), [file = *full] { return isRegularFile(file); });
    co_return co_await looking;
}

QCoro::Task<Result<QString>> FolderTransport::upload(UploadRequest request, ProgressCallback onProgress) {
    // This copy keeps the connection alive while the coroutine is suspended, even if close()
    // empties the member meanwhile.
    const auto connection = m_connection;
    if (!connection)
        co_return Err{kNotConnected};
    // Without this check, a copy started after the drive went could land on the disk beneath its
    // mount point.
    if (Result<void> same = sameFolder(); same.isErr())
        co_return Err{same.message(), same.cause()};
    QCoro::Task<Result<QString>> uploading = connection->upload(std::move(request), std::move(onProgress));
    co_return co_await uploading;
}

QCoro::Task<Result<QString>> FolderTransport::uploadNew(UploadRequest request, ProgressCallback onProgress) {
    const auto connection = m_connection;
    if (!connection)
        co_return Err{kNotConnected};
    if (Result<void> same = sameFolder(); same.isErr())
        co_return Err{same.message(), same.cause()};
    QCoro::Task<Result<QString>> uploading = connection->uploadNew(std::move(request), std::move(onProgress));
    co_return co_await uploading;
}

// Only a failed fstat throws. The file system type, UUID and handle are filled in where the system
// offers them and otherwise keep their initial value.
FolderIdentity identifyFolder(int folderFd) {
    struct stat st {};
    if (::fstat(folderFd, &st) != 0)
        throw FileSystemError(QStringLiteral("Could not read the folder"), QString(), errno);
    FolderIdentity id;
    id.inode = qint64(st.st_ino);
    struct statfs fs {};
    if (::fstatfs(folderFd, &fs) == 0)
        id.fsType = QString::number(qulonglong(fs.f_type), 16);
    // The file system's UUID: the name under which udev links its block device.
    const QDir byUuid(QStringLiteral("/dev/disk/by-uuid"));
    // The entries are links to block devices, which Qt lists under QDir::System. stat follows the
    // link, and the device's own number is compared with the one the folder lies on. A file system
    // without such a device, like a network share, finds no match.
    for (const QString &name : byUuid.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        struct stat dev {};
        if (::stat(QFile::encodeName(byUuid.filePath(name)).constData(), &dev) == 0 && S_ISBLK(dev.st_mode) &&
            dev.st_rdev == st.st_dev) {
            id.fsUuid = name;
            break;
        }
    }
    // The handle holds the inode's generation: a folder made anew under the same
    // number (a blank drive of the same make) has another.
    std::vector<char> buffer(sizeof(struct file_handle) + MAX_HANDLE_SZ);
    auto *handle = reinterpret_cast<struct file_handle *>(buffer.data());
    // Holds the room available before the call and the length used after it, which is why the
    // bytes below are cut to handle_bytes.
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    // AT_EMPTY_PATH with an empty name asks about the descriptor itself. Type 1 with the bytes 0a
    // ff is kept as "1:0aff".
    if (::name_to_handle_at(folderFd, "", handle, &mountId, AT_EMPTY_PATH) == 0) {
        QByteArray bytes = QByteArray::number(handle->handle_type, 16) + ':';
        bytes += QByteArray(reinterpret_cast<const char *>(handle->f_handle), int(handle->handle_bytes)).toHex();
        id.handle = QString::fromLatin1(bytes);
    }
    return id;
}

// Done as far as it works: a file that cannot be opened or synced keeps its pages, and no error is
// raised.
void dropCachedPages(const QString &path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const auto ops = durable::FileOps::real();
        // Pages still to be written cannot be dropped: written first.
        if (ops->syncData(fd, path) == 0)
            ops->dropCache(fd, path);
    }
    ::close(fd);
}

// Cached pages are dropped first so that the digest is taken from what the disk returns, not from
// memory left over from the copy. A size check reads no content and skips this. A refused path
// throws here, where exists() and identify() give an empty answer.
QCoro::Task<std::optional<VerifyResult>> FolderTransport::verify(QString path, QString, VerifyInput input) {
    const std::optional<QString> full = absolute(path);
    if (!full)
        throw FileSystemError(QStringLiteral("Invalid path %1").arg(printablePath(path)), path, EINVAL);
    if (!input.sizeOnly) {
        QCoro::Task<> dropping = runInPool(fileSystemPool(), [file = *full] { dropCachedPages(file); });
        co_await std::move(dropping);
    }
    QCoro::Task<VerifyResult> checking = verifyLocalFile(*full, std::move(input));
    const VerifyResult result = co_await checking;
    co_return result;
}

QCoro::Task<std::optional<FileIdentity>> FolderTransport::identify(QString path) {
    const std::optional<QString> full = absolute(path);
    if (!full)
        co_return std::nullopt;
    QCoro::Task<std::optional<FileIdentity>> looking =
        runInPool(fileSystemPool(), [file = *full]() -> std::optional<FileIdentity> {
            struct stat st {};
            // lstat does not follow a link at the end of the path, so a link standing in the
            // file's place gives no identity.
            if (::lstat(QFile::encodeName(file).constData(), &st) != 0 || !S_ISREG(st.st_mode))
                return std::nullopt;
            return FileIdentity{qint64(st.st_size), qint64(st.st_ino)};
        });
    co_return co_await looking;
}

QCoro::Task<> FolderTransport::close() {
    // The member is emptied before the wait, so a second close() or a new upload during it finds
    // no connection.
    const auto connection = std::exchange(m_connection, nullptr);
    if (connection) {
        QCoro::Task<> closing = connection->close();
        co_await std::move(closing);
    }
}

QCoro::Task<Result<void>> FolderTransport::ensureDirectory(QString dir) {
    const auto connection = m_connection;
    if (!connection)
        co_return Err{kNotConnected};
    QCoro::Task<Result<void>> making = connection->ensureDirectory(std::move(dir));
    co_return co_await making;
}

namespace {
// The resolver is held by reference, so the caller must keep it alive until this has been awaited.
QCoro::Task<std::optional<QString>> callResolver(const FolderResolver &resolve, TransferTarget target) {
    QCoro::Task<std::optional<QString>> resolving = resolve(std::move(target));
    co_return co_await resolving;
}
} // namespace

// Resolves the plans one after another and returns as many, in the same order. Without a resolver
// given, the mounted volume is asked.
QCoro::Task<QList<DestinationPlan>> resolveMacFolders(QList<DestinationPlan> plans, FolderResolver resolve) {
    if (!resolve)
        resolve = resolveOnVolume;
    QList<DestinationPlan> out;
    out.reserve(plans.size());
    for (const DestinationPlan &plan : plans) {
        const std::optional<TransferTarget> &target = plan.target();
        // Passed through unchanged: a plan without a target, one whose folder is already known, a
        // target of another kind, and a base path that is not absolute.
        if (!target || plan.folder() || target->kind() != TargetKind::localFolder ||
            !QDir::isAbsolutePath(target->basePath())) {
            out.append(plan);
            continue;
        }
        QCoro::Task<std::optional<QString>> resolving = callResolver(resolve, *target);
        const std::optional<QString> folder = co_await std::move(resolving);
        // An unresolved plan is kept as it was rather than dropped, so the result still matches
        // the input one to one.
        if (folder)
            out.append(plan.withFolder(*folder));
        else
            out.append(plan);
    }
    co_return out;
}

} // namespace mv::ingest
