/*
 * Copies chosen entries from a source's backend to a folder, a peer or AirDrop, one run at a time.
 * A run first flattens the entries into a list of files, then opens the folder it writes into (a
 * private staging folder unless the destination is a folder) and has the backend write the files
 * one after another to partial files there. What follows depends on the destination: a synced
 * rename on a separate pool, an upload, or a rename in staging and a joint hand-off at the end.
 * Progress leaves as whole CopyState snapshots, each built from the last one, and a shared token
 * carries cancellation into the steps.
 */
#include "app/services/explorer/explorer_copier.h"

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/core/run_in_pool.h"
#include "app/services/explorer/explorer_backend.h"
#include "app/services/explorer/peer_uploader.h"
#include "photolib/native_name.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QStandardPaths>
#include <QThreadPool>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv {

namespace {

using explorercopy::DestinationFolder;
using explorercopy::PeerUploader;
using explorercopy::PreparedFile;
using explorercopy::TakenNames;

const QString kExplorerCopierTag = QString::fromLatin1(ExplorerCopier::kLogTag);

// Copies whose bytes are written and that wait for their sync and rename. Each sync
// waits for the file system's journal, so several at once share its commits and
// overlap the next file's copy; more would only hold more unsynced data.
constexpr std::size_t kLandingsInFlight = 16;

// The syncs and renames have workers of their own: a backend's copy never waits
// behind them for a thread.
QThreadPool &landingPool() {
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool; // lives for the process; idle workers expire
        p->setMaxThreadCount(int(kLandingsInFlight));
        return p;
    }();
    return *pool;
}

// The line a failed file adds to the errors, after its name.
QString describeCopyError(const std::exception_ptr &error) {
    // Handlers are tried in order, so the specific types must stand before std::exception, from
    // which DestinationAuthRequired derives too.
    try {
        std::rethrow_exception(error);
    } catch (const DestinationAuthRequired &e) {
        return e.text();
    } catch (const FileSystemError &e) {
        if (e.osMessage().isEmpty())
            return e.message();
        return e.message() + QStringLiteral(" (") + e.osMessage() + QLatin1Char(')');
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}


// The length of a copy just written: the file at its partial name (a host may have
// put another file there), else what was written through the locked descriptor.
std::int64_t lengthOf(const PreparedFile &file) {
    struct stat st {};
    // The descriptor is asked only when the lookup by name fails. A link at that name is measured
    // itself, not followed.
    if (::fstatat(file.folderFd->get(), file.partialName.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
        ::fstat(file.partialFd->get(), &st) == 0)
        return st.st_size;
    return 0;
}

// A private (0700) folder with a unique name in `parent` (the cache folder when empty).
QString makeStagingFolder(QString parent) {
    if (parent.isEmpty())
        parent = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    // The result is not tested: if the folder could not be made, mkdtemp fails next and reports
    // the error.
    QDir().mkpath(parent);
    // mkdtemp needs the six X at the very end and overwrites them in place with the unique part,
    // so the buffer must be writable and holds the final path afterwards.
    QByteArray pattern = QFile::encodeName(parent) + '/' + ExplorerCopier::kStagingPrefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw FileSystemError(QStringLiteral("Could not make a folder for the files to send"), parent, errno);
    return QFile::decodeName(pattern);
}

// Takes the list by value, so the list inside the published snapshot stays untouched.
QStringList appended(QStringList list, const QString &line) {
    list.append(line);
    return list;
}

QString joinedRelative(const QString &relative, const QString &name) {
    return relative.isEmpty() ? name : relative + QLatin1Char('/') + name;
}

} // namespace

// The state of one run. Its coroutines and progress callbacks use `this`, so the object must live
// until the last of them is done; `start` keeps it alive in its own frame. It also holds the
// copier by reference and publishes through it.
class ExplorerCopier::Run {
public:
    Run(ExplorerCopier &copier, ExplorerSource source, CopyDestination destination,
        std::shared_ptr<CancelToken> token)
        : m_copier(copier), m_clock(copier.m_options.clock ? *copier.m_options.clock : Clock::system()),
          m_ops(copier.m_options.fileOps ? copier.m_options.fileOps : durable::FileOps::real()),
          m_source(std::move(source)), m_destination(std::move(destination)), m_token(std::move(token)),
          m_taken(std::make_shared<TakenNames>()) {
        // These point into the member, not into the constructor's argument, which has been moved
        // from. The variant holds one alternative, so one of the three is set and the others stay
        // null; the rest of the run branches on them.
        m_folder = std::get_if<FolderDestination>(&m_destination);
        m_peer = std::get_if<PeerDestination>(&m_destination);
        m_airDrop = std::get_if<AirDropDestination>(&m_destination);
    }

    QCoro::Task<> execute(QList<ExplorerEntry> entries);

private:
    struct Item {
        ExplorerEntry entry;
        QString relative; // safe folder names below the base, "/" between them
    };

    QCoro::Task<> expand(ExplorerEntry entry, QString relative);
    QCoro::Task<> copyItem(Item item);
    QCoro::Task<> land(Item item, PreparedFile prepared);
    QCoro::Task<> drainLandings(std::size_t keep);
    QCoro::Task<> handOff();
    QCoro::Task<> syncLandedFolders();

    // Publications (plain functions: coroutines keep no temporaries of these).
    void begin();
    void setCurrent(const QString &name);
    void endWithError(const QString &error);
    void endCancelledEarly();
    void counted();
    void progress(std::uint64_t serial, std::int64_t p);
    void succeeded();
    void failed(const Item &item, const std::exception_ptr &error, bool addSize);
    void failAllUnread(const std::exception_ptr &error);
    // Keeps the snapshot as well as sending it out, because the next change is applied to m_state.
    void publish(CopyState next) {
        m_state = std::move(next);
        m_copier.publishState(m_state);
    }
    QString remotePath(const Item &item, const QString &name) const;
    std::exception_ptr explained(std::exception_ptr error) const;
    CopyProgress progressFor(std::uint64_t serial);

    ExplorerCopier &m_copier;
    Clock &m_clock;
    std::shared_ptr<durable::FileOps> m_ops;
    ExplorerSource m_source;
    CopyDestination m_destination;
    const FolderDestination *m_folder = nullptr;
    const PeerDestination *m_peer = nullptr;
    const AirDropDestination *m_airDrop = nullptr;
    std::shared_ptr<CancelToken> m_token;
    // Shared, because the jobs on the pools hold it as well and claim names while the run goes on.
    std::shared_ptr<TakenNames> m_taken;
    CopyState m_state;
    QList<Item> m_items;
    QString m_base;
    // Stays empty for a folder destination, which is how the end of the run knows there is nothing
    // to remove.
    QString m_staging;
    std::unique_ptr<PeerUploader> m_uploader;
    QStringList m_staged;
    std::shared_ptr<const DestinationFolder> m_destinationFolder;
    // Bytes of the files already settled, failed ones included. The part of the file being copied
    // is not in it; `progress` adds that on top.
    std::int64_t m_bytes = 0;
    std::optional<std::int64_t> m_lastProgressMs;
    std::uint64_t m_serial = 0; // the file whose progress counts
    // Oldest at the front. A QCoro task starts when it is called, so these are already at work
    // while they wait here; awaiting one only collects its end.
    std::deque<QCoro::Task<>> m_landings;
    // Folders where at least one file landed. A set, so that a folder with hundreds of new files
    // is synced once.
    QSet<QString> m_landedFolders;
};

void ExplorerCopier::Run::begin() {
    CopyState state;
    state.source = m_source.name;
    state.destination = destinationLabel(m_destination);
    if (m_folder)
        state.path = m_folder->path;
    state.airDrop = m_airDrop != nullptr;
    state.preparing = true;
    publish(state);
}

void ExplorerCopier::Run::setCurrent(const QString &name) {
    CopyState::Change change;
    change.current = name;
    publish(m_state.copyWith(change));
}

// Replaces the error list with this single line; it is used before the first file is copied, when
// no file errors exist yet.
void ExplorerCopier::Run::endWithError(const QString &error) {
    CopyState::Change change;
    change.finished = true;
    change.preparing = false;
    change.errors = appended(QStringList(), error);
    publish(m_state.copyWith(change));
}

void ExplorerCopier::Run::endCancelledEarly() {
    CopyState::Change change;
    change.finished = true;
    change.cancelled = true;
    change.preparing = false;
    publish(m_state.copyWith(change));
}

void ExplorerCopier::Run::counted() {
    std::int64_t bytes = 0;
    // A file of unknown size adds 0, so the total can be lower than what is finally copied.
    for (const Item &item : m_items)
        bytes += item.entry.size.value_or(0);
    CopyState::Change change;
    change.preparing = false;
    change.filesTotal = int(m_items.size());
    change.bytesTotal = bytes;
    publish(m_state.copyWith(change));
    Log::i(kExplorerCopierTag, QStringLiteral("copying ") + QString::number(m_items.size()) + QStringLiteral(" file(s) from ") +
                     m_source.name + QStringLiteral(" to ") + m_state.destination);
}

void ExplorerCopier::Run::progress(std::uint64_t serial, std::int64_t p) {
    // A late report of a file already counted would count it twice.
    if (serial != m_serial)
        return;
    // Reports that come too soon after the last published one are dropped. Nothing is lost by it:
    // `succeeded` and `failed` publish the settled bytes without this limit.
    const std::int64_t now = m_clock.monotonicMs();
    if (m_lastProgressMs && now - *m_lastProgressMs < kProgressIntervalMs)
        return;
    m_lastProgressMs = now;
    CopyState::Change change;
    change.bytesDone = m_bytes + p;
    publish(m_state.copyWith(change));
}

// The caller must have added the file's size to m_bytes before, since that sum is what is
// published here.
void ExplorerCopier::Run::succeeded() {
    CopyState::Change change;
    change.filesDone = m_state.filesDone + 1;
    change.bytesDone = m_bytes;
    publish(m_state.copyWith(change));
}

// `addSize` is false when the size is in m_bytes already. A 100-byte file whose rename fails was
// counted when it was queued; adding it again would show 200. Failed files count towards the bytes
// so that the bar still reaches its end.
void ExplorerCopier::Run::failed(const Item &item, const std::exception_ptr &error, bool addSize) {
    Log::w(kExplorerCopierTag, QStringLiteral("copy of ") + item.entry.path + QStringLiteral(" failed: ") + describeError(error));
    if (addSize)
        m_bytes += item.entry.size.value_or(0);
    CopyState::Change change;
    change.failed = m_state.failed + 1;
    change.bytesDone = m_bytes;
    change.errors = appended(m_state.errors, item.entry.name + QStringLiteral(": ") + describeCopyError(error));
    publish(m_state.copyWith(change));
}

void ExplorerCopier::Run::failAllUnread(const std::exception_ptr &error) {
    for (const Item &item : std::as_const(m_items))
        failed(item, error, true);
}

// A write that failed because the chosen folder went away (a drive unplugged) says so,
// whatever call noticed it first.
std::exception_ptr ExplorerCopier::Run::explained(std::exception_ptr error) const {
    // Cancellation keeps its own exception, since callers test for it. Without an opened folder
    // there is nothing to compare the path with.
    if (!m_folder || isCopyCancelled(error) || !m_destinationFolder || m_destinationFolder->stillThere())
        return error;
    // The helper can only throw, so its exception is thrown and caught at once to get a pointer to
    // it.
    try {
        explorercopy::throwFolderGone(m_base);
    } catch (...) {
        return std::current_exception();
    }
}

// The source's name becomes the top folder at the peer: source "Phone", relative "DCIM/100" and
// name "a.jpg" give "Phone/DCIM/100/a.jpg". safeName replaces "/", so the source's name stays a
// single level.
QString ExplorerCopier::Run::remotePath(const Item &item, const QString &name) const {
    QString path = explorercopy::safeName(m_source.name);
    if (!item.relative.isEmpty())
        path += QLatin1Char('/') + item.relative;
    // A name that is not UTF-8 here travels as text: its odd bytes as U+FFFD.
    return photolib::readableName(path + QLatin1Char('/') + name);
}

CopyProgress ExplorerCopier::Run::progressFor(std::uint64_t serial) {
    // Peers count each file twice at half weight: reading, then uploading.
    const bool halved = m_peer != nullptr;
    // The backend's own total is ignored; the run's total comes from `counted`. A 100-byte file
    // for a peer reaches 50 once read, and the upload covers the other 50.
    return [this, serial, halved](std::int64_t done, std::int64_t) { progress(serial, halved ? done / 2 : done); };
}

// Walks depth first and appends the files to m_items in listing order. A folder without files
// leaves no item, and since target folders are made only when a file is prepared, it does not
// appear at the destination. The parameters are taken by value because the coroutine's frame must
// own them across its suspensions.
QCoro::Task<> ExplorerCopier::Run::expand(ExplorerEntry entry, QString relative) {
    // Returns without an error, so the list may be incomplete; `execute` tests the token again
    // after the walk.
    if (m_token->cancelled())
        co_return;
    if (!entry.isDir) {
        m_items.append(Item{entry, relative});
        co_return;
    }
    setCurrent(entry.name);
    QCoro::Task<QList<ExplorerEntry>> listing = m_source.backend->list(entry.path, m_token);
    const QList<ExplorerEntry> children = co_await std::move(listing);
    // Only the target side uses the cleaned name; the backend is asked with the entry's own path.
    // "Day/1" inside "Trip" is written to "Trip/Day_1".
    const QString inner = joinedRelative(relative, explorercopy::safeName(entry.name));
    for (const ExplorerEntry &child : children) {
        QCoro::Task<> walking = expand(child, inner);
        co_await std::move(walking);
    }
}

// Runs the phases in order: list, count, set up, copy, drain, hand off, clean up, sync, finish.
// Ends before the count publish their own final state and return; after it, the control flow goes
// through the common tail, so that what was begun is also closed.
QCoro::Task<> ExplorerCopier::Run::execute(QList<ExplorerEntry> entries) {
    begin();

    std::exception_ptr listError;
    try {
        for (const ExplorerEntry &entry : entries) {
            QCoro::Task<> walking = expand(entry, QString());
            co_await std::move(walking);
        }
    } catch (...) {
        listError = std::current_exception();
    }
    // Tested before the general case, because a cancelled listing also arrives as an exception and
    // must not be shown as a read error.
    if (listError && isCopyCancelled(listError)) {
        endCancelledEarly();
        co_return;
    }
    if (listError) {
        const QString error = describeError(listError);
        Log::w(kExplorerCopierTag, QStringLiteral("could not list ") + m_source.name + QStringLiteral(": ") + error);
        endWithError(QStringLiteral("Could not read the folder: ") + error);
        co_return;
    }
    if (m_token->cancelled()) {
        endCancelledEarly();
        co_return;
    }
    if (m_airDrop) {
        const qsizetype before = m_items.size();
        // Filtered before `counted`, so the totals hold only what can be sent: of 10 files with 3
        // that are not media, 7 are counted and 3 are logged as left out.
        m_items.removeIf([](const Item &item) { return !isMediaKind(item.entry.kind); });
        if (m_items.size() != before)
            Log::i(kExplorerCopierTag, QStringLiteral("AirDrop: leaving out ") + QString::number(before - m_items.size()) +
                             QStringLiteral(" non-media file(s)"));
        if (m_items.isEmpty()) {
            endWithError(QStringLiteral("Only photos and videos can be sent to an iPhone"));
            co_return;
        }
    }
    counted();

    std::exception_ptr setupError;
    // A failure is stored instead of ending the run here: the staging folder may exist by then,
    // and the tail below must still remove it.
    try {
        if (m_folder) {
            m_base = m_folder->path;
        } else {
            QCoro::Task<QString> making = runInPool(fileSystemPool(), [parent = m_copier.m_options.stagingParent] {
                return makeStagingFolder(parent);
            });
            m_staging = co_await std::move(making);
            m_base = m_staging;
        }
        // Held for the whole run: every copy is made beneath this very folder.
        QCoro::Task<std::shared_ptr<const DestinationFolder>> opening =
            runInPool(fileSystemPool(), [base = m_base] { return DestinationFolder::open(base); });
        m_destinationFolder = co_await std::move(opening);
    } catch (...) {
        setupError = std::current_exception();
    }
    // Asked before the first file is read, so a missing sign-in fails the files at once instead of
    // after each has been copied to staging.
    if (!setupError && m_peer) {
        m_uploader = std::make_unique<PeerUploader>(*m_peer);
        QCoro::Task<bool> asking = m_uploader->signedIn(m_token);
        const bool signedIn = co_await std::move(asking);
        if (!signedIn)
            setupError = std::make_exception_ptr(DestinationAuthRequired(m_peer->peer.name));
    }

    if (setupError) {
        failAllUnread(setupError);
    } else {
        for (const Item &item : std::as_const(m_items)) {
            if (m_token->cancelled())
                break;
            // `copyItem` records a file's failure itself and does not pass it on, so the loop
            // continues with the next file.
            QCoro::Task<> copying = copyItem(item);
            co_await std::move(copying);
        }
    }
    // Waits for all queued renames, also after a cancel. The tasks use this run, and the final
    // counts and the set of folders to sync are complete only after they end.
    QCoro::Task<> draining = drainLandings(0);
    co_await std::move(draining);
    if (m_uploader)
        m_uploader->close();
    if (m_airDrop && !m_staged.isEmpty() && !m_token->cancelled()) {
        QCoro::Task<> handing = handOff();
        co_await std::move(handing);
    }
    // Must come after the hand-off, which reads the staged files from this folder.
    if (!m_staging.isEmpty()) {
        QCoro::Task<> removing =
            runInPool(fileSystemPool(), [staging = m_staging] { QDir(staging).removeRecursively(); });
        co_await std::move(removing);
    }
    QCoro::Task<> syncing = syncLandedFolders();
    co_await std::move(syncing);

    CopyState::Change change;
    change.finished = true;
    // Read from the token at the very end, because `handOff` may cancel it too.
    change.cancelled = m_token->cancelled();
    publish(m_state.copyWith(change));
    QString summary = QStringLiteral("copy from ") + m_source.name + QStringLiteral(": ") +
                      QString::number(m_state.filesDone) + QStringLiteral(" done, ") +
                      QString::number(m_state.failed) + QStringLiteral(" failed");
    if (m_state.cancelled)
        summary += QStringLiteral(", cancelled");
    Log::i(kExplorerCopierTag, summary);
}

// Copies one file. The backend writes the partial; then a folder copy is queued for landing, an
// AirDrop copy is renamed in staging, and a peer copy is uploaded straight from its partial, which
// never gets its final name here. Errors are kept until the partial has been dealt with.
QCoro::Task<> ExplorerCopier::Run::copyItem(Item item) {
    // Room in the landing queue first: its syncs must not run far behind the copies.
    QCoro::Task<> waiting = drainLandings(kLandingsInFlight - 1);
    // Leaves at most 15 waiting, so the one added below makes 16. For peers and AirDrop the queue
    // is empty and this passes straight through.
    co_await std::move(waiting);

    // From here on, late reports of the previous file are ignored, even if its landing is still
    // under way.
    const std::uint64_t serial = ++m_serial;
    PreparedFile prepared;
    std::exception_ptr error;
    // These two say who has the partial: with `landing` the queued task will rename or drop it,
    // with `landed` it already has its final name. For an upload both stay false, so the partial
    // is dropped after success as well as after failure.
    bool landing = false;
    bool landed = false;
    try {
        QCoro::Task<PreparedFile> preparing =
            runInPool(fileSystemPool(), [destination = m_destinationFolder, relative = item.relative,
                                         name = item.entry.name, taken = m_taken] {
                return explorercopy::prepareFile(destination, relative, explorercopy::safeName(name), *taken);
            });
        prepared = co_await std::move(preparing);
        setCurrent(item.entry.name);
        QCoro::Task<> copying =
            m_source.backend->copyFile(item.entry, prepared.partial, progressFor(serial), m_token, CopyTap());
        co_await std::move(copying);
        // The listed size is preferred because the total was summed from it; the file is measured
        // only when the listing gave none.
        const std::int64_t size = item.entry.size ? *item.entry.size : lengthOf(prepared);

        if (m_folder) {
            // Added before `land` starts, since that task publishes m_bytes on success and tells
            // `failed` not to add the size again.
            m_bytes += size;
            m_landings.push_back(land(item, prepared));
            landing = true;
        } else if (m_airDrop) {
            QCoro::Task<QString> naming = runInPool(fileSystemPool(), [prepared, taken = m_taken, ops = m_ops] {
                // Staged files are gone after the hand-off: no sync for them.
                return explorercopy::landFile(prepared, *taken, *ops, false);
            });
            // The name can differ from the one claimed if something took that one meanwhile, so
            // the staged path is built from the answer.
            const QString name = co_await std::move(naming);
            landed = true;
            m_staged.append(prepared.folder + QLatin1Char('/') + name);
            m_bytes += size;
            succeeded();
        } else {
            // Reading has covered the first half, so a 100-byte file goes on from 50. Integer
            // halves can end a byte short (101 gives 50 + 50); adding the full size after the
            // upload corrects that.
            const std::int64_t half = item.entry.size.value_or(0) / 2;
            QCoro::Task<> sending = m_uploader->send(
                prepared.partial, remotePath(item, prepared.name),
                [this, serial, half](std::int64_t sent) { progress(serial, half + sent / 2); }, m_token);
            co_await std::move(sending);
            m_bytes += size;
            succeeded();
        }
    } catch (...) {
        error = std::current_exception();
    }
    // The staged copy of an upload goes once sent; a failed or cancelled copy's partial too.
    if (!landing && !landed)
        explorercopy::dropPartial(prepared);
    // A cancelled copy is not a failure: it is neither counted nor listed, and the loop in
    // `execute` stops at its next check.
    if (error && !isCopyCancelled(error))
        failed(item, explained(error), true);
}

// Syncs and renames one written copy while later files are being copied. Item and file are taken
// by value, so this frame keeps the folder and the locked partial open after `copyItem` has
// returned. Failures are recorded here and not thrown, which lets `drainLandings` await the tasks
// without a handler.
QCoro::Task<> ExplorerCopier::Run::land(Item item, PreparedFile prepared) {
    QCoro::Task<QString> landing =
        runInPool(landingPool(), [prepared, taken = m_taken, ops = m_ops] {
            return explorercopy::landFile(prepared, *taken, *ops, true);
        });
    std::exception_ptr error;
    try {
        co_await std::move(landing);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        explorercopy::dropPartial(prepared);
        failed(item, explained(error), false);
        co_return;
    }
    m_landedFolders.insert(prepared.folder);
    succeeded();
}

// Awaits the oldest landings until at most `keep` are left; 0 waits for all. The task is moved out
// before its slot is removed, so it stays alive while it is awaited.
QCoro::Task<> ExplorerCopier::Run::drainLandings(std::size_t keep) {
    while (m_landings.size() > keep) {
        QCoro::Task<> oldest = std::move(m_landings.front());
        m_landings.pop_front();
        co_await std::move(oldest);
    }
}

QCoro::Task<> ExplorerCopier::Run::syncLandedFolders() {
    // Only `land` fills the set, so peer and AirDrop runs end here.
    if (m_landedFolders.isEmpty())
        co_return;
    // New names survive a power cut once their folders are synced: once per folder,
    // before the run says it is done.
    QCoro::Task<> syncing = runInPool(fileSystemPool(), [folders = m_landedFolders.values(), ops = m_ops] {
        // A failed folder sync is only logged: the files already have their names and stay counted
        // as done.
        for (const QString &folder : folders)
            if (const int code = explorercopy::syncFolderAt(*ops, folder))
                Log::w(kExplorerCopierTag, QStringLiteral("could not sync the folder ") + folder + QStringLiteral(": ") +
                                 QString::fromLocal8Bit(std::strerror(code)));
    });
    co_await std::move(syncing);
}

// Sends the staged files in one go and replaces the counts gathered while staging, when filesDone
// meant "prepared", with the outcome of the AirDrop window.
QCoro::Task<> ExplorerCopier::Run::handOff() {
    const int n = int(m_staged.size());
    CopyState::Change handing;
    handing.handoff = true;
    publish(m_state.copyWith(handing));
    Log::i(kExplorerCopierTag, QStringLiteral("AirDrop: handing off ") + QString::number(n) + QStringLiteral(" file(s)"));

    AirDropResult result;
    std::exception_ptr thrown;
    try {
        QCoro::Task<AirDropResult> sending = m_airDrop->send(m_staged);
        result = co_await std::move(sending);
    } catch (...) {
        thrown = std::current_exception();
    }
    // An exception is turned into a result with an error text, so it takes the same branch below
    // as a failure the window reports.
    if (thrown) {
        result = AirDropResult();
        result.error = describeError(thrown);
    }

    CopyState::Change change;
    change.handoff = false;
    if (result.ok) {
        Log::i(kExplorerCopierTag, QStringLiteral("AirDrop: sent ") + QString::number(n) + QStringLiteral(" file(s)"));
        change.filesDone = n;
    } else if (result.cancelled) {
        Log::i(kExplorerCopierTag, QStringLiteral("AirDrop: cancelled in the AirDrop window"));
        // Cancelling in the window cancels the whole run, so the final state in `execute` is
        // marked cancelled and the headline says that nothing was sent.
        m_token->cancel();
        change.filesDone = 0;
    } else {
        QString error = QStringLiteral("AirDrop didn\u2019t finish");
        if (result.error && !result.error->isEmpty())
            error = *result.error;
        Log::w(kExplorerCopierTag, QStringLiteral("AirDrop failed: ") + error);
        change.errors = appended(m_state.errors, error);
        change.filesDone = 0;
        // The staged files fail together, on top of those that failed before: of 5 files with 1
        // failed copy, n is 4, so 5 have failed and none is done.
        change.failed = m_state.failed + n;
    }
    publish(m_state.copyWith(change));
}

ExplorerCopier::ExplorerCopier(Options options, QObject *parent)
    : StateHolder<std::optional<CopyState>>(std::nullopt, parent), m_options(std::move(options)) {}

ExplorerCopier::~ExplorerCopier() = default;

// No state means that no run was started yet or that the last one was dismissed.
bool ExplorerCopier::busy() const { return state() && !state()->finished; }

// Only asks: the run stops at its next check of the token and then publishes its end. Each run
// gets a new token, so a cancel that comes after a run has ended does not reach the next one.
void ExplorerCopier::cancel() {
    if (m_token)
        m_token->cancel();
}

// Ignored while a run is active, since its next snapshot would bring the state back anyway.
void ExplorerCopier::dismiss() {
    if (!busy())
        publish(std::nullopt);
}

QCoro::Task<> ExplorerCopier::start(QList<ExplorerEntry> entries, ExplorerSource source, CopyDestination destination) {
    // A second call during a run does nothing. This holds from the first moment, because `execute`
    // publishes its preparing state before it first suspends.
    if (!source.backend || busy())
        co_return;
    m_token = CancelToken::create();
    // Held by this coroutine's frame until `execute` is done, which keeps the run alive across its
    // suspensions.
    auto run = std::make_shared<Run>(*this, std::move(source), std::move(destination), m_token);
    QCoro::Task<> running = run->execute(std::move(entries));
    co_await std::move(running);
}

const Provider<ExplorerCopier> explorerCopyProvider{
    [](ProviderContainer &) { return std::make_unique<ExplorerCopier>(); }};

} // namespace mv
