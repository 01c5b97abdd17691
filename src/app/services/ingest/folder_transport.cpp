#include "app/services/ingest/folder_transport.h"

#include "app/core/errors.h"
#include "app/core/run_in_pool.h"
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
#include <unistd.h>

namespace mv::ingest {
namespace {

const QString kNotConnected = QStringLiteral("Not connected");

QString errnoText(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

QStringList segmentsOf(const QString &path) { return path.split(QLatin1Char('/'), Qt::SkipEmptyParts); }

// How many segments below `root` a drive's folder sits, when `folder` lies under it.
struct MountRule {
    QStringList root;
    int depth;
};

bool sameDevice(const QByteArray &a, const QByteArray &b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.constData(), &sa) == 0 && ::stat(b.constData(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

void syncFolder(const QByteArray &path) {
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

QByteArray pathOf(const QStringList &segments, qsizetype count) {
    QByteArray path;
    for (qsizetype i = 0; i < count; ++i)
        path += '/' + QFile::encodeName(segments[i]);
    return path.isEmpty() ? QByteArray("/") : path;
}

Result<void> couldNotOpen(const QString &folder, const QString &error, const QString &path, int code) {
    return Err{QStringLiteral("Could not open %1: %2").arg(folder, error),
               std::make_exception_ptr(FileSystemError(error, path, code))};
}

Result<void> makeFolderNow(const QString &folder, const MountRoots &roots) {
    if (!QDir::isAbsolutePath(folder))
        return couldNotOpen(folder, QStringLiteral("not an absolute path"), folder, EINVAL);
    if (!checkRemotePath(folder))
        return couldNotOpen(folder, QStringLiteral("invalid path"), folder, EINVAL);
    const QStringList segments = segmentsOf(QDir::cleanPath(folder));
    // The deepest prefix that is a drive's own folder; it and all above it are never made.
    qsizetype guarded = 0;
    for (const MountRule &rule : {MountRule{segmentsOf(QDir::cleanPath(roots.media)), 2},
                                  MountRule{segmentsOf(QDir::cleanPath(roots.runMedia)), 2},
                                  MountRule{segmentsOf(QDir::cleanPath(roots.mnt)), 1}}) {
        if (segments.size() >= rule.root.size() && segments.mid(0, rule.root.size()) == rule.root)
            guarded = std::max(guarded, std::min(segments.size(), rule.root.size() + rule.depth));
    }
    // Every folder the drive's own would hold is refused before anything is made: a
    // missing one below a folder made here lies on that folder's disk, never on a drive.
    for (qsizetype n = 1; n <= segments.size(); ++n) {
        struct stat st {};
        if (::stat(pathOf(segments, n).constData(), &st) == 0)
            continue;
        const bool parentIsMount = n >= 2 && !sameDevice(pathOf(segments, n - 1), pathOf(segments, n - 2));
        const qsizetype firstRefused = parentIsMount ? n + 1 : n;
        if (errno == ENOENT && firstRefused <= guarded) {
            const QString mount = QFile::decodeName(pathOf(segments, guarded));
            return couldNotOpen(folder, QStringLiteral("%1 isn’t connected").arg(mount), mount, ENOENT);
        }
        break;
    }
    for (qsizetype n = 1; n <= segments.size(); ++n) {
        const QByteArray path = pathOf(segments, n);
        struct stat st {};
        if (::stat(path.constData(), &st) == 0) {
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
        if (n <= guarded && !parentIsMount) {
            const QString mount = QFile::decodeName(pathOf(segments, guarded));
            return couldNotOpen(folder, QStringLiteral("%1 isn’t connected").arg(mount), mount, ENOENT);
        }
        if (::mkdir(path.constData(), 0777) != 0) {
            const int code = errno;
            struct stat again {};
            if (code == EEXIST && ::stat(path.constData(), &again) == 0 && S_ISDIR(again.st_mode))
                continue;
            const int reported = code == EEXIST ? ENOTDIR : code;
            return couldNotOpen(folder, errnoText(reported), QFile::decodeName(path), reported);
        }
        syncFolder(parent);
    }
    return Ok{};
}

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

FolderTransport::FolderTransport(QString folder, MountRoots roots, std::shared_ptr<durable::FileOps> ops)
    : DirectoryTransport(blankTarget(folder)), m_folder(std::move(folder)), m_roots(std::move(roots)),
      m_ops(ops ? std::move(ops) : durable::FileOps::real()) {
    while (m_folder.size() > 1 && m_folder.endsWith(QLatin1Char('/')))
        m_folder.chop(1);
}

FolderTransport::~FolderTransport() {
    if (m_connection)
        m_connection->cancel();
}

Result<void> FolderTransport::sameFolder() {
    struct stat st {};
    const bool there = ::stat(QFile::encodeName(m_folder).constData(), &st) == 0 && S_ISDIR(st.st_mode);
    if (there && !m_identity)
        m_identity = std::pair{st.st_dev, st.st_ino};
    if (there && *m_identity == std::pair{st.st_dev, st.st_ino})
        return Ok{};
    // A drive taken off (even lazily) leaves its path to the disk beneath.
    return couldNotOpen(m_folder, QStringLiteral("%1 isn’t connected").arg(m_folder), m_folder, ENOENT);
}

QCoro::Task<Result<void>> FolderTransport::connect() {
    QCoro::Task<Result<void>> making = makeIngestFolder(m_folder, m_roots);
    Result<void> made = co_await making;
    if (made.isErr())
        co_return made;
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
    options.copyFailedMessage = [folder](const QString &error) {
        return QStringLiteral("Copy to %1 failed: %2").arg(folder, error);
    };
    connection->afterChunkForTests = afterChunkForTests;
    m_connection = std::move(connection);
    co_return Ok{};
}

QCoro::Task<Result<QString>> FolderTransport::test() {
    QCoro::Task<Result<void>> connecting = connect();
    const Result<void> connected = co_await connecting;
    if (connected.isErr())
        co_return Err{connected.message(), connected.cause()};
    co_return Ok{QStringLiteral("%1 is ready").arg(m_folder)};
}

std::optional<QString> FolderTransport::absolute(const QString &path) const {
    const std::optional<QString> checked = checkRemotePath(path);
    if (!checked)
        return std::nullopt;
    if (checked->isEmpty())
        return m_folder;
    return m_folder == QLatin1String("/") ? m_folder + *checked : m_folder + QLatin1Char('/') + *checked;
}

QCoro::Task<bool> FolderTransport::exists(QString path) {
    const std::optional<QString> full = absolute(path);
    if (!full)
        co_return false;
    QCoro::Task<bool> looking = runInPool(fileSystemPool(), [file = *full] { return isRegularFile(file); });
    co_return co_await looking;
}

QCoro::Task<Result<QString>> FolderTransport::upload(UploadRequest request, ProgressCallback onProgress) {
    const auto connection = m_connection;
    if (!connection)
        co_return Err{kNotConnected};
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
            if (::lstat(QFile::encodeName(file).constData(), &st) != 0 || !S_ISREG(st.st_mode))
                return std::nullopt;
            return FileIdentity{qint64(st.st_size), qint64(st.st_ino)};
        });
    co_return co_await looking;
}

QCoro::Task<> FolderTransport::close() {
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
QCoro::Task<std::optional<QString>> callResolver(const FolderResolver &resolve, TransferTarget target) {
    QCoro::Task<std::optional<QString>> resolving = resolve(std::move(target));
    co_return co_await resolving;
}
} // namespace

QCoro::Task<QList<DestinationPlan>> resolveMacFolders(QList<DestinationPlan> plans, FolderResolver resolve) {
    if (!resolve)
        resolve = resolveOnVolume;
    QList<DestinationPlan> out;
    out.reserve(plans.size());
    for (const DestinationPlan &plan : plans) {
        const std::optional<TransferTarget> &target = plan.target();
        if (!target || plan.folder() || target->kind() != TargetKind::localFolder ||
            !QDir::isAbsolutePath(target->basePath())) {
            out.append(plan);
            continue;
        }
        QCoro::Task<std::optional<QString>> resolving = callResolver(resolve, *target);
        const std::optional<QString> folder = co_await std::move(resolving);
        if (folder)
            out.append(plan.withFolder(*folder));
        else
            out.append(plan);
    }
    co_return out;
}

} // namespace mv::ingest
