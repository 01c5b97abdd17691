/*
 * Reads finished copies back and compares them with known digests, either through a stored job's
 * destinations or from a folder's checksum list alone. reverifyJob first builds a work list per
 * plan, then takes the plans in turn: make a transport, connect, verify each copy, save its item,
 * close. Whatever a check returns or throws ends as ok, a problem or unchecked, and only the first
 * two are written to the store. verifyFolder needs no store: it reads the list on a pool thread,
 * then resolves and hashes one entry after another.
 */
#include "app/services/ingest/ingest_reverify.h"

#include "app/blake3_ffi/blake3.h"
#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/core/run_in_pool.h"
#include "app/services/ingest/checksum_file.h"
#include "app/services/ingest/folder_transport.h"
#include "app/services/ingest/ingest_run.h"
#include "app/services/transport/remote_path.h"

#include <QDir>
#include <QFile>

namespace mv::ingest {

namespace {

const QString kIngestReverifyTag = QStringLiteral("ingest");
const QString kMissing = QStringLiteral("Missing");
const QString kUnreadable = QStringLiteral("Couldn’t read it back: ");

struct WorkEntry {
    int idx = 0;
    IngestItemRecord item;
};

// What a thrown error says about a copy: gone, unreadable, or nothing (the
// destination could not be asked: the network, a time-out, a server error).
enum class ErrorVerdict { missing, unreadable, unchecked };

// Rethrows the stored error so that the catch clauses can sort it by type. A 404 or 410 proves the
// copy gone, while a 503 or an HTTP error without a status says nothing about the file, so its
// item is left alone. The error must not be null, since rethrowing a null exception_ptr is
// undefined.
ErrorVerdict verdictOf(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const FileSystemError &e) {
        return e.kind() == FileSystemError::Kind::PathNotFound ? ErrorVerdict::missing : ErrorVerdict::unreadable;
    } catch (const HttpError &e) {
        if (e.kind() == HttpError::Kind::Status && (e.status() == 404 || e.status() == 410))
            return ErrorVerdict::missing;
        return ErrorVerdict::unchecked;
    } catch (...) {
        return ErrorVerdict::unchecked;
    }
}

// The local copy a destination may hash its own way: the landed copy, else the
// first folder plan's copy of the file.
QString localCopyOf(const SavedIngest &saved, const QList<DestinationPlan> &plans, int idx) {
    // The landed path is returned as stored, without a look at whether the file is still there.
    if (const auto landed = saved.landed.constFind(idx); landed != saved.landed.cend())
        return landed->path;
    for (const DestinationPlan &plan : plans) {
        if (!plan.folder())
            continue;
        // The item's state plays no part here: a written path is enough, even if the copy later
        // failed a check.
        const auto item = saved.items.constFind({idx, plan.id()});
        if (item == saved.items.cend() || !item->writtenPath)
            continue;
        // The stored path is checked before it is joined to the folder; one that is refused or
        // comes out empty moves the search on to the next folder plan.
        const std::optional<QString> rel = checkRemotePath(*item->writtenPath);
        if (!rel || rel->isEmpty())
            continue;
        // cleanPath folds a doubled slash: "/m/card/" and "a/b.mov" give "/m/card/a/b.mov".
        return QDir::cleanPath(*plan.folder() + QLatin1Char('/') + *rel);
    }
    return QString();
}

QString destinationName(const DestinationPlan &plan) {
    if (plan.target())
        return plan.target()->name();
    return plan.folder().value_or(plan.id());
}

// Builds the record to save from a copy of the old one. An empty `method` or `found` keeps the
// earlier value, but an empty `error` clears the earlier text. A read error passes neither method
// nor digest, so what the last check recorded survives it.
IngestItemRecord updated(IngestItemRecord item, ItemState state, std::optional<QString> error,
                         std::optional<VerifyMethod> method, std::optional<QString> found, Timestamp now) {
    item.state = state;
    item.error = std::move(error);
    if (method)
        item.verification = method;
    if (found)
        item.found = std::move(found);
    // A copy found missing holds nothing a retry could call this job's.
    if (item.error == kMissing)
        item.found.reset();
    // Size and inode describe the file an earlier check saw, so they are dropped each time.
    // reverifyJob sets them again after this call; set before it, they would be lost.
    item.foundSize.reset();
    item.foundInode.reset();
    item.verifiedAt = now;
    item.resume.reset();
    return item;
}

// The default hasher of verifyFolder. Dropping the pages is awaited before hashing starts, because
// a read running alongside could still be served from memory. The first lambda takes a copy of
// `path`, which is moved into the hash call afterwards.
QCoro::Task<QString> hashOnWorker(QString path) {
    // The drive's bytes, not pages kept since the copy was made or last viewed.
    QCoro::Task<> dropping = runInPool(fileSystemPool(), [path] { dropCachedPages(path); });
    co_await std::move(dropping);
    QCoro::Task<Blake3FileHash> hashing = Blake3::hashFile(std::move(path));
    const Blake3FileHash hash = co_await std::move(hashing);
    co_return hash.digest.hex();
}

struct ListedEntries {
    QList<std::pair<QString, QString>> entries; // (relative path, listed hex), in list order
};

ListedEntries readList(const QString &folder) {
    const QString path = QDir(folder).filePath(QString::fromLatin1(kChecksumFileName));
    QFile file(path);
    // No errno is at hand from QFile, so the code is chosen by whether the file exists: ENOENT for
    // a list that is not there, EACCES for one that is there but would not open.
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("Could not read %1").arg(path), path, QFile::exists(path) ? EACCES : ENOENT);
    // Asked before reading, so that an oversized file is refused without being loaded.
    if (file.size() > kMaxChecksumFileBytes)
        throw FormatError(QStringLiteral("%1 is too large to be a checksum list").arg(path), path);
    // One byte more than the limit is requested, so a file that grew after the size check still
    // shows: the limit is 268435456 bytes, and a read of 268435457 is refused.
    const QByteArray text = file.read(kMaxChecksumFileBytes + 1);
    if (text.size() > kMaxChecksumFileBytes)
        throw FormatError(QStringLiteral("%1 is too large to be a checksum list").arg(path), path);
    const Checksums parsed = parseChecksums(text);
    ListedEntries out;
    out.entries.reserve(parsed.size());
    for (auto it = parsed.cbegin(); it != parsed.cend(); ++it)
        out.entries.append({it.key(), it.value()});
    return out;
}

} // namespace

// The job and the plans are held by value for the life of the coroutine, but `store` and `clock`
// are references and must outlive the task.
QCoro::Task<ReverifyResult> reverifyJob(SavedIngest saved, QList<DestinationPlan> plans, IngestStore &store,
                                        CheckProgress onProgress, TransportFactory transports, Clock &clock) {
    if (!transports)
        transports = IngestEngine::defaultTransport;
    // The work list, plan by plan.
    QList<QList<WorkEntry>> work;
    // Counted before the first connect, so progress knows the full total from the start: 3 copies
    // at one plan and 2 at the next are reported as 1 of 5 up to 5 of 5.
    int total = 0;
    for (const DestinationPlan &plan : plans) {
        QList<WorkEntry> entries;
        for (int idx = 0; idx < saved.files.size(); ++idx) {
            const auto item = saved.items.constFind({idx, plan.id()});
            if (item == saved.items.cend() || item->state != ItemState::done || !item->writtenPath)
                continue;
            // Without a stored digest there is nothing to compare with; such a copy is left out of
            // the total and is not counted as unchecked.
            if (!saved.hashes.contains(idx))
                continue;
            entries.append({idx, *item});
        }
        total += int(entries.size());
        // Appended even when empty, so that work[p] stays lined up with plans[p].
        work.append(entries);
    }

    ReverifyResult result;
    int done = 0;
    for (qsizetype p = 0; p < plans.size(); ++p) {
        const QList<WorkEntry> &entries = work[p];
        // With nothing to check no transport is made, so an offline destination without work is
        // not listed as unreachable.
        if (entries.isEmpty())
            continue;
        const DestinationPlan &plan = plans[p];
        const QString destName = destinationName(plan);
        std::unique_ptr<Transport> transport = transports(plan);
        // A folder is checked only where the job wrote: another drive under the same
        // name, or a drive's folder left behind, is not connected (never "Missing").
        if (auto *folder = dynamic_cast<FolderTransport *>(transport.get())) {
            const auto stored = saved.record.folders.constFind(plan.id());
            if (stored != saved.record.folders.cend())
                folder->expectFolder(*stored);
        }
        // Connecting can end in three ways: success, an error result, which leaves this
        // destination's copies unchecked and goes on to the next plan, or an exception, which ends
        // the whole job.
        std::optional<Result<void>> connected;
        std::exception_ptr connectError;
        try {
            QCoro::Task<Result<void>> connecting = transport->connect();
            connected = co_await std::move(connecting);
        } catch (...) {
            connectError = std::current_exception();
        }
        // co_await is not allowed inside a catch block, so the exception is carried out here; the
        // transport is closed first and the error thrown on after that.
        if (connectError) {
            QCoro::Task<> closing = transport->close();
            co_await std::move(closing);
            std::rethrow_exception(connectError);
        }
        // The loop below still runs for an unreachable destination, so that its copies are counted
        // as unchecked and progress reaches the total.
        if (connected->isErr()) {
            Log::w(kIngestReverifyTag, QStringLiteral("re-verification: %1 not reachable: %2").arg(destName, connected->message()));
            result.unreachable.append(connected->message());
        }

        std::exception_ptr storeError;
        for (const WorkEntry &entry : entries) {
            const IngestFile &file = saved.files[entry.idx];
            bool unchecked = false;
            // Each path through the checks sets either `next` or `unchecked`, which is what makes
            // dereferencing `next` at the save valid. `why` is set just for problems and later
            // decides between a problem and an ok.
            std::optional<IngestItemRecord> next;
            std::optional<QString> why;
            if (connected->isErr()) {
                unchecked = true;
            } else {
                // A file size the job does not know is passed as -1, which no real file can have.
                VerifyInput input{Blake3Digest::parse(saved.hashes.value(entry.idx).hex), file.size.value_or(-1),
                                  localCopyOf(saved, plans, entry.idx), plan.sizeOnly()};
                const QString written = *entry.item.writtenPath;
                const QString remote = entry.item.remote.value_or(written);
                std::optional<VerifyResult> res;
                std::exception_ptr error;
                try {
                    QCoro::Task<std::optional<VerifyResult>> verifying = transport->verify(written, remote, input);
                    res = co_await std::move(verifying);
                } catch (...) {
                    error = std::current_exception();
                }
                if (error) {
                    switch (verdictOf(error)) {
                    case ErrorVerdict::missing:
                        why = kMissing;
                        break;
                    case ErrorVerdict::unreadable:
                        why = kUnreadable + describeIngestError(error);
                        break;
                    case ErrorVerdict::unchecked:
                        unchecked = true;
                        Log::w(kIngestReverifyTag, QStringLiteral("re-verification: couldn’t check %1 at %2: %3")
                                         .arg(file.name, destName, describeIngestError(error)));
                        break;
                    }
                    if (why)
                        next = updated(entry.item, ItemState::failed, why, std::nullopt, std::nullopt, clock.now());
                } else if (!res) {
                    // An empty result means that the destination has no way to compare, so the
                    // stored item is not touched.
                    unchecked = true;
                } else if (res->ok) {
                    next = updated(entry.item, ItemState::done, std::nullopt, res->method, res->detail, clock.now());
                } else {
                    // A check that found nothing at all: the copy is gone.
                    if (!res->detail)
                        why = kMissing;
                    else
                        why = QStringLiteral("Changed since it was copied (%1 differs)")
                                  .arg(toName(res->method));
                    // The detail becomes the item's `found` value; for a missing copy there is
                    // none, and `updated` also clears the one kept from before.
                    next = updated(entry.item, ItemState::failed, why, res->method, res->detail, clock.now());
                    // The very file found changed in a folder: a retry rewrites it only
                    // while its name still leads to it, unchanged since.
                    auto *folder = dynamic_cast<FolderTransport *>(transport.get());
                    // Limited to digest mismatches in folders. When identify gives nothing, size
                    // and inode stay empty, as `updated` left them.
                    if (folder && res->detail && res->method == VerifyMethod::blake3) {
                        QCoro::Task<std::optional<FileIdentity>> identifying = folder->identify(written);
                        if (const std::optional<FileIdentity> seen = co_await std::move(identifying)) {
                            next->foundSize = seen->size;
                            next->foundInode = seen->inode;
                        }
                    }
                }
            }
            if (unchecked) {
                ++result.unchecked;
            } else {
                // Saved before it is counted, so the result holds no copy the store failed to
                // take. A failed save leaves the loop, and the transport is still closed before
                // the error is thrown on.
                try {
                    QCoro::Task<> saving = store.saveItem(*next);
                    co_await std::move(saving);
                } catch (...) {
                    storeError = std::current_exception();
                    break;
                }
                if (why)
                    result.problems.append(ReportFailure{file.name, destName, *why});
                else
                    ++result.ok;
            }
            ++done;
            if (onProgress)
                onProgress(done, total);
        }
        QCoro::Task<> closing = transport->close();
        co_await std::move(closing);
        if (storeError)
            std::rethrow_exception(storeError);
    }
    Log::i(kIngestReverifyTag, QStringLiteral("re-verified %1: %2 ok, %3 problems, %4 unchecked")
                     .arg(saved.record.sourceName)
                     .arg(result.ok)
                     .arg(result.problems.size())
                     .arg(result.unchecked));
    // `done` includes the unchecked copies: 10 handled with 2 unchecked give 8 checked, which
    // equals ok plus the problems.
    result.checked = done - result.unchecked;
    co_return result;
}

QCoro::Task<FolderCheck> verifyFolder(QString folder, CheckProgress onProgress, std::shared_ptr<CancelToken> token,
                                      FileHasher hasher) {
    if (!hasher)
        hasher = hashOnWorker;
    QCoro::Task<ListedEntries> reading = runInPool(fileSystemPool(), [folder] { return readList(folder); });
    const ListedEntries listed = co_await std::move(reading);
    FolderCheck check;
    const int total = int(listed.entries.size());
    int handled = 0;
    for (const std::pair<QString, QString> &entry : listed.entries) {
        const QString rel = entry.first;
        const QString hex = entry.second;
        // Looked at once before each file, so a cancel that comes while a file is being hashed
        // takes effect after that file, and one during the last file has no effect.
        if (token && token->cancelled())
            throw CopyCancelled();
        // Resolved right before its own hash, not all up front, so a file removed while earlier
        // ones were being hashed is still reported as missing.
        QCoro::Task<ListedFile> resolving = runInPool(fileSystemPool(), [folder, rel] { return resolveListed(folder, rel); });
        const ListedFile resolved = co_await std::move(resolving);
        if (resolved.kind == ListedFile::Kind::file) {
            QCoro::Task<QString> hashing = hasher(resolved.path);
            const QString found = co_await std::move(hashing);
            // Only the computed digest is lowercased here; the listed one is compared as parsed
            // and has to be lowercase to match.
            if (found.toLower() == hex)
                ++check.ok;
            else
                check.changed.append(rel);
        } else {
            check.missing.append(rel);
        }
        ++handled;
        if (onProgress)
            onProgress(handled, total);
    }
    co_return check;
}

} // namespace mv::ingest
