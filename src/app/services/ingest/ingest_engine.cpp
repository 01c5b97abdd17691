/*
 * Copies the files of an ingest job from a source backend to several destinations, reading a file
 * from the source once where it can and feeding the other destinations from that landed copy.
 * Starting or resuming builds a saved job and hands it to a run with one lane per plan. The run's
 * reader lands files in index order, in the first folder destination or else in the spool, then
 * appends their indexes to the other lanes for the writer tasks. Item states, hashes and landed
 * paths live in maps these tasks share, and are saved to the store as they change. When the reader
 * ends, the lanes are closed, the writers awaited, the spool cleaned and the checksum lists
 * written, in that order.
 */
#include "app/services/ingest/ingest_engine.h"

#include "app/blake3_ffi/blake3.h"
#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/core/name_template.h"
#include "app/core/run_in_pool.h"
#include "app/core/unique_fd.h"
#include "app/services/explorer/copy_landing.h"
#include "app/services/explorer/explorer_entry.h"
#include "app/services/ingest/checksum_file.h"
#include "app/services/ingest/folder_transport.h"
#include "app/services/ingest/ingest_run.h"
#include "app/services/transport/build_transport.h"
#include "app/services/transport/remote_path.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace mv::ingest {
namespace {

const QString kTag = QStringLiteral("ingest");
// Both the text of LandingMismatch and the reason land stores when the last attempt ended in one.
const QString kMismatchText = QStringLiteral("What was written to disk differs from what was read");


// Whether `error` is an `E`.
template <class E>
bool holds(const std::exception_ptr &error) {
    // Rethrowing is how the type inside an exception_ptr is found out. The handler catches by
    // reference, so types derived from `E` match too. `error` must not be null, as
    // rethrow_exception requires.
    try {
        std::rethrow_exception(error);
    } catch (const E &) {
        return true;
    } catch (...) {
        return false;
    }
}

bool isMismatch(const std::exception_ptr &error) { return holds<LandingMismatch>(error); }

FileSystemError fsError(const QString &message, const QString &path, int code) {
    return FileSystemError(message, path, code);
}

// The copy's data on the drive and out of the page cache, so that the check reads
// what the drive holds; answers its length.
qint64 syncPartial(const std::shared_ptr<durable::FileOps> &ops, const QString &path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw fsError(QStringLiteral("Could not open the copy"), path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Kept before the close, which may overwrite errno.
        const int code = errno;
        ::close(fd);
        throw fsError(QStringLiteral("Could not open the copy"), path, code);
    }
    if (const int code = ops->syncData(fd, path); code != 0) {
        ::close(fd);
        throw fsError(QStringLiteral("Could not save the copy"), path, code);
    }
    // Must follow the sync: the kernel drops only clean pages, so data not yet written out would
    // stay in memory and the check would read it from there.
    ops->dropCache(fd, path);
    ::close(fd);
    return st.st_size;
}

// "/" with "a" gives "/a", and "/x" with "a/b" gives "/x/a/b". `rel` is not cleaned, so a ".." in
// it stays; land tests its landing paths with `inside` for that reason.
QString joinPath(const QString &folder, const QString &rel) {
    if (rel.isEmpty())
        return folder;
    if (folder.endsWith(QLatin1Char('/')))
        return folder + rel;
    return folder + QLatin1Char('/') + rel;
}

// `path` lies strictly inside `folder`.
bool inside(const QString &folder, const QString &path) {
    // Cleaned first, so that "/m/a/../b" counts as "/m/b" and not as inside "/m/a". The slash
    // added below keeps "/m/ab" out of "/m/a". Only text is compared; links are not resolved.
    const QString f = QDir::cleanPath(folder);
    const QString p = QDir::cleanPath(path);
    return p.startsWith(f == QLatin1String("/") ? f : f + QLatin1Char('/')) && p != f;
}

// `taken` is no failure: another file got the name between its choice and the placing, and land
// then resolves a new one.
enum class PlaceResult { placed, taken };

// Gives the synced partial (`fromName` in `fromFd`) its final name `toName` in the
// folder `toDir` beneath the landing folder the run holds (without replacing, unless
// `replace`), then syncs that folder. Only a name the user can still reach counts:
// the landing folder's path must still lead to the folder held.
PlaceResult placeLanded(const std::shared_ptr<durable::FileOps> &ops, const explorercopy::DestinationFolder &landing,
                        int fromFd, const QByteArray &fromName, const QString &toDir, const QString &toName,
                        const QString &target, bool replace, const std::function<void(const QString &)> &beforePlace) {
    const UniqueFd toFd = landing.openFolder(toDir);
    if (beforePlace)
        beforePlace(target);
    // After the hook and straight before the rename, so that little time is left in which the
    // drive could go unnoticed.
    landing.check();
    const QString shownFolder = QFileInfo(target).absolutePath();
    const QByteArray name = QFile::encodeName(toName);
    int code = 0;
    bool taken = false;
    if (replace) {
        code = ops->renameOver(fromFd, fromName, toFd.get(), name, shownFolder);
    } else {
        const durable::PlaceOutcome outcome = ops->placeWithoutReplacing(fromFd, fromName, toFd.get(), name, shownFolder);
        taken = outcome.result == durable::Placement::taken;
        // A failure that carries no system code still needs one, since 0 would pass for success
        // below.
        if (outcome.result == durable::Placement::failed)
            code = outcome.osCode != 0 ? outcome.osCode : EIO;
    }
    // A rename outlasts a power cut only once the folder holding the new name is synced. When this
    // sync fails the call throws, although the copy already has its name.
    if (code == 0 && !taken)
        code = ops->syncFolder(toFd.get(), shownFolder);
    if (taken)
        return PlaceResult::taken;
    if (code != 0)
        throw fsError(QStringLiteral("Could not name the copy %1").arg(toName), target, code);
    return PlaceResult::placed;
}

// A landing partial: its folder beneath the held landing folder, open, and its name there.
struct LandingPartial {
    // Shared because the struct is copied into the pool's lambdas. `path` goes through this
    // descriptor, so it is usable only while some copy still holds the folder open.
    std::shared_ptr<UniqueFd> folder;
    QByteArray name;
    QString path; // through the folder's descriptor, for the backend and the checks
};

LandingPartial openLandingPartial(const explorercopy::DestinationFolder &landing, const QString &dir,
                                  const QString &leaf) {
    landing.check();
    LandingPartial partial;
    partial.folder = std::make_shared<UniqueFd>(landing.openFolder(dir));
    // The partial lies in the folder of the final name, so that placing it is a rename within one
    // file system. The unlink after this clears what an earlier attempt left; its result is
    // ignored, as there may be nothing to remove.
    partial.name = QFile::encodeName(leaf + QLatin1String(durable::kPartialSuffix));
    ::unlinkat(partial.folder->get(), partial.name.constData(), 0);
    partial.path = explorercopy::pathThrough(partial.folder->get(), joinPath(landing.path(), dir), partial.name);
    return partial;
}

// The write to `partial` itself failed (no room, a read-only drive), not the read.
bool isWriteTo(const std::exception_ptr &error, const QString &partial) {
    try {
        std::rethrow_exception(error);
    } catch (const FileSystemError &e) {
        // Goes by the error's path, not its code: a FileSystemError about another path counts as
        // the read's. An empty `partial`, when nothing was prepared yet, matches nothing.
        return !partial.isEmpty() && e.path() == partial;
    } catch (...) {
        return false;
    }
}

bool isSourceChanged(const std::exception_ptr &error) { return holds<SourceChanged>(error); }

// A file-system error at the spool (`root` or beneath it): no room or no write there,
// not the source's fault.
bool isSpoolError(const std::exception_ptr &error, const QString &root) {
    try {
        std::rethrow_exception(error);
    } catch (const FileSystemError &e) {
        // Compared with a slash added, so that a path in "/c/spool2" is not taken for one in
        // "/c/spool".
        const QString folder = QDir::cleanPath(root);
        const QString path = QDir::cleanPath(e.path());
        return !root.isEmpty() && !e.path().isEmpty() && (path == folder || path.startsWith(folder + QLatin1Char('/')));
    } catch (...) {
        return false;
    }
}

// The result is ignored. A leftover in the spool goes with the next cleanSpool, one at the landing
// when openLandingPartial is called for the same name again.
void deleteQuietly(const QString &file) { QFile::remove(file); }

// Renames; across file systems copies, syncs and removes the original.
void moveFile(const QString &from, const QString &to) {
    const QByteArray a = QFile::encodeName(from);
    const QByteArray b = QFile::encodeName(to);
    if (::rename(a.constData(), b.constData()) == 0)
        return;
    const int code = errno;
    // Copying helps only when the two paths are on different file systems. That happens when land
    // has its partial on the landing drive, the item there is skipped or finds no free name, and
    // other destinations still need the file.
    if (code != EXDEV)
        throw fsError(QStringLiteral("Could not move the copy into the spool"), to, code);
    // QFile::copy refuses to overwrite, so an older spool file of this name has to go first.
    QFile::remove(to);
    if (!QFile::copy(from, to))
        throw fsError(QStringLiteral("Could not copy into the spool"), to, EIO);
    // Synced while the original still exists; it is removed only after this.
    const int fd = ::open(b.constData(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fdatasync(fd);
        ::close(fd);
    }
    QFile::remove(from);
}

// Counts f_bavail, the blocks an ordinary user may fill, not those reserved for root: 1000 blocks
// of 4096 bytes give 4096000. None when the call fails, which waitForSpoolRoom takes as room
// enough.
std::optional<qint64> statvfsFree(const QString &folder) {
    struct statvfs st {};
    if (::statvfs(QFile::encodeName(folder).constData(), &st) != 0)
        return std::nullopt;
    return qint64(st.f_bavail) * qint64(st.f_frsize);
}

bool isFile(const QString &path) {
    struct stat st {};
    // stat follows links, so a link to a regular file counts. Folders, FIFOs and paths that can't
    // be reached do not.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// Built from the saved record alone, so a resumed job can read a file without listing its folder
// first. An unknown size leaves the entry's default in place.
ExplorerEntry entryFor(const IngestFile &file) {
    ExplorerEntry entry;
    entry.path = file.path;
    entry.name = file.name;
    entry.isDir = false;
    entry.kind = entryKindFor(file.name);
    if (file.size)
        entry.size = *file.size;
    entry.modified = file.modified;
    return entry;
}

// What the host's digest said about the copy.
struct SourceDigestSeen {
    QString hex;
    // -1 means the backend reported no digest. land has to tell that apart from a digest over the
    // 0 bytes of an empty file.
    std::int64_t bytes = -1;
};

// A folder destination's folder, open, and what it is.
struct OpenedFolder {
    std::shared_ptr<const explorercopy::DestinationFolder> folder;
    FolderIdentity identity;
};

OpenedFolder openDestination(const QString &path) {
    OpenedFolder opened;
    opened.folder = explorercopy::DestinationFolder::open(path);
    // Taken from the open descriptor, not from the path a second time, so it describes the very
    // folder held even if the path leads elsewhere by now.
    opened.identity = identifyFolder(opened.folder->fd());
    return opened;
}

QList<QString> planNames(const QList<DestinationPlan> &plans) {
    QList<QString> names;
    for (const DestinationPlan &plan : plans)
        names.append(plan.target() ? plan.target()->name() : plan.folder().value_or(QString()));
    return names;
}

} // namespace

LandingMismatch::LandingMismatch() : std::runtime_error(kMismatchText.toStdString()) {}

SourceUnavailable::SourceUnavailable(const QString &source)
    : std::runtime_error(QStringLiteral("Connect %1 again to read this file").arg(source).toStdString()),
      m_text(QStringLiteral("Connect %1 again to read this file").arg(source)) {}

QString describeIngestError(const std::exception_ptr &error) {
    // Null is answered here because it can't be rethrown below.
    if (!error)
        return QStringLiteral("Failed");
    try {
        // The handlers are tried in order, so the particular types stand before std::exception. A
        // FileSystemError gets the system's own words in brackets after its message when it has
        // any.
        std::rethrow_exception(error);
    } catch (const FileSystemError &e) {
        if (e.osMessage().isEmpty())
            return e.message();
        return QStringLiteral("%1 (%2)").arg(e.message(), e.osMessage());
    } catch (const HttpError &e) {
        return QString::fromUtf8(e.what());
    } catch (const SourceUnavailable &e) {
        return e.text();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

QString fitName(const QString &name, int reserve) {
    // Lengths are counted in UTF-8 bytes, not characters, and `reserve` keeps bytes free for a
    // suffix. With room for 10, "abcdefghijk.jpg" keeps its 4 bytes of extension, leaves 6 for the
    // stem and becomes "abcdef.jpg".
    const int room = kNameMax - reserve;
    QByteArray bytes = name.toUtf8();
    if (bytes.size() <= room)
        return name;
    qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A dot at the very start marks a hidden name, not an extension: ".bashrc" has none.
    QString ext = dot > 0 ? name.mid(dot) : QString();
    // An extension longer than half the room is treated as part of the stem. So at least half the
    // room is left for the stem and stemRoom can't go negative.
    if (ext.toUtf8().size() > room / 2)
        ext.clear();
    const QString stem = ext.isEmpty() ? name : name.left(dot);
    const qsizetype stemRoom = room - ext.toUtf8().size();
    // Cutting by bytes can split a character: 3 bytes of "abéd" are 61 62 C3. The lead byte C3 has
    // lost its continuation and is dropped below, which leaves "ab" and valid UTF-8.
    QByteArray cut = stem.toUtf8().left(stemRoom);
    // Back off to the start of a character.
    while (!cut.isEmpty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80)
        cut.chop(1);
    if (!cut.isEmpty() && (static_cast<unsigned char>(cut.back()) & 0x80) != 0)
        cut.chop(1); // a lead byte whose continuation was cut
    return QString::fromUtf8(cut) + ext;
}

QString spoolName(int idx, const QString &name) {
    // The index in front keeps files of the same name from different source folders apart, since a
    // job's spool folder is flat: file 7 gets a name starting with "7_".
    QString clean = NameTemplate::sanitizeSegment(name);
    if (clean.isEmpty())
        clean = QStringLiteral("item");
    // Leaves room for the partial suffix that land appends to this name; the 1 taken off is the
    // array's closing null.
    return fitName(QString::number(idx) + QLatin1Char('_') + clean, int(sizeof(durable::kPartialSuffix) - 1));
}

// ---------------------------------------------------------------------------------
// Engine

IngestEngine::IngestEngine(IngestStore &store, TransportFactory transportFactory, SpoolRootFactory spoolRoot,
                           Clock &clock)
    : m_store(store), m_transportFactory(transportFactory ? std::move(transportFactory) : defaultTransport),
      m_spoolRoot(spoolRoot ? std::move(spoolRoot) : defaultSpool), m_clock(clock) {
    // Can be replaced from outside. When it is empty, waitForSpoolRoom doesn't wait at all.
    spoolFreeSpace = statvfsFree;
}

// A folder takes precedence. A plan without one must have a target, which is dereferenced here.
std::unique_ptr<Transport> IngestEngine::defaultTransport(const DestinationPlan &plan) {
    if (plan.folder())
        return std::make_unique<FolderTransport>(*plan.folder());
    return buildTransport(*plan.target());
}

QString IngestEngine::defaultSpool() {
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/spool");
}

// Cleans each segment and drops those left empty, so slashes at the start, at the end or doubled
// vanish. The result is relative to the destination's folder, and empty when nothing remains.
QString IngestEngine::sanitizedRoot(const QString &root) {
    QStringList out;
    for (const QString &segment : root.split(QLatin1Char('/'))) {
        const QString clean = NameTemplate::sanitizeSegment(segment);
        if (!clean.isEmpty())
            out.append(clean);
    }
    return out.join(QLatin1Char('/'));
}

namespace {
QList<DestinationPlan> sortedPlans(QList<DestinationPlan> plans) {
    // Stable, so plans of equal priority keep the order given. That order matters: the run takes
    // the first folder plan of the sorted list as its landing destination.
    std::stable_sort(plans.begin(), plans.end(),
                     [](const DestinationPlan &a, const DestinationPlan &b) { return a.priority() < b.priority(); });
    return plans;
}

Json planMaps(const QList<DestinationPlan> &plans) {
    Json maps = Json::array();
    for (const DestinationPlan &plan : plans)
        maps.push_back(plan.toJson());
    return maps;
}

QStringList planIds(const QList<DestinationPlan> &plans) {
    QStringList ids;
    for (const DestinationPlan &plan : plans)
        ids.append(plan.id());
    return ids;
}

QCoro::Task<IngestProgress> runIt(RunSetup setup) {
    // Owned by this coroutine's frame, so the run outlives its own run(). Its lanes and writers
    // refer back to it and would dangle if it went earlier.
    auto run = std::make_unique<IngestRun>(std::move(setup));
    QCoro::Task<IngestProgress> running = run->run();
    IngestProgress progress = co_await std::move(running);
    co_return progress;
}
} // namespace

QCoro::Task<IngestProgress> IngestEngine::start(std::shared_ptr<ExplorerBackend> backend,
                                                std::shared_ptr<CancelToken> token, IngestStartOptions options) {
    const Timestamp now = m_clock.now();
    IngestJobRecord record;
    record.id = options.jobId;
    record.sourceKey = options.sourceKey;
    record.sourceName = options.sourceName;
    record.started = now;
    record.conflict = options.conflict;
    record.keepStructure = options.keepStructure;
    record.verify = options.verify;
    record.destinations = planMaps(options.destinations);
    record.status = QStringLiteral("running");
    record.layout = options.layout;
    record.sourceInfo = options.sourceInfo;
    // Saved before any file is touched, then loaded back. So a run that gets killed leaves a job
    // to resume, and start hands runIt the same kind of SavedIngest as resume does.
    QCoro::Task<> creating = m_store.createJob(record, options.files, planIds(options.destinations));
    co_await std::move(creating);
    QCoro::Task<std::optional<SavedIngest>> loading = m_store.load(options.jobId);
    std::optional<SavedIngest> saved = co_await std::move(loading);
    if (!saved)
        throw StateError(QStringLiteral("The ingest %1 could not be loaded").arg(options.jobId));
    RunSetup setup;
    setup.engine = this;
    setup.saved = std::move(*saved);
    setup.plans = options.destinations;
    setup.backend = std::move(backend);
    setup.onProgress = std::move(options.onProgress);
    setup.token = std::move(token);
    QCoro::Task<IngestProgress> running = runIt(std::move(setup));
    IngestProgress progress = co_await std::move(running);
    co_return progress;
}

QCoro::Task<IngestProgress> IngestEngine::resume(SavedIngest saved, std::shared_ptr<ExplorerBackend> backend,
                                                 std::shared_ptr<CancelToken> token, QList<DestinationPlan> plans,
                                                 IngestProgressCallback onProgress,
                                                 std::optional<QString> onlyDestination) {
    // Digests found in failed copies, gathered before the reset below drops them from the items.
    QMap<ItemKey, FoundCopy> changedCopies;
    for (auto it = saved.items.begin(); it != saved.items.end(); ++it) {
        IngestItemRecord &item = it.value();
        // Only failed items are reset; done and skipped ones stay settled, and unfinished ones
        // carry on as they are. With `onlyDestination`, failures elsewhere are left alone.
        if (item.state != ItemState::failed || (onlyDestination && item.destId != *onlyDestination))
            continue;
        // Only a digest the check found is something to hold the copy to; a copy found
        // missing (no digest) never is this job's to rewrite.
        if (item.verification == VerifyMethod::blake3 && item.found && item.found->size() == 64 && item.writtenPath)
            changedCopies.insert(it.key(), FoundCopy{item.found->toLower(), item.foundSize, item.foundInode});
        // A new record rather than cleared fields: the error, the digest found and the
        // verification are gone unless copied over here.
        IngestItemRecord fresh;
        fresh.jobId = item.jobId;
        fresh.idx = item.idx;
        fresh.destId = item.destId;
        fresh.state = ItemState::queued;
        // With a name stored, land takes the file of that name for the job's own, so its early
        // skip for an existing name does not apply.
        fresh.writtenPath = item.writtenPath;
        fresh.attempts = item.attempts;
        // An upload cut short left its partial on the server under the name its token
        // holds: the retry carries on in it (and names it), as a retry within the run
        // does. Dropping the token would leave that partial behind for good.
        fresh.resume = item.resume;
        item = fresh;
    }
    // Only the job's status is stored now. The reset items stay in memory until `set` or
    // `saveResume` writes their rows.
    QCoro::Task<> marking = m_store.setStatus(saved.record.id, QStringLiteral("running"));
    co_await std::move(marking);
    saved.record.status = QStringLiteral("running");
    RunSetup setup;
    setup.changedCopies = std::move(changedCopies);
    if (onlyDestination) {
        QList<DestinationPlan> kept;
        for (const DestinationPlan &plan : plans) {
            // Other folder plans stay in the list but inactive: `active` holds just the chosen id,
            // so `needs` answers false for them and they get no writers and no checksum list.
            if (plan.id() == *onlyDestination || plan.folder())
                kept.append(plan);
        }
        plans = kept;
        setup.active = QSet<QString>{*onlyDestination};
    }
    setup.engine = this;
    setup.saved = std::move(saved);
    setup.plans = std::move(plans);
    setup.backend = std::move(backend);
    setup.onProgress = std::move(onProgress);
    setup.token = std::move(token);
    QCoro::Task<IngestProgress> running = runIt(std::move(setup));
    IngestProgress progress = co_await std::move(running);
    co_return progress;
}

// ---------------------------------------------------------------------------------
// Run

IngestRun::IngestRun(RunSetup setup)
    : m_engine(*setup.engine), m_record(std::move(setup.saved.record)), m_files(std::move(setup.saved.files)),
      m_items(std::move(setup.saved.items)), m_changedCopies(std::move(setup.changedCopies)),
      m_landed(std::move(setup.saved.landed)),
      m_hashes(std::move(setup.saved.hashes)), m_plans(sortedPlans(std::move(setup.plans))),
      m_backend(std::move(setup.backend)), m_onProgress(std::move(setup.onProgress)),
      m_token(setup.token ? std::move(setup.token) : CancelToken::create()), m_active(std::move(setup.active)),
      m_spoolWaiter(std::make_shared<std::shared_ptr<OneShot>>()) {
    // m_plans is sorted by now, so this picks the folder with the lowest priority number.
    for (const DestinationPlan &plan : m_plans) {
        if (plan.folder()) {
            m_landingPlan = plan;
            break;
        }
    }
    // Taken from the items, not from the plans: a resume for one destination leaves plans out, yet
    // safeToFormat and the onlyOnSource count must still look at all destinations with items.
    for (auto it = m_items.cbegin(); it != m_items.cend(); ++it) {
        if (!m_destIds.contains(it.key().second))
            m_destIds.append(it.key().second);
    }
    // Weak, because the token may outlive the run; the callback then does nothing. The pointer to
    // a pointer lets waitForSpoolRoom put in a new OneShot each round while this one callback
    // serves them all.
    std::weak_ptr<std::shared_ptr<OneShot>> waiter = m_spoolWaiter;
    m_token->addCallback([waiter] {
        if (const auto held = waiter.lock(); held && *held)
            (*held)->fire();
    });
}

IngestRun::~IngestRun() = default;

Clock &IngestRun::clock() const { return m_engine.clock(); }

// Answers a copy. A change to it counts only once `set` or `saveResume` has put it back.
IngestItemRecord IngestRun::item(int idx, const QString &destId) const {
    const auto it = m_items.constFind({idx, destId});
    if (it != m_items.cend())
        return it.value();
    // Not inserted into m_items, so merely asking does not give a destination an item.
    IngestItemRecord fresh;
    fresh.jobId = m_record.id;
    fresh.idx = idx;
    fresh.destId = destId;
    return fresh;
}

// Without a set of active ids every plan is active, as after start or a resume of all
// destinations.
bool IngestRun::isActive(const DestinationPlan &plan) const { return !m_active || m_active->contains(plan.id()); }

bool IngestRun::needs(int idx, const DestinationPlan &plan) const {
    return isActive(plan) && !isFinal(item(idx, plan.id()).state);
}

bool IngestRun::anyNeeds(int idx) const {
    for (const DestinationPlan &plan : m_plans) {
        if (needs(idx, plan))
            return true;
    }
    return false;
}

QString IngestRun::destinationName(const DestinationPlan &plan) const {
    if (plan.target())
        return plan.target()->name();
    return plan.folder().value_or(QString());
}

QCoro::Task<> IngestRun::set(int idx, QString destId, ItemState state, ItemChange options) {
    // Read before the new record replaces it, since the lane needs both to move its counts.
    const IngestItemRecord before = item(idx, destId);
    // Starts empty, so whatever is not carried over below is cleared. `found` and `verification`
    // come from this change alone, and an error is kept only with the failed state.
    IngestItemRecord after;
    after.jobId = m_record.id;
    after.idx = idx;
    after.destId = destId;
    after.state = state;
    // Clearing wins over a new name, and a new name over the one stored.
    if (options.clearWrittenPath)
        after.writtenPath = std::nullopt;
    else if (options.writtenPath)
        after.writtenPath = options.writtenPath;
    else
        after.writtenPath = before.writtenPath;
    if (state == ItemState::failed)
        after.error = options.error;
    after.attempts = before.attempts + (options.attempt ? 1 : 0);
    after.verification = options.verification;
    after.found = options.found;
    if (options.verification)
        after.verifiedAt = clock().now();
    // A done or skipped item has no further use for its resume token. In the other states an
    // upload may still go on from it.
    if (state != ItemState::done && state != ItemState::skipped)
        after.resume = before.resume;
    after.remote = options.remote ? options.remote : before.remote;
    // Memory and lane change before the first suspension, so other tasks see the new state at once
    // and not only when the store has finished writing.
    m_items.insert({idx, destId}, after);
    const auto lane = m_lanes.find(destId);
    // An item's destination has no lane in this run when its plan was left out of the resume.
    if (lane != m_lanes.end())
        lane->second->transition(before, after, m_files[idx]);
    QCoro::Task<> saving = m_engine.store().saveItem(after);
    co_await std::move(saving);
    push();
}

QCoro::Task<> IngestRun::saveResume(int idx, QString destId, std::optional<QString> token) {
    // Doesn't go through `set`: the state stays the same, so neither the lane's counts nor the
    // progress need to hear of it.
    IngestItemRecord copy = item(idx, destId);
    copy.resume = token;
    m_items.insert({idx, destId}, copy);
    // Awaited by the upload before it goes on. A failed save is logged and the
    // upload carries on: the next item update stores the whole row again.
    try {
        QCoro::Task<> saving = m_engine.store().saveItem(std::move(copy));
        co_await std::move(saving);
    } catch (...) {
        Log::w(kTag, QStringLiteral("couldn’t keep a resume token: %1").arg(describeError(std::current_exception())));
    }
}

void IngestRun::push(bool force) {
    // At most one report per 150 ms unless forced: calls at 0, 100 and 160 ms report at 0 and 160.
    // A report held back is not sent later, which is why run sends the last snapshot itself.
    const std::int64_t now = clock().monotonicMs();
    if (!force && m_lastPushMs && now - *m_lastPushMs < 150)
        return;
    m_lastPushMs = now;
    if (m_onProgress)
        m_onProgress(snapshot());
}

IngestProgress IngestRun::snapshot(bool finished) const {
    IngestProgress p;
    p.jobId = m_record.id;
    p.sourceName = m_record.sourceName;
    p.total = int(m_files.size());
    p.read = m_read;
    // m_allRead is also set when Stop ended the reader early, so the token has to be asked as
    // well.
    p.allRead = m_allRead && !m_token->cancelled();
    p.finished = finished;
    p.cancelled = m_token->cancelled();
    p.safeToFormat = finished && safeToFormat();
    for (int idx = 0; idx < m_files.size(); ++idx) {
        // One place is enough here: a landed copy, the spool included, or one destination done or
        // skipped. safeToFormat asks for far more.
        bool off = m_landed.contains(idx);
        for (const QString &destId : m_destIds) {
            if (off)
                break;
            const auto it = m_items.constFind({idx, destId});
            off = it != m_items.cend() && (it->state == ItemState::done || it->state == ItemState::skipped);
        }
        if (!off)
            ++p.onlyOnSource;
    }
    for (const IngestLane *lane : m_laneOrder)
        p.lanes.append(lane->progress());
    return p;
}

bool IngestRun::safeToFormat() const {
    // Without files the loops below would find nothing wrong and answer true.
    if (m_files.isEmpty())
        return false;
    for (int idx = 0; idx < m_files.size(); ++idx) {
        // Formatting is safe only when the digest the copies were checked against
        // came from the source's own bytes.
        const auto hash = m_hashes.constFind(idx);
        if (hash == m_hashes.cend() || !hash->fromSource)
            return false;
        // Every destination with items counts, also those not active in this run. One item missing
        // or unfinished is enough for a no.
        for (const QString &destId : m_destIds) {
            const auto it = m_items.constFind({idx, destId});
            if (it == m_items.cend())
                return false;
            if (it->state != ItemState::done && it->state != ItemState::skipped)
                return false;
            // Being done or skipped is not enough without a check by content. An item that land
            // skipped just because its name existed has no method and so answers no.
            if (it->verification != VerifyMethod::blake3 && it->verification != VerifyMethod::providerHash)
                return false;
        }
    }
    return true;
}

QString IngestEngine::spoolFolder(const QString &spoolRoot, const QString &jobId) {
    // An id may be left empty by the cleaning. joinPath would then answer the spool root itself,
    // and cleanSpool would delete files there.
    QString id = NameTemplate::sanitizeSegment(jobId);
    if (id.isEmpty())
        id = QStringLiteral("job");
    return joinPath(spoolRoot, id);
}

QString IngestRun::spoolDir() {
    const QString root = m_engine.spoolRoot()();
    const QString dir = IngestEngine::spoolFolder(root, m_record.id);
    QDir().mkpath(dir);
    // Set on each call, so a folder made earlier with wider permissions is narrowed to the owner
    // as well.
    QFile::setPermissions(root, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    m_usedSpool = true;
    return dir;
}

QCoro::Task<> IngestRun::waitBeforeAttempt(int attempt) {
    // Attempt 2 waits the first delay, attempt 3 the second. Attempt 1, and attempts beyond the
    // list, go ahead at once.
    const std::size_t at = std::size_t(attempt - 2);
    if (attempt < 2 || at >= m_engine.retryDelays.size())
        co_return;
    const std::chrono::milliseconds delay = m_engine.retryDelays[at];
    if (delay.count() <= 0 || m_token->cancelled())
        co_return;
    // The wait ends at its time or at Stop, whichever comes first.
    auto shot = std::make_shared<OneShot>();
    // Weak, because the timer and the token can keep `wake` longer than this wait lasts. Firing
    // after that does nothing.
    std::weak_ptr<OneShot> weak = shot;
    const auto wake = [weak] {
        if (const std::shared_ptr<OneShot> held = weak.lock())
            held->fire();
    };
    const std::shared_ptr<TimerHandle> timer = clock().schedule(delay, nullptr, wake);
    // Where the token does not take the callback, Stop could not end the wait, so there is none.
    if (m_token->addCallback(wake)) {
        auto waiting = shot->wait();
        co_await waiting;
    }
    // After a Stop the timer is still running.
    if (timer)
        timer->cancel();
}

QCoro::Task<IngestProgress> IngestRun::run() {
    for (const DestinationPlan &plan : m_plans) {
        const bool isLanding = m_landingPlan && m_landingPlan->id() == plan.id();
        auto lane = std::make_unique<IngestLane>(*this, plan, isLanding);
        lane->recount();
        m_laneOrder.append(lane.get());
        if (isLanding)
            m_landingLane = lane.get();
        // The map owns the lanes; m_laneOrder and m_landingLane point into it and keep the sorted
        // order of the plans.
        m_lanes[plan.id()] = std::move(lane);
    }
    // Files with nothing left to read count as read from the start, so a resumed job does not
    // begin at zero.
    for (int idx = 0; idx < m_files.size(); ++idx) {
        if (m_landed.contains(idx) || !anyNeeds(idx))
            countRead(idx);
    }
    Log::i(kTag, QStringLiteral("%1: %2 files → %3")
                     .arg(m_record.sourceName)
                     .arg(m_files.size())
                     .arg(planNames(m_plans).join(QStringLiteral(", "))));
    push(true);
    // Done while neither reader nor writers run yet, so files in the spool that no landed record
    // names are leftovers and not in use.
    QCoro::Task<> cleaning = cleanSpool(false);
    co_await std::move(cleaning);

    // QCoro tasks start when they are called, not when awaited. The writers are thus already at
    // work, or waiting at their lanes, while the reader goes on below.
    std::vector<QCoro::Task<>> writers;
    for (IngestLane *lane : m_laneOrder) {
        // The landing lane is filled by land itself and an inactive lane has nothing to do, so
        // neither gets a writer.
        if (lane->landing() || !isActive(lane->plan())) {
            lane->close();
            continue;
        }
        const std::optional<TransferTarget> &target = lane->plan().target();
        // Folders and FTP targets get one writer, other targets three that share the lane's queue.
        const bool single = lane->plan().folder() ||
                            (target && (target->kind() == TargetKind::localFolder || target->kind() == TargetKind::ftp));
        const int count = single ? 1 : 3;
        for (int i = 0; i < count; ++i)
            writers.push_back(writer(lane));
    }

    // Kept, not thrown at once: the writers still use this run and its lanes, so they have to end
    // before the run goes.
    std::exception_ptr failure;
    try {
        QCoro::Task<> reading = reader();
        co_await std::move(reading);
    } catch (...) {
        failure = std::current_exception();
    }
    m_allRead = true;
    // Done before the writers are awaited, and also after a failed read; a writer still waiting
    // for files would otherwise hold up the end.
    for (IngestLane *lane : m_laneOrder)
        lane->close();
    push(true);
    for (QCoro::Task<> &task : writers) {
        // Every writer is awaited even after one has failed. The first failure is the one
        // reported.
        try {
            co_await std::move(task);
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    // Leaving here skips the spool cleaning, the checksum lists and the final status.
    if (failure)
        std::rethrow_exception(failure);

    // A copy of the keys, because dropSpool removes entries from m_landed during the loop.
    const QList<int> landedIdx = m_landed.keys();
    for (int idx : landedIdx) {
        const LandedCopy copy = m_landed.value(idx);
        // A spool copy that some destination still needs, as after Stop, is kept for the next
        // resume.
        if (copy.spooled && !anyNeeds(idx)) {
            QCoro::Task<> dropping = dropSpool(idx, copy.path);
            co_await std::move(dropping);
        }
    }
    QCoro::Task<> cleaningUp = cleanSpool(true);
    co_await std::move(cleaningUp);
    QCoro::Task<> writing = writeChecksums();
    co_await std::move(writing);

    QString status = QStringLiteral("finished");
    if (m_token->cancelled())
        status = QStringLiteral("cancelled");
    QCoro::Task<> marking = m_engine.store().setStatus(m_record.id, status);
    co_await std::move(marking);
    m_record.status = status;
    IngestProgress final = snapshot(true);
    if (m_onProgress)
        m_onProgress(final);
    Log::i(kTag, QStringLiteral("%1: %2, %3 failed").arg(m_record.sourceName, status).arg(final.failed()));
    co_return final;
}

QCoro::Task<> IngestRun::reader() {
    for (int idx = 0; idx < m_files.size() && !m_token->cancelled(); ++idx) {
        QList<IngestLane *> others;
        for (IngestLane *lane : m_laneOrder) {
            if (lane != m_landingLane && needs(idx, lane->plan()))
                others.append(lane);
        }
        const bool landHere = m_landingLane && isActive(m_landingLane->plan()) &&
                              !isFinal(item(idx, m_landingLane->plan().id()).state);
        if (!landHere && others.isEmpty())
            continue;
        // A copy landed earlier can serve the others without reading the source again. If it is
        // gone or changed, the code goes on to land, which reads the file anew.
        if (!landHere && m_landed.contains(idx)) {
            QCoro::Task<bool> checking = stillGood(idx, readablePath(idx));
            if (co_await std::move(checking)) {
                for (IngestLane *lane : others)
                    lane->append(idx);
                continue;
            }
        }
        if (m_sourceGone) {
            // Nothing more can be read: no file waits out its retries.
            QCoro::Task<> failing = failEverywhere(idx, *m_sourceGone);
            co_await std::move(failing);
            countRead(idx);
            continue;
        }
        QCoro::Task<bool> landing = land(idx, landHere);
        const bool landed = co_await std::move(landing);
        countRead(idx);
        if (landed) {
            for (IngestLane *lane : m_laneOrder) {
                // Asked again rather than taken from `others`, since item states can change while
                // land is suspended.
                if (lane != m_landingLane && needs(idx, lane->plan()))
                    lane->append(idx);
            }
            push();
        }
    }
}

QCoro::Task<bool> IngestRun::stillGood(int idx, QString path) {
    QCoro::Task<bool> looking = runInPool(fileSystemPool(), [path] { return isFile(path); });
    if (!co_await std::move(looking))
        co_return false;
    // Without a hash, or in a job that does not verify, a regular file at the path is enough.
    // Otherwise the whole file is hashed again, and a read error counts as not good, so the reader
    // turns to the source.
    const auto hash = m_hashes.constFind(idx);
    if (hash == m_hashes.cend() || !m_record.verify)
        co_return true;
    // Copied before the wait: m_hashes may change while this is suspended and leave the iterator
    // invalid.
    const QString expected = hash->hex;
    try {
        QCoro::Task<Blake3FileHash> hashing = Blake3::hashFile(path);
        const Blake3FileHash found = co_await std::move(hashing);
        co_return found.digest.hex() == expected;
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<> IngestRun::storeHash(int idx, FileHash hash, qint64 bytes) {
    m_hashes.insert(idx, hash);
    QCoro::Task<> saving = m_engine.store().setHash(m_record.id, idx, hash, bytes);
    co_await std::move(saving);
    // Read before the new size is stored, since the lanes are told only the difference: 100
    // recorded and 120 landed moves them by 20. An unknown size counts as 0.
    const qint64 old = m_files[idx].size.value_or(0);
    m_files[idx].size = bytes;
    if (bytes != old) {
        for (IngestLane *lane : m_laneOrder) {
            if (m_items.contains({idx, lane->plan().id()}))
                lane->resized(bytes - old, item(idx, lane->plan().id()).state);
        }
    }
}

QCoro::Task<> IngestRun::waitForSpoolRoom(qint64 size) {
    bool logged = false;
    while (!m_token->cancelled()) {
        int pending = 0;
        for (const LandedCopy &copy : std::as_const(m_landed))
            pending += copy.spooled ? 1 : 0;
        // Only a spooled copy that will be dropped can make room. With none there, nothing would
        // end the wait, so the copy is tried whatever the space.
        if (pending == 0 || !m_engine.spoolFreeSpace)
            co_return;
        const QString root = m_engine.spoolRoot()();
        QDir().mkpath(root);
        const FreeSpaceProbe probe = m_engine.spoolFreeSpace;
        QCoro::Task<std::optional<qint64>> probing = runInPool(fileSystemPool(), [probe, root] { return probe(root); });
        const std::optional<qint64> free = co_await std::move(probing);
        // The margin stays free on top of the file: with a margin of 1 GB, a 4 GB file goes ahead
        // from 5 GB free. No answer from the probe counts as room enough.
        if (!free || *free >= size + m_engine.spoolMargin)
            co_return;
        if (!logged) {
            Log::i(kTag, QStringLiteral("%1: waiting for room in the spool (%2 bytes free)")
                             .arg(m_record.sourceName)
                             .arg(*free));
            logged = true;
        }
        // A new one for each round, fired by dropSpool or by Stop. After it the loop measures
        // again, as one dropped copy may not have freed enough.
        auto shot = std::make_shared<OneShot>();
        *m_spoolWaiter = shot;
        auto waiting = shot->wait();
        co_await waiting;
        *m_spoolWaiter = nullptr;
    }
}

QCoro::Task<std::optional<QString>> IngestRun::connectLanding() {
    // Answers none when the landing folder is open and still the right one, else the text of the
    // refusal. A folder that is gone stays refused for the whole run, while a failed making or
    // opening is not remembered, so the next file tries again.
    if (m_landingGone) {
        const QString gone = *m_landingGone;
        co_return gone;
    }
    if (m_landingDir) {
        if (landingStillThere())
            co_return std::nullopt;
        const QString gone = *m_landingGone;
        co_return gone;
    }
    const QString folder = *m_landingPlan->folder();
    // The job's folder is never made again: made now, it would be another.
    if (m_record.folders.contains(m_landingPlan->id())) {
        QCoro::Task<bool> looking = runInPool(fileSystemPool(), [folder] { return QFileInfo(folder).isDir(); });
        if (!co_await std::move(looking)) {
            m_landingGone = QStringLiteral("%1 isn’t connected").arg(folder);
            const QString gone = *m_landingGone;
            co_return gone;
        }
    }
    // The guarded making of every folder destination: a drive's folder that is not
    // there is never made on the disk beneath.
    QCoro::Task<Result<void>> making = makeIngestFolder(folder);
    const Result<void> made = co_await std::move(making);
    if (made.isErr()) {
        const QString refused = made.message();
        co_return refused;
    }
    std::exception_ptr error;
    OpenedFolder opened;
    try {
        QCoro::Task<OpenedFolder> opening = runInPool(fileSystemPool(), [folder] { return openDestination(folder); });
        opened = co_await std::move(opening);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        const QString refused = QStringLiteral("Could not open %1: %2").arg(folder, describeIngestError(error));
        co_return refused;
    }
    QCoro::Task<std::optional<QString>> owning = ownFolder(m_landingPlan->id(), folder, opened.identity);
    if (const std::optional<QString> refused = co_await std::move(owning)) {
        m_landingGone = refused;
        co_return refused;
    }
    // Held only after ownFolder has accepted it; from here on, copies are written beneath this
    // descriptor.
    m_landingDir = std::move(opened.folder);
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> IngestRun::ownFolder(QString destId, QString folder, FolderIdentity found) {
    // Ties the job to the folder itself, not to its path. The first folder seen is recorded, and
    // from then on, also in a resumed run, the one found must be the same.
    const auto stored = m_record.folders.constFind(destId);
    if (stored != m_record.folders.cend()) {
        if (stored->sameAs(found))
            co_return std::nullopt;
        // Another drive under the same name, or the folder made anew: not where this
        // job's copies are.
        const QString refused = QStringLiteral("%1 isn’t connected").arg(folder);
        Log::w(kTag, refused + QStringLiteral(" (another folder is at its path)"));
        co_return refused;
    }
    m_record.folders.insert(destId, found);
    QCoro::Task<> keeping = m_engine.store().setFolder(m_record.id, destId, found);
    co_await std::move(keeping);
    co_return std::nullopt;
}

QCoro::Task<std::shared_ptr<const explorercopy::DestinationFolder>> IngestRun::listFolder(DestinationPlan plan) {
    // Null is the answer for any folder that can't be reached or is not the job's, and
    // writeChecksums then leaves its list out.
    std::shared_ptr<const explorercopy::DestinationFolder> held;
    if (m_landingPlan && plan.id() == m_landingPlan->id()) {
        // A landing drive taken off: its path leads to the disk beneath now.
        if (m_landingGone || (m_landingDir && !landingStillThere()))
            co_return held;
        held = m_landingDir;
    } else if (const auto it = m_heldFolders.find(plan.id()); it != m_heldFolders.end()) {
        held = it->second;
        if (held && !held->stillThere()) {
            held.reset();
            co_return held;
        }
    }
    if (held)
        co_return held;
    // Nothing was written there in this run: the folder its path leads to, when that is
    // the job's. A folder that is not there is not made for a list.
    const QString folder = *plan.folder();
    QCoro::Task<bool> looking = runInPool(fileSystemPool(), [folder] { return QFileInfo(folder).isDir(); });
    if (!co_await std::move(looking))
        co_return held;
    FolderTransport transport(folder);
    // Must be set before connect, which compares the folder it opens with it.
    if (const auto stored = m_record.folders.constFind(plan.id()); stored != m_record.folders.cend())
        transport.expectFolder(*stored);
    QCoro::Task<Result<void>> connecting = transport.connect();
    const Result<void> connected = co_await std::move(connecting);
    if (connected.isOk() && transport.folderIdentity()) {
        QCoro::Task<std::optional<QString>> owning = ownFolder(plan.id(), folder, *transport.folderIdentity());
        // ownFolder also records the folder if the job had none for this plan yet. The shared
        // pointer keeps the folder open after the transport is closed below.
        if (!co_await std::move(owning))
            held = transport.heldFolder();
    } else if (connected.isErr()) {
        Log::w(kTag, QStringLiteral("no checksum list in %1: %2").arg(folder, connected.message()));
    }
    QCoro::Task<> closing = transport.close();
    co_await std::move(closing);
    co_return held;
}

bool IngestRun::landingStillThere() {
    if (m_landingGone)
        return false;
    // True also while no landing folder has been opened. Once it was found gone, m_landingGone
    // keeps the answer at false for the rest of the run, even if the drive comes back.
    if (!m_landingDir || m_landingDir->stillThere())
        return true;
    m_landingGone = QStringLiteral("%1 isn’t connected").arg(m_landingDir->path());
    Log::w(kTag, *m_landingGone);
    return false;
}

QString IngestRun::readablePath(int idx) {
    const LandedCopy copy = m_landed.value(idx);
    // The stored path still works for a spool copy and for a landing folder that is where it was.
    if (copy.spooled || !m_landingDir || landingStillThere())
        return copy.path;
    const QString folder = QDir::cleanPath(m_landingDir->path());
    const QString path = QDir::cleanPath(copy.path);
    if (!inside(folder, path))
        return copy.path;
    // The path now leads elsewhere, but the descriptor still leads to the folder held. With the
    // folder "/m/x" and the copy "/m/x/a/b.mov", "a/b.mov" is looked up beneath the descriptor.
    return explorercopy::pathThrough(m_landingDir->fd(), folder, QFile::encodeName(QDir(folder).relativeFilePath(path)));
}

QCoro::Task<bool> IngestRun::sourceGone(IngestFile file) {
    if (!m_backend)
        co_return true;
    // The file's own folder still lists: only this file failed.
    QString parent;
    // "DCIM/100/a.jpg" gives "DCIM/100". With no slash, or only one at the start, the parent stays
    // empty and the listing is that of the source's top.
    if (const qsizetype slash = file.path.lastIndexOf(QLatin1Char('/')); slash > 0)
        parent = file.path.left(slash);
    bool folderGone = false;
    try {
        QCoro::Task<QList<ExplorerEntry>> listing = m_backend->list(parent, m_token);
        co_await std::move(listing);
    } catch (...) {
        folderGone = true;
    }
    if (!folderGone || m_token->cancelled())
        co_return false;
    // The file's folder can't be listed, which may be that folder's trouble alone. Only when the
    // top fails too, or is empty, does the whole source count as gone.
    bool gone = false;
    try {
        QCoro::Task<QList<ExplorerEntry>> listing = m_backend->list(QString(), m_token);
        const QList<ExplorerEntry> top = co_await std::move(listing);
        // A card's mount point left behind, empty.
        gone = top.isEmpty();
    } catch (...) {
        gone = !m_token->cancelled();
    }
    co_return gone;
}

QCoro::Task<> IngestRun::failEverywhere(int idx, QString reason) {
    for (const DestinationPlan &plan : m_plans) {
        // Destinations that already have the file, or are not active, keep their state.
        if (needs(idx, plan)) {
            ItemChange failing;
            failing.error = reason;
            QCoro::Task<> marking = set(idx, plan.id(), ItemState::failed, failing);
            co_await std::move(marking);
        }
    }
}

void IngestRun::countRead(int idx) {
    // A set, so a file counted both at the start of the run and by the reader counts once.
    m_readIdx.insert(idx);
    m_read = int(m_readIdx.size());
}

QCoro::Task<bool> IngestRun::land(int idx, bool landHere) {
    // A copy, since storeHash changes the size in m_files while this function is still using the
    // entry.
    const IngestFile file = m_files[idx];
    IngestLane *lane = m_landingLane;
    const QString landingId = m_landingPlan ? m_landingPlan->id() : QString();
    const QString landingFolder = m_landingPlan ? *m_landingPlan->folder() : QString();
    // Only used to look for names at the landing folder and never connected here. Without a
    // landing plan `landHere` is false and it is not asked, so "/" is just a placeholder.
    FolderTransport names(landingFolder.isEmpty() ? QStringLiteral("/") : landingFolder);

    if (landHere) {
        QCoro::Task<std::optional<QString>> connecting = connectLanding();
        const std::optional<QString> refused = co_await std::move(connecting);
        // A refusal fails the item at this one destination. The file is still read for the others,
        // through the spool.
        if (refused) {
            ItemChange failing;
            failing.error = refused;
            QCoro::Task<> marking = set(idx, landingId, ItemState::failed, failing);
            co_await std::move(marking);
            landHere = false;
        }
    }
    // Decided before the source is read, which saves reading a file nobody else needs. A name
    // stored for this item is the job's own file and no reason to skip.
    if (landHere && m_record.conflict == ConflictRule::skip && !item(idx, landingId).writtenPath) {
        const QString rel = relativePath(*m_landingPlan, file);
        // A name claimed in this run belongs to another file of the job, so it is left to
        // `resolve` further down.
        if (!lane->claimed(rel)) {
            QCoro::Task<bool> looking = names.exists(rel);
            if (co_await std::move(looking)) {
                QCoro::Task<> skipping = set(idx, landingId, ItemState::skipped);
                co_await std::move(skipping);
                landHere = false;
            }
        }
    }
    // Worked out at each call, since items of other destinations can change during the waits in
    // between.
    auto othersNeed = [this, idx, landingId] {
        for (const DestinationPlan &plan : m_plans) {
            if (plan.id() != landingId && needs(idx, plan))
                return true;
        }
        return false;
    };
    if (!landHere && !othersNeed())
        co_return false;

    std::exception_ptr cause;
    const auto ops = m_engine.fileOps;
    // Up to three tries at reading the source. A failure of the landing drive does not use one up.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (m_token->cancelled())
            co_return false;
        if (!m_backend) {
            cause = std::make_exception_ptr(SourceUnavailable(m_record.sourceName));
            break;
        }
        QCoro::Task<> pausing = waitBeforeAttempt(attempt);
        co_await std::move(pausing);
        if (m_token->cancelled())
            co_return false;
        // New for each attempt, so bytes from a failed one don't count. Shared with the callbacks,
        // which are moved into the copy.
        auto hasher = std::make_shared<Blake3Hasher>();
        auto digest = std::make_shared<SourceDigestSeen>();
        QString partial;
        LandingPartial landing;
        // An error now is the landing drive's (a write, a sync, a name), not the source's.
        bool landingStep = false;
        std::exception_ptr error;
        try {
            if (landHere) {
                // A name stored by an earlier attempt or run is used again, after a check, so that
                // the retry goes to the same file. Without one, the plan's path for the file
                // applies.
                std::optional<QString> rel = item(idx, landingId).writtenPath;
                if (rel)
                    rel = checkRemotePath(*rel);
                if (!rel || rel->isEmpty())
                    rel = relativePath(*m_landingPlan, file);
                if (!inside(landingFolder, joinPath(landingFolder, *rel)))
                    throw StateError(QStringLiteral("The landing path leaves its folder"));
                // "a/b/c.mov" gives the folder "a/b" and the leaf "c.mov". Without a slash the
                // index is -1, the folder stays empty and the leaf is the whole name.
                const qsizetype slash = rel->lastIndexOf(QLatin1Char('/'));
                QString dir;
                if (slash >= 0)
                    dir = rel->left(slash);
                const QString leaf = rel->mid(slash + 1);
                // The lambda takes its own reference, so the folder stays open for as long as the
                // pool works in it.
                const std::shared_ptr<const explorercopy::DestinationFolder> held = m_landingDir;
                landingStep = true;
                QCoro::Task<LandingPartial> preparing = runInPool(
                    fileSystemPool(), [held, dir, leaf] { return openLandingPartial(*held, dir, leaf); });
                landing = co_await std::move(preparing);
                partial = landing.path;
                landingStep = false;
                ItemChange reading;
                reading.attempt = true;
                QCoro::Task<> marking = set(idx, landingId, ItemState::reading, reading);
                co_await std::move(marking);
            } else {
                QCoro::Task<> waiting = waitForSpoolRoom(file.size.value_or(0));
                co_await std::move(waiting);
                if (m_token->cancelled())
                    co_return false;
                partial = joinPath(spoolDir(), spoolName(idx, file.name)) + QLatin1String(durable::kPartialSuffix);
                QCoro::Task<bool> preparing = runInPool(fileSystemPool(), [partial] {
                    QFile::remove(partial);
                    return QDir().mkpath(QFileInfo(partial).absolutePath());
                });
                if (!co_await std::move(preparing))
                    throw fsError(QStringLiteral("Could not create the folder"), QFileInfo(partial).absolutePath(), EACCES);
            }
            CopyProgress progress = [this, idx, landHere, lane](std::int64_t done, std::int64_t) {
                // Bytes on their way into the spool are not shown, as they have not reached any
                // destination.
                if (landHere && lane)
                    lane->setInFlight(idx, done);
                push();
            };
            // Hashes the bytes as they come from the source, before the disk is involved, so a bad
            // write shows up as a difference later.
            CopyTap tap = [hasher](QByteArrayView chunk) { hasher->add(chunk); };
            // Serves copies whose bytes don't pass through the tap. Made lower case because it is
            // compared with the hex of the file read back.
            SourceDigest onDigest = [digest](const QString &hex, std::int64_t bytes) {
                digest->hex = hex.toLower();
                digest->bytes = bytes;
            };
            QCoro::Task<> copying =
                m_backend->copyFile(entryFor(file), partial, std::move(progress), m_token, std::move(tap),
                                    std::move(onDigest));
            co_await std::move(copying);
            // The source has been read in full, so for a landing copy any error from here on is
            // the landing drive's.
            landingStep = landHere;
            QCoro::Task<qint64> syncing = runInPool(fileSystemPool(), [ops, partial] { return syncPartial(ops, partial); });
            const qint64 length = co_await std::move(syncing);

            std::optional<FileHash> hash;
            const qint64 tapped = hasher->byteCount();
            // The stream and the disk disagree on the length: the disk is not trusted.
            if (tapped > 0 && tapped != length)
                throw LandingMismatch();
            // With 500 bytes tapped and 500 on disk the tap's hash counts. With 0 tapped, 0 on
            // disk and no digest reported it is the hash of an empty file. With 0 tapped and a
            // digest reported over all 500 bytes, that digest counts. Otherwise there is no hash
            // of the source.
            if (tapped == length && (tapped > 0 || digest->bytes < 0))
                hash = FileHash{hasher->finish().hex(), true};
            else if (digest->bytes == length && digest->hex.size() == 64)
                hash = FileHash{digest->hex, true};
            if (hash && m_record.verify) {
                if (landHere) {
                    QCoro::Task<> marking = set(idx, landingId, ItemState::verifying);
                    co_await std::move(marking);
                }
                // Reads the copy back after syncPartial has synced it and asked for its cached
                // pages to be dropped, so the comparison is with the drive.
                QCoro::Task<Blake3FileHash> hashing = Blake3::hashFile(partial);
                const Blake3FileHash onDisk = co_await std::move(hashing);
                if (onDisk.digest.hex() != hash->hex || onDisk.size != length)
                    throw LandingMismatch();
            } else if (!hash && (m_record.verify || m_record.conflict == ConflictRule::skipIfSame)) {
                QCoro::Task<Blake3FileHash> hashing = Blake3::hashFile(partial);
                const Blake3FileHash onDisk = co_await std::move(hashing);
                // Made from the copy, so it can't show that the copy equals the source.
                // `fromSource` is false, which leaves `method` empty below and makes safeToFormat
                // answer no.
                hash = FileHash{onDisk.digest.hex(), false};
            }
            if (hash) {
                QCoro::Task<> storing = storeHash(idx, *hash, length);
                co_await std::move(storing);
            }
            if (lane) {
                lane->clearInFlight(idx);
                lane->sampleBytes(length);
            }
            std::optional<VerifyMethod> method;
            if (m_record.verify && hash && hash->fromSource)
                method = VerifyMethod::blake3;

            std::optional<QString> landedPath;
            if (landHere) {
                int taken = 0;
                // Runs again only when a chosen name was taken before the copy could get it. The
                // second time that happens it throws, and the landing item fails like on any other
                // error of that drive.
                while (true) {
                    QCoro::Task<Resolved> resolving = resolve(lane, &names, idx, partial, length);
                    const Resolved r = co_await std::move(resolving);
                    // No name fails the landing item only. `landedPath` stays empty, so the
                    // verified partial can still go to the spool for the others.
                    if (r.noFreeName) {
                        ItemChange failing;
                        failing.error = r.noFreeName;
                        QCoro::Task<> marking = set(idx, landingId, ItemState::failed, failing);
                        co_await std::move(marking);
                        break;
                    }
                    if (!r.path) {
                        QCoro::Task<> marking = set(idx, landingId, ItemState::skipped, skippedChange(r, hash));
                        co_await std::move(marking);
                        // The same content is already there under that path, so that file feeds
                        // the other destinations. After any other skip the partial moves to the
                        // spool.
                        if (r.identical)
                            landedPath = joinPath(landingFolder, relativePath(*m_landingPlan, file));
                        break;
                    }
                    const QString target = joinPath(landingFolder, *r.path);
                    if (!inside(landingFolder, target))
                        throw StateError(QStringLiteral("The landing path leaves its folder"));
                    // The name is stored before the copy takes it, so a killed run
                    // finds its file again instead of writing "name (2)".
                    ItemChange naming;
                    naming.writtenPath = *r.path;
                    // Passes the current state on, so that only the name changes.
                    QCoro::Task<> marking = set(idx, landingId, item(idx, landingId).state, naming);
                    co_await std::move(marking);
                    const bool replace = r.replace;
                    const auto hook = m_engine.beforePlaceForTests;
                    const qsizetype slash = r.path->lastIndexOf(QLatin1Char('/'));
                    QString toDir;
                    if (slash >= 0)
                        toDir = r.path->left(slash);
                    const QString toName = r.path->mid(slash + 1);
                    const std::shared_ptr<const explorercopy::DestinationFolder> held = m_landingDir;
                    const LandingPartial from = landing;
                    QCoro::Task<PlaceResult> placing = runInPool(
                        fileSystemPool(), [ops, held, from, toDir, toName, target, replace, hook] {
                            return placeLanded(ops, *held, from.folder->get(), from.name, toDir, toName, target,
                                               replace, hook);
                        });
                    const PlaceResult placed = co_await std::move(placing);
                    if (placed == PlaceResult::taken) {
                        lane->release(*r.path);
                        ItemChange clearing;
                        // The name belongs to someone else's file now. Left in the record, a later
                        // attempt would take that file for this job's own.
                        clearing.clearWrittenPath = true;
                        QCoro::Task<> unnaming = set(idx, landingId, item(idx, landingId).state, clearing);
                        co_await std::move(unnaming);
                        if (++taken >= 2)
                            throw fsError(QStringLiteral("Could not name the copy %1").arg(*r.path), target, EEXIST);
                        continue;
                    }
                    ItemChange done;
                    done.writtenPath = *r.path;
                    done.verification = method;
                    if (hash)
                        done.found = hash->hex;
                    QCoro::Task<> finishing = set(idx, landingId, ItemState::done, done);
                    co_await std::move(finishing);
                    landedPath = target;
                    break;
                }
            }
            // The landing item is settled, so a failure below must not be put down to the landing
            // drive.
            landingStep = false;
            bool spooled = false;
            if (!landedPath) {
                if (!othersNeed()) {
                    deleteQuietly(partial);
                    co_return false;
                }
                const QString target = joinPath(spoolDir(), spoolName(idx, file.name));
                QCoro::Task<> moving = runInPool(fileSystemPool(), [partial, target] { moveFile(partial, target); });
                co_await std::move(moving);
                landedPath = target;
                spooled = true;
            } else if (QFileInfo::exists(partial)) {
                // Still there when the landing was skipped for an identical file, as the partial
                // was then never renamed.
                deleteQuietly(partial);
            }
            // Recorded before the reader passes the index to the lanes, and stored so that a
            // resumed run can use the copy without the source.
            m_landed.insert(idx, LandedCopy{*landedPath, spooled});
            QCoro::Task<> storing = m_engine.store().setLanded(m_record.id, idx, *landedPath, spooled);
            co_await std::move(storing);
            co_return true;
        } catch (...) {
            // Only kept here, because C++ allows no co_await inside a handler. All that follows a
            // failure is done after the block.
            error = std::current_exception();
        }
        if (!partial.isEmpty())
            deleteQuietly(partial);
        if (lane)
            lane->clearInFlight(idx);
        // Stop is not a failure: the landing item goes back to queued, where a resume picks it up.
        if (isCopyCancelled(error)) {
            if (landHere) {
                QCoro::Task<> requeue = set(idx, landingId, ItemState::queued);
                co_await std::move(requeue);
            }
            co_return false;
        }
        Log::w(kTag, QStringLiteral("reading %1 failed (attempt %2): %3")
                         .arg(file.path)
                         .arg(attempt)
                         .arg(describeIngestError(error)));
        const bool landingGone = landHere && !landingStillThere();
        // A mismatch is left out of this and tried again like a failed read, as a new copy may
        // come out right.
        if (landHere && !isMismatch(error) && (landingGone || landingStep || isWriteTo(error, partial))) {
            // The landing drive's own failure: that destination's item fails with it,
            // and the file goes to the others through the spool.
            QString reason = describeIngestError(error);
            if (m_landingGone)
                reason = *m_landingGone;
            ItemChange failing;
            failing.error = reason;
            QCoro::Task<> marking = set(idx, landingId, ItemState::failed, failing);
            co_await std::move(marking);
            landHere = false;
            if (!othersNeed())
                co_return false;
            // Gives the attempt back, since the source was not at fault. `landHere` is false from
            // now on, so this can happen only once per file.
            --attempt;
            continue;
        }
        cause = error;
        // None of these says that the source is missing, so the next attempt follows without
        // listing it.
        if (isMismatch(error) || isSourceChanged(error) || isSpoolError(error, m_engine.spoolRoot()()))
            continue;
        QCoro::Task<bool> looking = sourceGone(file);
        if (co_await std::move(looking)) {
            cause = std::make_exception_ptr(SourceUnavailable(m_record.sourceName));
            // Remembered for the whole run: the reader then fails the remaining files that need
            // the source without trying them.
            m_sourceGone = QStringLiteral("Couldn’t read it: ") + describeIngestError(cause);
            break;
        }
    }
    const QString spool = m_engine.spoolRoot()();
    QString reason;
    // `cause` is the error of the last attempt. Only where neither the disk nor the spool nor a
    // changed file explains it does the text say that the file couldn't be read.
    if (cause && isMismatch(cause))
        reason = kMismatchText;
    else if (cause && isSourceChanged(cause))
        reason = describeIngestError(cause);
    else if (cause && isSpoolError(cause, spool))
        reason = QStringLiteral("Couldn’t keep it in the spool %1: %2").arg(spool, describeIngestError(cause));
    else
        reason = QStringLiteral("Couldn’t read it: ") + describeIngestError(cause);
    QCoro::Task<> failing = failEverywhere(idx, reason);
    co_await std::move(failing);
    co_return false;
}

QCoro::Task<> IngestRun::dropSpool(int idx, QString path) {
    // Deleted before the waiter is fired, so that the space waitForSpoolRoom measures next already
    // includes this file's.
    QCoro::Task<> deleting = runInPool(fileSystemPool(), [path] { deleteQuietly(path); });
    co_await std::move(deleting);
    m_landed.remove(idx);
    if (*m_spoolWaiter)
        (*m_spoolWaiter)->fire();
    QCoro::Task<> storing = m_engine.store().setLanded(m_record.id, idx, std::nullopt, false);
    co_await std::move(storing);
}

QCoro::Task<> IngestRun::cleanSpool(bool atEnd) {
    // The same naming as in spoolFolder, and it has to stay so. spoolDir is not used here because
    // it would make the folder.
    QString id = NameTemplate::sanitizeSegment(m_record.id);
    if (id.isEmpty())
        id = QStringLiteral("job");
    const QString dir = joinPath(m_engine.spoolRoot()(), id);
    QSet<QString> kept;
    for (const LandedCopy &copy : std::as_const(m_landed)) {
        if (copy.spooled)
            kept.insert(QFileInfo(copy.path).fileName());
    }
    const bool removeDir = atEnd && (m_usedSpool || QFileInfo::exists(dir));
    QCoro::Task<> cleaning = runInPool(fileSystemPool(), [dir, kept, removeDir] {
        QDir folder(dir);
        if (!folder.exists())
            return;
        const QStringList names = folder.entryList(QDir::Files | QDir::Hidden | QDir::System);
        // Deletes what no landed record names, such as the partials of a killed run. Spool copies
        // the job can still use stay.
        for (const QString &name : names) {
            if (!kept.contains(name))
                QFile::remove(folder.filePath(name));
        }
        if (removeDir)
            QDir().rmdir(dir); // only when empty
    });
    co_await std::move(cleaning);
}

QCoro::Task<> IngestRun::writeChecksums() {
    for (const DestinationPlan &plan : m_plans) {
        if (!plan.folder() || !isActive(plan))
            continue;
        const QString root = IngestEngine::sanitizedRoot(plan.root());
        const QString rootFolder = root.isEmpty() ? *plan.folder() : joinPath(*plan.folder(), root);
        Checksums entries;
        for (int idx = 0; idx < m_files.size(); ++idx) {
            const IngestItemRecord it = item(idx, plan.id());
            // Skipped items are not listed: the list holds only files this job placed, with a hash
            // known and, by the test below, their content checked.
            if (it.state != ItemState::done || !it.writtenPath || !m_hashes.contains(idx))
                continue;
            if (it.verification != VerifyMethod::blake3 && it.verification != VerifyMethod::providerHash)
                continue;
            const QString full = QDir::cleanPath(joinPath(*plan.folder(), *it.writtenPath));
            if (!inside(rootFolder, full))
                continue;
            // Names are relative to the folder the list is in: with the destination "/m" and the
            // root "jobs", the file "/m/jobs/a/b.mov" is listed as "a/b.mov".
            entries.insert(QDir(rootFolder).relativeFilePath(full), m_hashes.value(idx).hex);
        }
        if (entries.isEmpty())
            continue;
        // Only through the folder the job wrote to: a drive taken off leaves its path
        // to the disk beneath, where no list may land.
        QCoro::Task<std::shared_ptr<const explorercopy::DestinationFolder>> finding = listFolder(plan);
        const std::shared_ptr<const explorercopy::DestinationFolder> held = co_await std::move(finding);
        if (!held) {
            Log::w(kTag, QStringLiteral("couldn’t write checksums in %1: %2 isn’t connected").arg(rootFolder, *plan.folder()));
            continue;
        }
        const QString file = joinPath(rootFolder, QLatin1String(kChecksumFileName));
        const auto ops = durable::FileOps::real();
        std::exception_ptr error;
        try {
            QCoro::Task<> merging = runInPool(fileSystemPool(), [held, root, file, entries, ops] {
                // Checked again on the pool thread, as the drive may have gone since listFolder
                // answered.
                held->check();
                const UniqueFd folder = held->openFolder(root);
                mergeChecksumsIn(folder.get(), file, entries, *ops);
            });
            co_await std::move(merging);
        } catch (...) {
            error = std::current_exception();
        }
        // A list that can't be written is only logged. The copies keep their states and the job
        // still ends as finished.
        if (error)
            Log::w(kTag, QStringLiteral("couldn’t write checksums in %1: %2").arg(rootFolder, describeIngestError(error)));
    }
}

// A sum over the lanes, so a file that failed at two destinations counts twice.
int IngestProgress::failed() const {
    int sum = 0;
    for (const LaneProgress &lane : lanes)
        sum += lane.failed;
    return sum;
}

} // namespace mv::ingest
