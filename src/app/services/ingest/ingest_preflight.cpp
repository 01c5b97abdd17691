/*
 * Lists the source files of an ingest and checks, before it starts, whether each destination can
 * be written to and has room. collectFiles flattens the selected entries; preflight adds up their
 * sizes and starts one check per plan. A plan with a folder has that folder made and probed on
 * disk, any other is tested through a transport, and both then ask for free space. Once all checks
 * have ended, preflight counts the folders on each file system and lets spaceRule grade the room.
 * Without any folder destination it also looks at the file system of the spool folder.
 */
#include "app/services/ingest/ingest_preflight.h"

#include "app/core/channels.h"
#include "app/core/errors.h"
#include "app/core/format.h"
#include "app/core/log.h"
#include "app/core/name_template.h"
#include "app/core/run_in_pool.h"
#include "app/services/platform/mac_system.h"
#include "engine/method_channel.h"

#include <QDir>
#include <QFile>
#include <QHash>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv::ingest {

// Looks at the destination rows only: warnings and the separate spool row do not block.
bool PreflightReport::blocked() const {
    for (const DestinationCheck &check : checks)
        if (check.level == CheckLevel::blocked)
            return true;
    return false;
}

DestinationCheck spaceRule(DestinationPlan plan, std::optional<qint64> free, qint64 need, const QString &unknownText) {
    // Unknown free space is no reason to stop, so the row stays ok and shows the caller's text.
    if (!free)
        return {std::move(plan), CheckLevel::ok, unknownText};
    const QString text = QStringLiteral("%1 free, %2 needed").arg(formatBytes(*free), formatBytes(need));
    if (*free < need)
        return {std::move(plan), CheckLevel::blocked, QStringLiteral("Not enough space: ") + text};
    // Warns when less than 5% of the need would be spare: for a need of 100, free 99 is blocked,
    // 104 warns and 106 is ok. A need of 0 is ok even with 0 free.
    if (double(*free) < double(need) * 1.05)
        return {std::move(plan), CheckLevel::warning, QStringLiteral("Nearly full after this: ") + text};
    return {std::move(plan), CheckLevel::ok, text};
}

namespace {

QString safePart(const QString &name) {
    const QString clean = NameTemplate::sanitizeSegment(name);
    // A name that sanitizes to nothing still needs a segment, or relDir would contain an empty
    // one, as in "a//b".
    if (clean.isEmpty())
        return QStringLiteral("item");
    return clean;
}

// Goes depth first and appends to `out` in listing order. A file takes the relDir it was handed,
// so a directly selected file has an empty one; a folder adds its own sanitized name first.
// Selecting DCIM with 100/a.jpg inside gives relDir "DCIM/100", if sanitizing leaves the names as
// they are. The file's own name is stored unsanitized.
QCoro::Task<> walk(ExplorerBackend &backend, ExplorerEntry entry, QString relDir, QList<IngestFile> &out) {
    if (!entry.isDir) {
        // The creation time wins over the modification time, although the field it ends up in is
        // called `modified`.
        std::optional<Timestamp> when = entry.created;
        if (!when)
            when = entry.modified;
        out.append(IngestFile{entry.path, relDir, entry.name, entry.size, when});
        co_return;
    }
    QString part = safePart(entry.name);
    if (!relDir.isEmpty())
        part = relDir + QLatin1Char('/') + part;
    QCoro::Task<QList<ExplorerEntry>> listing = backend.list(entry.path);
    const QList<ExplorerEntry> children = co_await std::move(listing);
    for (const ExplorerEntry &child : children) {
        QCoro::Task<> walking = walk(backend, child, part, out);
        co_await std::move(walking);
    }
}

// short(e): the operating system's text of a file-system error, else its own text.
QString shortText(std::exception_ptr error) {
    // Rethrowing lets the catch clauses choose by type. An exception of neither listed type falls
    // through to the fixed text at the end.
    try {
        std::rethrow_exception(error);
    } catch (const FileSystemError &e) {
        if (!e.osMessage().isEmpty())
            return e.osMessage();
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QStringLiteral("unknown error");
}

// An empty `rel` gives the folder unchanged, and a folder ending in "/" gets no second slash: "/"
// and "a" give "/a".
QString preflightJoinPath(const QString &folder, const QString &rel) {
    if (rel.isEmpty())
        return folder;
    if (folder.endsWith(QLatin1Char('/')))
        return folder + rel;
    return folder + QLatin1Char('/') + rel;
}

// The deepest existing folder at or above `path`, and its file system.
struct Existing {
    QString path;
    // Empty when the climb ended without a successful stat.
    std::optional<dev_t> device;
};

// Climbs one parent at a time until stat succeeds: if only "/mnt" exists, "/mnt/a/b" gives "/mnt".
// Any stat error, not just absence, moves it up.
Existing nearestExisting(const QString &path) {
    QString at = QDir::cleanPath(path);
    while (true) {
        struct stat st {};
        if (::stat(QFile::encodeName(at).constData(), &st) == 0)
            return {at, st.st_dev};
        const QString up = QFileInfo(at).path();
        // "/" is its own parent, so without this test the loop would not end when even the top
        // cannot be read.
        if (up == at || at.isEmpty())
            return {at, std::nullopt};
        at = up;
    }
}

QCoro::Task<Existing> nearestExistingOnWorker(QString path) {
    // stat can block on a slow drive, so it runs in the pool; the lambda holds its own copy of the
    // path.
    QCoro::Task<Existing> finding = runInPool(fileSystemPool(), [path] { return nearestExisting(path); });
    co_return co_await std::move(finding);
}

// Free bytes of the file system holding `path`, by the host's "file.freeSpace".
QCoro::Task<std::optional<qint64>> hostFreeSpace(QString path) {
    BinaryMessenger *messenger = appMessenger();
    // Every failure here, from a missing messenger to a negative answer, ends as nullopt, which
    // spaceRule treats as unknown and not as full.
    if (!messenger)
        co_return std::nullopt;
    try {
        const MethodChannel channel(QStringLiteral("murnavelle/macos"), messenger);
        QCoro::Task<MethodReply> asking = channel.invokeMethod(QStringLiteral("file.freeSpace"), Value(ValueMap{{"path", path}}));
        const MethodReply reply = co_await std::move(asking);
        if (const auto bytes = reply.value.integer(); reply.isSuccess() && bytes && *bytes >= 0)
            co_return *bytes;
        Log::d(QStringLiteral("ingest"), QStringLiteral("free space of %1 unknown").arg(path));
    } catch (const std::exception &e) {
        Log::d(QStringLiteral("ingest"),
               QStringLiteral("free space of %1 unknown: %2").arg(path, QString::fromUtf8(e.what())));
    }
    co_return std::nullopt;
}

FileSystemError errnoError(const QString &path, int code) {
    return FileSystemError(QString::fromLocal8Bit(std::strerror(code)), path, code);
}

// Whether `dir` is a folder now; an error other than its absence throws.
bool folderExists(const QString &dir) {
    struct stat st {};
    if (::stat(QFile::encodeName(dir).constData(), &st) == 0)
        return true;
    // A file where a parent folder should be: the folder cannot be there, and making
    // it fails with the reason the row shows.
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    throw errnoError(dir, errno);
}

// Writes "ok" to the probe file in `dir` and deletes it; then `dir` itself when it
// was made for the probe. Throws FileSystemError.
void probeNow(const QString &dir, bool existed) {
    const QByteArray probe = QFile::encodeName(dir + QStringLiteral("/.murnavelle-probe"));
    const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw errnoError(QFile::decodeName(probe), errno);
    const ssize_t wrote = ::write(fd, "ok", 2);
    // Saved before close, which may overwrite errno.
    const int writeError = errno;
    ::close(fd);
    if (wrote != 2) {
        ::unlink(probe.constData());
        // A short write sets no errno, so 0 or 1 bytes written is reported as ENOSPC; -1 reports
        // the saved error.
        throw errnoError(QFile::decodeName(probe), wrote < 0 ? writeError : ENOSPC);
    }
    if (::unlink(probe.constData()) != 0)
        throw errnoError(QFile::decodeName(probe), errno);
    // rmdir takes only an empty folder: if something else has been put there meanwhile, the probe
    // fails and the content stays.
    if (!existed && ::rmdir(QFile::encodeName(dir).constData()) != 0)
        throw errnoError(dir, errno);
}

struct PlanResult {
    DestinationCheck check;
    // Set when the check is already decided; preflight then takes the row as it is and ignores
    // `free` and `device`.
    bool finished = false; // the check needs no space rule
    std::optional<qint64> free;
    std::optional<dev_t> device; // folder plans
};

QCoro::Task<PlanResult> checkFolder(DestinationPlan plan, MountRoots roots) {
    const QString folder = *plan.folder();
    const QString dir = preflightJoinPath(folder, IngestEngine::sanitizedRoot(plan.root()));
    QCoro::Task<bool> looking = runInPool(fileSystemPool(), [dir] { return folderExists(dir); });
    // Has to be asked before makeIngestFolder runs. Afterwards the folder would exist in any case,
    // and probeNow could not tell that it should remove it again. An error thrown here is not
    // turned into a row; it leaves through preflight.
    const bool existed = co_await std::move(looking);

    QString failure;
    QCoro::Task<Result<void>> making = makeIngestFolder(dir, roots);
    const Result<void> made = co_await std::move(making);
    if (made.isErr()) {
        // The folder maker's own text ("… isn’t connected", or the system's).
        if (made.cause()) {
            try {
                std::rethrow_exception(made.cause());
            } catch (const FileSystemError &e) {
                failure = e.message();
            } catch (...) {
            }
        }
        // Used when there is no cause, or when the cause is not a FileSystemError or has an empty
        // message.
        if (failure.isEmpty())
            failure = made.message();
    } else {
        // Exceptions become text inside the worker, so the result is either nullopt for success or
        // the reason to show. `dir` and `existed` are captured by copy.
        QCoro::Task<std::optional<QString>> probing = runInPool(fileSystemPool(), [dir, existed]() -> std::optional<QString> {
            try {
                probeNow(dir, existed);
                return std::nullopt;
            } catch (...) {
                return shortText(std::current_exception());
            }
        });
        if (const std::optional<QString> error = co_await std::move(probing))
            failure = *error;
    }
    if (!failure.isEmpty()) {
        const QString message = QStringLiteral("Can’t write to %1: %2").arg(folder, failure);
        co_return PlanResult{{plan, CheckLevel::blocked, message}, true, std::nullopt, std::nullopt};
    }

    // Asks about `folder` and not `dir`, because the probe may just have removed `dir`.
    QCoro::Task<std::optional<qint64>> asking = hostFreeSpace(folder);
    const std::optional<qint64> free = co_await std::move(asking);
    QCoro::Task<Existing> finding = nearestExistingOnWorker(folder);
    const Existing existing = co_await std::move(finding);
    co_return PlanResult{{plan, CheckLevel::ok, QString()}, false, free, existing.device};
}

// Uses two transports in turn: the first runs the test and is closed and destroyed before the
// second connects to ask for free space. Only the first can block the destination.
QCoro::Task<PlanResult> checkRecord(DestinationPlan plan, TransportFactory transports) {
    QString name;
    if (plan.target())
        name = plan.target()->name();
    if (name.isEmpty() && plan.folder())
        name = *plan.folder();

    std::unique_ptr<Transport> tester = transports(plan);
    std::optional<Result<QString>> tested;
    // The exception is kept and handled later because co_await is not allowed inside a catch
    // block, and the transport has to be closed after a failed test too.
    std::exception_ptr thrown;
    try {
        QCoro::Task<Result<QString>> testing = tester->test();
        tested = co_await std::move(testing);
    } catch (...) {
        thrown = std::current_exception();
    }
    QCoro::Task<> closing = tester->close();
    co_await std::move(closing);
    tester.reset();
    if (thrown) {
        const QString message = QStringLiteral("Can’t reach %1: %2").arg(name, shortText(thrown));
        co_return PlanResult{{plan, CheckLevel::blocked, message}, true, std::nullopt, std::nullopt};
    }
    if (tested->isErr())
        co_return PlanResult{{plan, CheckLevel::blocked, tested->message()}, true, std::nullopt, std::nullopt};

    // Stays empty when connecting fails or throws a standard exception; the destination has passed
    // its test, so the row then just reads "Connected".
    std::optional<qint64> free;
    std::unique_ptr<Transport> asker = transports(plan);
    try {
        QCoro::Task<Result<void>> connecting = asker->connect();
        const Result<void> connected = co_await std::move(connecting);
        if (connected.isOk()) {
            QCoro::Task<std::optional<qint64>> asking = asker->freeSpace();
            free = co_await std::move(asking);
        }
    } catch (const std::exception &e) {
        Log::d(QStringLiteral("ingest"), QStringLiteral("free space of %1 unknown: %2").arg(name, QString::fromUtf8(e.what())));
    }
    QCoro::Task<> closingAgain = asker->close();
    co_await std::move(closingAgain);
    co_return PlanResult{{plan, CheckLevel::ok, QString()}, false, free, std::nullopt};
}

QCoro::Task<PlanResult> checkPlan(DestinationPlan plan, PreflightOptions options) {
    // The folder decides, not the target: a localFolder target already resolved by withFolder has
    // both and is checked on disk.
    if (plan.folder()) {
        QCoro::Task<PlanResult> checking = checkFolder(plan, options.mountRoots);
        co_return co_await std::move(checking);
    }
    QCoro::Task<PlanResult> checking = checkRecord(plan, options.transports);
    co_return co_await std::move(checking);
}

// Files of unknown or negative size count as 0, so the sum can be lower than what the copy really
// needs.
qint64 needOf(const QList<IngestFile> &files) {
    qint64 need = 0;
    for (const IngestFile &file : files)
        need += std::max<qint64>(0, file.size.value_or(0));
    return need;
}

} // namespace

// `backend` is held by reference across the waits, so it must outlive the returned task; `entries`
// is the task's own copy.
QCoro::Task<QList<IngestFile>> collectFiles(ExplorerBackend &backend, QList<ExplorerEntry> entries) {
    QList<IngestFile> out;
    for (const ExplorerEntry &entry : entries) {
        QCoro::Task<> walking = walk(backend, entry, QString(), out);
        co_await std::move(walking);
    }
    co_return out;
}

QCoro::Task<PreflightReport> preflight(QList<IngestFile> files, QList<DestinationPlan> plans, PreflightOptions options) {
    const qint64 need = needOf(files);
    // Every check starts now (a task runs until its first wait); then each is awaited.
    std::vector<QCoro::Task<PlanResult>> running;
    running.reserve(std::size_t(plans.size()));
    for (const DestinationPlan &plan : plans)
        running.push_back(checkPlan(plan, options));
    QList<PlanResult> results;
    std::exception_ptr failure;
    // Awaited in the order of `plans`, whichever check ends first, so the report's rows keep that
    // order.
    for (QCoro::Task<PlanResult> &task : running) {
        try {
            PlanResult result = co_await std::move(task);
            results.append(std::move(result));
        } catch (...) {
            // Wait for the others before failing, so no check outlives the pre-check.
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);

    // Folders on one file system share its free space.
    QHash<dev_t, int> foldersOn;
    // Blocked folders carry no device and are not counted, so they do not raise the need of the
    // others.
    for (const PlanResult &r : results)
        if (r.check.plan.folder() && r.device)
            ++foldersOn[*r.device];

    PreflightReport report;
    report.files = int(files.size());
    report.bytes = need;
    bool anyFolder = false;
    for (const PlanResult &r : results) {
        const bool folder = r.check.plan.folder().has_value();
        anyFolder = anyFolder || folder;
        if (r.finished) {
            report.checks.append(r.check);
            continue;
        }
        // Each folder has to have room for all copies landing on its file system: with 40 GB of
        // files and two folders on one drive, both rows are checked against 80 GB. A folder whose
        // device is unknown is checked against the plain need.
        const qint64 share = folder && r.device ? need * foldersOn.value(*r.device, 1) : need;
        QString unknown = QStringLiteral("Connected");
        if (folder)
            unknown = QStringLiteral("Ready");
        report.checks.append(spaceRule(r.check.plan, r.free, share, unknown));
    }

    // Applies only when no destination is a folder, even a blocked one. The spool folder may not
    // exist yet, so the space is asked for its nearest existing parent.
    if (!plans.isEmpty() && !anyFolder) {
        QCoro::Task<Existing> finding = nearestExistingOnWorker(options.spoolRoot);
        const Existing existing = co_await std::move(finding);
        QCoro::Task<std::optional<qint64>> asking = hostFreeSpace(existing.path);
        const std::optional<qint64> free = co_await std::move(asking);
        // The margin decides whether to warn but does not appear in the text: with 10 GB of files
        // and a margin of 1 GB, 10.5 GB free warns and shows "10 GB to pass through" in the form
        // formatBytes gives it.
        if (free && *free < need + options.spoolMargin) {
            const QString message =
                QStringLiteral("Files wait in the cache folder until uploaded: %1 free, %2 to pass through; the ingest "
                               "will pause when it fills")
                    .arg(formatBytes(*free), formatBytes(need));
            // The plan here only carries the spool path to the report; it is not one of the job's
            // destinations, and its row stays out of `checks`.
            report.spool = DestinationCheck{DestinationPlan::forFolder(options.spoolRoot, QString()),
                                            CheckLevel::warning, message};
        }
    }
    co_return report;
}

} // namespace mv::ingest
