#include "app/services/transport/local_folder_connection.h"

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/core/run_in_pool.h"
#include "app/services/transport/remote_path.h"

#include <QFile>
#include <QMap>
#include <QMetaObject>
#include <QStringList>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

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

bool occupied(const QString &path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

constexpr int kLastCandidate = 999;

// The run a name belongs to: "IMG (3).JPG" → ("IMG.JPG", 3), as collisionCandidate
// makes its names for n >= 2; none for any other name.
std::optional<std::pair<QString, int>> runOf(const QString &name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const qsizetype stemEnd = dot > 0 ? dot : name.size();
    if (stemEnd < 4 || name[stemEnd - 1] != QLatin1Char(')'))
        return std::nullopt;
    const qsizetype open = name.lastIndexOf(QLatin1String(" ("), stemEnd - 1);
    if (open < 0 || open + 2 >= stemEnd - 1 || name[open + 2] == QLatin1Char('0'))
        return std::nullopt;
    int n = 0;
    for (qsizetype i = open + 2; i < stemEnd - 1; ++i) {
        if (name[i] < QLatin1Char('0') || name[i] > QLatin1Char('9') || n > kLastCandidate)
            return std::nullopt;
        n = n * 10 + (name[i].unicode() - u'0');
    }
    if (n < 2 || n > kLastCandidate)
        return std::nullopt;
    return std::pair{name.left(open) + name.mid(stemEnd), n};
}

} // namespace

// Lists a folder once, on first need, keeping only names of runs.
QMap<int, QString> Connection::RunNames::later(const QString &folder, const QString &runName, int after) {
    std::lock_guard lock(m_mutex);
    auto found = m_folders.find(folder);
    if (found == m_folders.end()) {
        Runs runs;
        if (DIR *dir = ::opendir(QFile::encodeName(folder).constData())) {
            while (const dirent *entry = ::readdir(dir)) {
                const QString name = QFile::decodeName(entry->d_name);
                if (const auto run = runOf(name))
                    runs[run->first].insert(run->second, name);
            }
            ::closedir(dir);
        }
        found = m_folders.insert(folder, std::move(runs));
    }
    const QMap<int, QString> members = found->value(runName);
    QMap<int, QString> answer;
    for (auto it = members.upperBound(after); it != members.end(); ++it)
        answer.insert(it.key(), it.value());
    return answer;
}

void Connection::RunNames::placed(const QString &folder, const QString &name) {
    const auto run = runOf(name);
    if (!run)
        return;
    std::lock_guard lock(m_mutex);
    // A folder not listed yet is listed with this name in it when first needed.
    if (auto found = m_folders.find(folder); found != m_folders.end())
        (*found)[run->first].insert(run->second, name);
}

namespace {

// The name search of resolveCollision, next to the files (on a worker), for one
// copy: the first candidate that nothing occupies and no one has claimed, claimed
// before it is answered. A candidate that holds exactly the file to send is
// answered for adoption instead: a rerun after a crash finds its earlier copy there.
// Before a free name is taken, the rest of the run is looked at too: once records
// are lost and one copy of "IMG.JPG", "IMG (2).JPG", … was deleted, the file to send
// may well be at a later number already. Without claims (overwriting allowed) the
// answer is the wanted path itself.
class FreeNameSearch {
public:
    FreeNameSearch(QString folder, QString targetFolder, QString wanted, std::shared_ptr<CollisionClaims> claims,
                   int nameMax, Connection::RunNames *runs)
        : m_folder(std::move(folder)), m_targetFolder(std::move(targetFolder)), m_wanted(std::move(wanted)),
          m_claims(std::move(claims)), m_nameMax(nameMax), m_runs(runs) {}

    // The relative path of the last answer.
    const QString &chosen() const { return m_chosen; }

    std::optional<localcopy::NameChoice> next(const std::function<bool(const QString &)> &identical) {
        for (int n = 1; n <= kLastCandidate; ++n) {
            const std::optional<Candidate> c = candidate(n);
            if (!c)
                continue;
            // A complete file (partials have other names): ours already, or not ours.
            if (occupied(joinTo(m_folder, c->relative))) {
                if (identical(c->name))
                    return answer(*c, true);
                if (!m_claims)
                    return answer(*c, false);
                continue;
            }
            if (!m_claims)
                return answer(*c, false);
            if (!m_lookedOn) {
                m_lookedOn = true;
                if (const std::optional<Candidate> later = identicalLater(n, identical))
                    return answer(*later, true);
            }
            // Being written by another copy of this job, or claimed by us before
            // something else took the name: either way not for this copy.
            if (m_claims->tryClaim(c->path))
                return answer(*c, false);
        }
        return std::nullopt;
    }

private:
    struct Candidate {
        QString path;     // as collisionCandidate makes it
        QString relative; // checked
        QString name;     // its last segment
    };

    std::optional<Candidate> candidate(int n) const {
        QString path = collisionCandidate(m_wanted, n, m_nameMax);
        const std::optional<QString> checked = checkRemotePath(path);
        if (!checked || checked->isEmpty())
            return std::nullopt;
        QString name = checked->mid(checked->lastIndexOf(QLatin1Char('/')) + 1);
        return Candidate{std::move(path), *checked, std::move(name)};
    }

    // An existing file past number `n` of the run that holds exactly the file to send
    // (the size is compared before any byte is read).
    std::optional<Candidate> identicalLater(int n, const std::function<bool(const QString &)> &identical) {
        const auto holdsIt = [&](const std::optional<Candidate> &c) {
            return c && occupied(joinTo(m_folder, c->relative)) && identical(c->name);
        };
        const std::optional<Candidate> first = candidate(1);
        // A name so long that its later numbers lose characters has no run of its own
        // spelling in the listing: each number is looked at in turn.
        if (!m_runs || !first || first->name.toUtf8().size() + 6 > m_nameMax) {
            for (int k = n + 1; k <= kLastCandidate; ++k) {
                if (const std::optional<Candidate> c = candidate(k); holdsIt(c))
                    return c;
            }
            return std::nullopt;
        }
        const QMap<int, QString> later = m_runs->later(m_targetFolder, first->name, n);
        for (auto it = later.cbegin(); it != later.cend(); ++it) {
            const std::optional<Candidate> c = candidate(it.key());
            if (c && c->name == it.value() && holdsIt(c))
                return c;
        }
        return std::nullopt;
    }

    localcopy::NameChoice answer(const Candidate &c, bool adopt) {
        m_chosen = c.relative;
        return localcopy::NameChoice{c.name, adopt};
    }

    QString m_folder;
    QString m_targetFolder;
    QString m_wanted;
    std::shared_ptr<CollisionClaims> m_claims;
    int m_nameMax;
    Connection::RunNames *m_runs;
    bool m_lookedOn = false;
    QString m_chosen;
};

// A copy's progress on its way from the worker to the thread that asked for it.
struct ChunkProgress {
    ProgressCallback report;
    QObject *context = mv::detail::threadResumeContext(); // of the asking thread, lives with it
    std::atomic<bool> alive{true};
    std::atomic<bool> pending{false};
    std::atomic<qint64> written{0};
    std::atomic<qint64> total{0};
    qint64 reported = -1; // the last written count reported; on the asking thread
};

// The handoff of a copy whose bytes are all written, from the worker to the asking
// thread; never after the upload has answered.
struct Handoff {
    std::function<void()> report;
    QObject *context = mv::detail::threadResumeContext();
    std::atomic<bool> alive{true};
};

void postHandoff(const std::shared_ptr<Handoff> &handoff) {
    QMetaObject::invokeMethod(
        handoff->context,
        [handoff] {
            if (handoff->alive.exchange(false))
                handoff->report();
        },
        Qt::QueuedConnection);
}

void postProgress(const std::shared_ptr<ChunkProgress> &progress, qint64 written, qint64 total) {
    progress->written = written;
    progress->total = total;
    if (progress->pending.exchange(true))
        return;
    QMetaObject::invokeMethod(
        progress->context,
        [progress] {
            progress->pending = false;
            if (!progress->alive)
                return;
            progress->reported = progress->written.load();
            progress->report(progress->reported, progress->total.load());
        },
        Qt::QueuedConnection);
}

// Copies the source's modification time, to the nanosecond, onto the copy; a copy
// keeps its place without it, so errors are ignored.
void keepModified(const QString &source, const QString &copy) {
    struct stat st {};
    if (::stat(QFile::encodeName(source).constData(), &st) != 0)
        return;
    const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    ::utimensat(AT_FDCWD, QFile::encodeName(copy).constData(), times, 0);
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

Err Connection::copyFailed(const localcopy::CopyOutcome &outcome) const {
    QString message;
    if (copyOptions.copyFailedMessage)
        message = copyOptions.copyFailedMessage(outcome.error);
    else
        message = QStringLiteral("Local copy failed: %1").arg(outcome.error);
    return Err{message, causeOf(outcome.error, outcome.path, outcome.osCode)};
}

Err Connection::couldNotRead(const QString &folder, int osCode) {
    const QString error = errnoText(osCode);
    return Err{QStringLiteral("Could not read %1: %2").arg(folder, error), causeOf(error, folder, osCode)};
}

Connection::Connection(QString folder, QString notConnectedMessage, QString destinationName)
    : m_folder(std::move(folder)), m_notConnectedMessage(std::move(notConnectedMessage)),
      m_destinationName(std::move(destinationName)) {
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
        runInPool(fileSystemPool(), [folder = m_folder, dir = *checked] {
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
    return copyIn(std::move(request), nullptr, Naming::replace, std::move(onProgress));
}

QCoro::Task<Result<QString>> Connection::uploadNew(UploadRequest request, ProgressCallback onProgress) {
    return copyIn(std::move(request), nullptr, Naming::exactNew, std::move(onProgress));
}

QCoro::Task<Result<QString>> Connection::uploadToFreeName(UploadRequest request,
                                                          std::shared_ptr<CollisionClaims> claims,
                                                          ProgressCallback onProgress) {
    const Naming naming = claims ? Naming::freeName : Naming::replace;
    return copyIn(std::move(request), std::move(claims), naming, std::move(onProgress));
}

QCoro::Task<Result<QString>> Connection::copyIn(UploadRequest request, std::shared_ptr<CollisionClaims> claims,
                                                Naming naming, ProgressCallback onProgress) {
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
    // Progress goes from the worker to this thread, at most one report waiting at a
    // time, and none once the copy has answered.
    auto progress = std::make_shared<ChunkProgress>();
    if (onProgress && copyOptions.chunkProgress) {
        progress->report = onProgress;
        job->control->onProgress = [progress](qint64 written, qint64 total) { postProgress(progress, written, total); };
    }
    auto handoff = std::make_shared<Handoff>();
    if (request.onHandoff) {
        handoff->report = std::move(request.onHandoff);
        job->control->onWritten = [handoff] { postHandoff(handoff); };
    }
    m_jobs.append(job);
    // The folders, the name and the copy in one job on one worker: a small file costs
    // one trip to a worker and back rather than three. Also with no subfolder the
    // folder itself must still be there.
    QCoro::Task<UploadOutcome> copying =
        runInPool(localcopy::copyPool(), [folder = m_folder, directory, wanted = request.path, relative = *checked,
                                          file = request.file, claims, naming, control = job->control,
                                          swept = m_swept, runs = m_runs, options = copyOptions]() mutable {
            UploadOutcome outcome;
            outcome.path = relative;
            outcome.dirs = makeDirectories(folder, directory);
            if (outcome.dirs.state != DirState::ok)
                return outcome;
            const QString targetFolder = joinTo(folder, directory);
            if (control->cancelled.load()) {
                outcome.copy.error = QStringLiteral("Cancelled");
                outcome.copy.path = joinTo(folder, relative);
                outcome.copy.osCode = ECANCELED;
                return outcome;
            }
            long nameMax = ::pathconf(QFile::encodeName(targetFolder).constData(), _PC_NAME_MAX);
            // Without claims the wanted path is written whatever is there.
            FreeNameSearch search(folder, targetFolder, claims ? wanted : relative, claims,
                                  nameMax > 0 ? int(nameMax) : 255, runs.get());
            localcopy::CopyRequest copy;
            copy.source = file;
            copy.folder = targetFolder;
            copy.replace = naming == Naming::replace;
            if (naming == Naming::exactNew) {
                const QString target = joinTo(folder, relative);
                const QString name = relative.mid(relative.lastIndexOf(QLatin1Char('/')) + 1);
                copy.choose = [target, name, asked = false](const std::function<bool(const QString &)> &) mutable
                    -> std::optional<localcopy::NameChoice> {
                    // Asked again only when the name was taken during the copy.
                    if (std::exchange(asked, true) || occupied(target))
                        return std::nullopt;
                    return localcopy::NameChoice{name, false};
                };
            } else {
                copy.choose = [&search](const std::function<bool(const QString &)> &identical) {
                    return search.next(identical);
                };
            }
            copy.sweepPartials = swept->firstVisit(targetFolder);
            copy.partialName = options.partialName;
            copy.dropCache = options.dropCache;
            copy.ops = options.ops;
            outcome.copy = localcopy::copyDurably(copy, *control);
            // The name was taken (not the partial's, which a live writer may hold).
            if (naming == Naming::exactNew && !outcome.copy.ok && outcome.copy.osCode == EEXIST &&
                outcome.copy.error.startsWith(QLatin1String("no free name"))) {
                outcome.copy.path = joinTo(folder, relative);
                outcome.copy.error = QStringLiteral("%1 exists already").arg(outcome.copy.path);
            }
            if (outcome.copy.ok && !outcome.copy.adopted && options.keepModified)
                keepModified(file, joinTo(targetFolder, outcome.copy.name));
            if (!search.chosen().isEmpty())
                outcome.path = search.chosen();
            if (outcome.copy.ok && !outcome.copy.adopted)
                runs->placed(targetFolder, outcome.copy.name);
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
    progress->alive = false;
    handoff->alive = false;
    if (error)
        std::rethrow_exception(error);

    if (outcome.dirs.state == DirState::folderGone)
        co_return Err{m_notConnectedMessage};
    if (outcome.dirs.state == DirState::failed)
        co_return couldNotCreate(directory, outcome.dirs);
    if (!outcome.copy.ok)
        co_return copyFailed(outcome.copy);
    const QString target = join(outcome.path);
    if (onProgress && progress->reported != outcome.copy.size)
        onProgress(outcome.copy.size, outcome.copy.size);
    if (outcome.copy.adopted)
        Log::i(QStringLiteral("local"), QStringLiteral("already at %1: %2")
                                            .arg(m_destinationName.isEmpty() ? m_folder : m_destinationName, target));
    else
        Log::d(QStringLiteral("local"), QStringLiteral("wrote %1").arg(target));
    co_return Ok{target};
}

QCoro::Task<bool> Connection::exists(QString path) {
    const std::optional<QString> checked = checkRemotePath(path);
    if (!checked)
        co_return false;
    const QByteArray full = QFile::encodeName(join(*checked));
    QCoro::Task<bool> looking = runInPool(fileSystemPool(), [full] {
        struct stat st {};
        return ::lstat(full.constData(), &st) == 0;
    });
    const bool found = co_await looking;
    co_return found;
}

QCoro::Task<Result<qint64>> Connection::countEntries() {
    const QString folder = m_folder;
    QCoro::Task<std::pair<qint64, int>> reading =
        runInPool(fileSystemPool(), [folder]() -> std::pair<qint64, int> {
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
