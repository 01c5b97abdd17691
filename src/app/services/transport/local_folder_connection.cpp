#include "app/services/transport/local_folder_connection.h"

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/core/run_in_pool.h"
#include "app/services/transport/remote_path.h"

#include <QFile>
#include <QMetaObject>
#include <QStringList>

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv::localfolder {
namespace {

QString errnoText(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

bool isDirectory(const QByteArray &path) {
    struct stat st {};
    return ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A new folder entry survives a power cut only once its parent is synced.
void syncFolder(const QByteArray &path) {
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The failure as an exception, kept as the Err's cause.
std::exception_ptr causeOf(const QString &message, const QString &path, int osCode) {
    return std::make_exception_ptr(FileSystemError(message, path, osCode));
}

QString joinTo(const QString &folder, const QString &relative) {
    if (relative.isEmpty())
        return folder;
    return folder == QLatin1String("/") ? folder + relative : folder + QLatin1Char('/') + relative;
}

// The name search of resolveCollision, next to the files (on a worker): the first
// candidate that no one has claimed and nothing occupies, claimed before it is
// answered; `relative` (the checked form of `wanted`) when all are taken.
QString freeName(const QString &folder, const QString &wanted, const QString &relative, CollisionClaims &claims) {
    for (int n = 1; n <= 999; ++n) {
        const QString candidate = n == 1 ? wanted : collisionCandidate(wanted, n);
        if (claims.contains(candidate))
            continue;
        const std::optional<QString> checked = checkRemotePath(candidate);
        if (!checked || checked->isEmpty())
            continue;
        struct stat st {};
        if (::lstat(QFile::encodeName(joinTo(folder, *checked)).constData(), &st) == 0)
            continue;
        // Another search may have claimed it while we looked.
        if (claims.tryClaim(candidate))
            return *checked;
    }
    return relative;
}

Err invalidPath(const QString &path) {
    return Err{QStringLiteral("Local copy failed: invalid path %1").arg(printablePath(path))};
}

} // namespace

// Not coroutines: GCC 12 mishandles some temporaries inside coroutines.
Err Connection::couldNotCreate(const QString &dir, const DirOutcome &outcome) {
    const QString message = QStringLiteral("Could not create %1: %2").arg(printablePath(dir), outcome.error);
    return Err{message, causeOf(outcome.error, outcome.path, outcome.osCode)};
}

Err Connection::copyFailed(const localcopy::CopyOutcome &outcome) {
    return Err{QStringLiteral("Local copy failed: %1").arg(outcome.error),
               causeOf(outcome.error, outcome.path, outcome.osCode)};
}

Err Connection::couldNotRead(const QString &folder, int osCode) {
    const QString error = errnoText(osCode);
    return Err{QStringLiteral("Could not read %1: %2").arg(folder, error), causeOf(error, folder, osCode)};
}

Connection::Connection(QString folder, QString notConnectedMessage)
    : m_folder(std::move(folder)), m_notConnectedMessage(std::move(notConnectedMessage)) {
    while (m_folder.size() > 1 && m_folder.endsWith(QLatin1Char('/')))
        m_folder.chop(1);
}

QString Connection::join(const QString &relative) const { return joinTo(m_folder, relative); }

Connection::DirOutcome Connection::makeDirectories(const QString &folder, const QString &dir) {
    const QByteArray base = QFile::encodeName(folder);
    if (!isDirectory(base))
        return {DirState::folderGone, {}, {}, 0};
    // Mostly the folder is there already (every photo of a month goes to one): one look.
    if (!dir.isEmpty() && isDirectory(base + '/' + QFile::encodeName(dir)))
        return {};
    QByteArray current = base;
    for (const QString &segment : dir.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        const QByteArray parent = current;
        if (!current.endsWith('/'))
            current += '/';
        current += QFile::encodeName(segment);
        if (::mkdir(current.constData(), 0777) == 0) {
            syncFolder(parent);
            continue;
        }
        const int code = errno;
        // Another upload may have made it a moment ago; a file of that name is no folder.
        if (code == EEXIST && isDirectory(current))
            continue;
        const int reported = code == EEXIST ? ENOTDIR : code;
        return {DirState::failed, errnoText(reported), QFile::decodeName(current), reported};
    }
    return {};
}

QCoro::Task<Result<void>> Connection::ensureDirectory(QString dir) {
    const std::optional<QString> checked = checkRemotePath(dir);
    if (!checked)
        co_return invalidPath(dir);
    if (checked->isEmpty())
        co_return Ok{};
    QCoro::Task<DirOutcome> making =
        runInPool(localcopy::fileOpsPool(), [folder = m_folder, dir = *checked] {
            return makeDirectories(folder, dir);
        });
    const DirOutcome outcome = co_await making;
    switch (outcome.state) {
    case DirState::ok:
        co_return Ok{};
    case DirState::folderGone:
        co_return Err{m_notConnectedMessage};
    case DirState::failed:
        break;
    }
    co_return couldNotCreate(dir, outcome);
}

// Wakes whoever waits for a job's end, each on a later loop turn.
void Connection::finish(const std::shared_ptr<Job> &job) {
    job->done = true;
    m_jobs.removeOne(job);
    for (const std::coroutine_handle<> handle : std::exchange(job->waiters, {}))
        QMetaObject::invokeMethod(
            mv::detail::threadResumeContext(), [handle] { handle.resume(); }, Qt::QueuedConnection);
}

struct Connection::JobEnd {
    Job *job;
    bool await_ready() const noexcept { return job->done; }
    void await_suspend(std::coroutine_handle<> handle) { job->waiters.push_back(handle); }
    void await_resume() const noexcept {}
};

QCoro::Task<Result<QString>> Connection::upload(UploadRequest request, ProgressCallback onProgress) {
    return copyIn(std::move(request), nullptr, std::move(onProgress));
}

QCoro::Task<Result<QString>> Connection::uploadToFreeName(UploadRequest request,
                                                          std::shared_ptr<CollisionClaims> claims,
                                                          ProgressCallback onProgress) {
    return copyIn(std::move(request), std::move(claims), std::move(onProgress));
}

QCoro::Task<Result<QString>> Connection::copyIn(UploadRequest request, std::shared_ptr<CollisionClaims> claims,
                                                ProgressCallback onProgress) {
    const std::optional<QString> checked = checkRemotePath(request.path);
    const QString rawName = request.filename();
    if (!checked || checked->isEmpty() || rawName.isEmpty() || rawName == QLatin1String("."))
        co_return invalidPath(request.path);
    const qsizetype slash = checked->lastIndexOf(QLatin1Char('/'));
    // No ?: yielding a class temporary in a coroutine: GCC 12 destroys it wrongly.
    QString directory;
    if (slash >= 0)
        directory = checked->left(slash);
    if (!m_open) {
        localcopy::CopyOutcome cancelled;
        cancelled.error = QStringLiteral("Cancelled");
        cancelled.path = join(*checked);
        cancelled.osCode = ECANCELED;
        co_return copyFailed(cancelled);
    }

    auto job = std::make_shared<Job>();
    job->control = std::make_shared<localcopy::CopyControl>();
    job->control->afterChunk = afterChunkForTests;
    m_jobs.append(job);
    // The folders, the name and the copy in one job on one worker: a small file costs
    // one trip to a worker and back rather than three. Also with no subfolder the
    // folder itself must still be there.
    QCoro::Task<UploadOutcome> copying =
        runInPool(localcopy::copyPool(), [folder = m_folder, directory, wanted = request.path, relative = *checked,
                                          file = request.file, claims, control = job->control] {
            UploadOutcome outcome;
            outcome.path = relative;
            outcome.dirs = makeDirectories(folder, directory);
            if (outcome.dirs.state != DirState::ok)
                return outcome;
            if (claims)
                outcome.path = freeName(folder, wanted, relative, *claims);
            const qsizetype cut = outcome.path.lastIndexOf(QLatin1Char('/'));
            const QString name = outcome.path.mid(cut + 1);
            const QString targetFolder = joinTo(folder, directory);
            if (control->cancelled.load()) {
                outcome.copy.error = QStringLiteral("Cancelled");
                outcome.copy.path = joinTo(folder, outcome.path);
                outcome.copy.osCode = ECANCELED;
                return outcome;
            }
            outcome.copy = localcopy::copyDurably(file, targetFolder, name, *control);
            return outcome;
        });
    UploadOutcome outcome;
    std::exception_ptr error;
    try {
        outcome = co_await copying;
    } catch (...) {
        error = std::current_exception();
    }
    finish(job);
    if (error)
        std::rethrow_exception(error);

    if (outcome.dirs.state == DirState::folderGone)
        co_return Err{m_notConnectedMessage};
    if (outcome.dirs.state == DirState::failed)
        co_return couldNotCreate(directory, outcome.dirs);
    if (!outcome.copy.ok)
        co_return copyFailed(outcome.copy);
    const QString target = join(outcome.path);
    if (onProgress)
        onProgress(outcome.copy.size, outcome.copy.size);
    Log::d(QStringLiteral("local"), QStringLiteral("wrote %1").arg(target));
    co_return Ok{target};
}

QCoro::Task<bool> Connection::exists(QString path) {
    const std::optional<QString> checked = checkRemotePath(path);
    if (!checked)
        co_return false;
    const QByteArray full = QFile::encodeName(join(*checked));
    QCoro::Task<bool> looking = runInPool(localcopy::fileOpsPool(), [full] {
        struct stat st {};
        return ::lstat(full.constData(), &st) == 0;
    });
    const bool found = co_await looking;
    co_return found;
}

QCoro::Task<Result<qint64>> Connection::countEntries() {
    const QString folder = m_folder;
    QCoro::Task<std::pair<qint64, int>> reading =
        runInPool(localcopy::fileOpsPool(), [folder]() -> std::pair<qint64, int> {
        DIR *dir = ::opendir(QFile::encodeName(folder).constData());
        if (!dir)
            return {-1, errno};
        qint64 n = 0;
        errno = 0;
        while (const dirent *entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                ++n;
        }
        const int code = errno;
        ::closedir(dir);
        return code == 0 ? std::pair<qint64, int>{n, 0} : std::pair<qint64, int>{-1, code};
    });
    const std::pair<qint64, int> counted = co_await reading;
    if (counted.first < 0)
        co_return couldNotRead(folder, counted.second);
    co_return Ok{counted.first};
}

void Connection::cancel() {
    m_open = false;
    for (const auto &job : m_jobs)
        job->control->cancelled = true;
}

QCoro::Task<> Connection::close() {
    cancel();
    const auto jobs = m_jobs;
    for (const auto &job : jobs) {
        JobEnd ended{job.get()};
        co_await ended;
    }
}

} // namespace mv::localfolder
