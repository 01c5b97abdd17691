#include "app/services/transport/local_folder_connection.h"

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/services/transport/await_future.h"
#include "app/services/transport/remote_path.h"

#include <QFile>
#include <QStringList>
#include <QtConcurrent/QtConcurrentRun>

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

QString Connection::join(const QString &relative) const {
    if (relative.isEmpty())
        return m_folder;
    return m_folder == QLatin1String("/") ? m_folder + relative : m_folder + QLatin1Char('/') + relative;
}

Connection::DirOutcome Connection::makeDirectories(const QString &folder, const QString &dir) {
    const QByteArray base = QFile::encodeName(folder);
    if (!isDirectory(base))
        return {DirState::folderGone, {}, {}, 0};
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
    QFuture<DirOutcome> made =
        QtConcurrent::run(&localcopy::fileOpsPool(), &Connection::makeDirectories, m_folder, *checked);
    QCoro::Task<DirOutcome> making = awaitFuture(std::move(made));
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

QCoro::Task<Result<QString>> Connection::upload(UploadRequest request, ProgressCallback onProgress) {
    const std::optional<QString> checked = checkRemotePath(request.path);
    const QString rawName = request.filename();
    if (!checked || checked->isEmpty() || rawName.isEmpty() || rawName == QLatin1String("."))
        co_return invalidPath(request.path);
    const qsizetype slash = checked->lastIndexOf(QLatin1Char('/'));
    // No ?: yielding a class temporary in a coroutine: GCC 12 destroys it wrongly.
    QString directory;
    if (slash >= 0)
        directory = checked->left(slash);
    const QString name = checked->mid(slash + 1);

    // Also with no subfolder: the folder itself must still be there.
    QFuture<DirOutcome> made =
        QtConcurrent::run(&localcopy::fileOpsPool(), &Connection::makeDirectories, m_folder, directory);
    QCoro::Task<DirOutcome> making = awaitFuture(std::move(made));
    const DirOutcome dirs = co_await making;
    if (dirs.state == DirState::folderGone)
        co_return Err{m_notConnectedMessage};
    if (dirs.state == DirState::failed)
        co_return couldNotCreate(directory, dirs);
    if (!m_open) {
        localcopy::CopyOutcome cancelled;
        cancelled.error = QStringLiteral("Cancelled");
        cancelled.path = join(*checked);
        cancelled.osCode = ECANCELED;
        co_return copyFailed(cancelled);
    }

    const QString targetFolder = join(directory);
    const QString target = join(*checked);
    auto control = std::make_shared<localcopy::CopyControl>();
    control->afterChunk = afterChunkForTests;
    const quint64 id = m_nextJob++;
    QFuture<localcopy::CopyOutcome> future = localcopy::startCopy(request.file, targetFolder, name, control);
    m_jobs.append({id, Job{future, control}});
    QCoro::Task<localcopy::CopyOutcome> copying = awaitFuture(future);
    const localcopy::CopyOutcome outcome = co_await copying;
    m_jobs.removeIf([id](const auto &entry) { return entry.first == id; });

    if (!outcome.ok)
        co_return copyFailed(outcome);
    if (onProgress)
        onProgress(outcome.size, outcome.size);
    Log::d(QStringLiteral("local"), QStringLiteral("wrote %1").arg(target));
    co_return Ok{target};
}

QCoro::Task<bool> Connection::exists(QString path) {
    const std::optional<QString> checked = checkRemotePath(path);
    if (!checked)
        co_return false;
    const QByteArray full = QFile::encodeName(join(*checked));
    QFuture<bool> found = QtConcurrent::run(&localcopy::fileOpsPool(), [full] {
        struct stat st {};
        return ::lstat(full.constData(), &st) == 0;
    });
    QCoro::Task<bool> looking = awaitFuture(std::move(found));
    co_return co_await looking;
}

QCoro::Task<Result<qint64>> Connection::countEntries() {
    const QString folder = m_folder;
    QFuture<std::pair<qint64, int>> listing =
        QtConcurrent::run(&localcopy::fileOpsPool(), [folder]() -> std::pair<qint64, int> {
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
    QCoro::Task<std::pair<qint64, int>> reading = awaitFuture(std::move(listing));
    const std::pair<qint64, int> counted = co_await reading;
    if (counted.first < 0)
        co_return couldNotRead(folder, counted.second);
    co_return Ok{counted.first};
}

void Connection::cancel() {
    m_open = false;
    for (const auto &entry : m_jobs)
        entry.second.control->cancelled = true;
}

QCoro::Task<> Connection::close() {
    cancel();
    const auto jobs = m_jobs;
    for (const auto &entry : jobs) {
        QCoro::Task<localcopy::CopyOutcome> finishing = awaitFuture(entry.second.future);
        co_await finishing;
    }
}

} // namespace mv::localfolder
