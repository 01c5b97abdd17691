/*
 * Browses a remote server through one connected transport: it lists folders, gathers media from
 * the whole tree, fetches pictures for thumbnails and copies files. Each of these operations is a
 * free coroutine that holds the shared State and hands a step to runQueued, which takes the lock,
 * connects if needed, runs the step and drops the connection on failure. The next operation then
 * connects anew. Steps return nothing, so listings and walks leave their results in shared objects
 * that the caller reads once the queued step has finished.
 */
#include "app/services/explorer/server_backend.h"

#include "app/core/async_mutex.h"
#include "app/core/errors.h"
#include "app/core/launch.h"
#include "app/core/log.h"
#include "app/core/private_files.h"
#include "app/services/explorer/cancel_token.h"
#include "app/services/explorer/host_thumbnail.h"
#include "app/services/platform/mac_system.h"
#include "app/services/transport/build_transport.h"
#include "app/services/transport/transport.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>

namespace mv {

// Held by shared pointer in every queued coroutine, so it outlives the backend while work is
// pending. The cancel callback of a copy holds it only weakly.
struct ServerBackend::State {
    explicit State(TransferTarget target) : destination(std::move(target)) {}

    TransferTarget destination;
    TransportMaker transports;
    // Null means the process-wide MacSystem instance, chosen when a thumbnail is made.
    MacSystem *system = nullptr;
    // Empty means defaultCacheFolder(), also looked up at each thumbnail.
    QString cacheFolder;
    // Every reader operation holds it: one at a time, in call order.
    AsyncMutex chain;
    // The connected reader; none until the first operation and after a failure.
    std::shared_ptr<Transport> reader;
};

namespace {

using StatePtr = std::shared_ptr<ServerBackend::State>;
using Step = std::function<QCoro::Task<>(RemoteReader &)>;

// The cast to a reference would throw on a transport that cannot read; obtainReader has already
// refused those before storing one.
RemoteReader &readerOf(Transport &transport) { return dynamic_cast<RemoteReader &>(transport); }

// The connected reader, connecting one when there is none.
QCoro::Task<std::shared_ptr<Transport>> obtainReader(StatePtr state) {
    if (state->reader) {
        std::shared_ptr<Transport> current = state->reader;
        co_return current;
    }
    std::shared_ptr<Transport> transport(state->transports(state->destination));
    // Covers both a maker that returned null and a transport without the RemoteReader interface;
    // neither is connected or stored.
    if (!transport || !dynamic_cast<RemoteReader *>(transport.get()))
        throw UnsupportedOperation(label(state->destination.kind()) + QStringLiteral(" can’t be browsed"));
    QCoro::Task<Result<void>> connecting = transport->connect();
    const Result<void> connected = co_await std::move(connecting);
    if (!connected.isOk()) {
        // The failed transport is closed before the error goes out, and the message is taken
        // before that close.
        const QString message = connected.message();
        QCoro::Task<> closing = transport->close();
        co_await std::move(closing);
        throw FileSystemError(message, state->destination.host(), 0);
    }
    // Stored only after a successful connect, so a half-open transport is never picked up by the
    // next operation.
    state->reader = transport;
    co_return transport;
}

// Forgets the reader and waits until its connection has ended. A running operation
// keeps the transport object until it returns; the close cuts its read short.
QCoro::Task<> dropReader(StatePtr state) {
    // The pointer is cleared before the first suspension. When a cancel and the failing operation
    // both drop the reader, the second call finds null and returns, so one connection is not
    // closed twice.
    const std::shared_ptr<Transport> reader = std::exchange(state->reader, nullptr);
    if (!reader)
        co_return;
    QCoro::Task<> closing = reader->close();
    co_await std::move(closing);
}

// Takes the transport by value: this coroutine's frame keeps it alive while the step uses a plain
// reference to it, even after dropReader has emptied the state.
QCoro::Task<> runOn(std::shared_ptr<Transport> transport, Step step) {
    QCoro::Task<> running = step(readerOf(*transport));
    co_await std::move(running);
}

// One queued operation: waits for the ones before it, gets the reader, runs `step`;
// any failure drops the reader before it reaches the caller. A cancelled token
// stops the operation before it connects.
QCoro::Task<> runQueued(StatePtr state, Step step, std::shared_ptr<CancelToken> token) {
    // The guard lives until this coroutine ends, which includes the drop after a failure. The next
    // operation therefore finds either a working reader or none, not one that is being closed by
    // this one.
    auto locking = state->chain.lock();
    AsyncMutex::Guard guard = co_await locking;
    // Checked after the wait, as the cancel may have come while queued. It throws outside the try
    // block, so a healthy connection left by the previous operation is kept.
    if (token && token->cancelled())
        throw CopyCancelled();
    // C++ forbids co_await inside a catch handler, so the exception is parked here, the reader is
    // dropped below, and the original exception is rethrown last.
    std::exception_ptr failure;
    try {
        QCoro::Task<std::shared_ptr<Transport>> obtaining = obtainReader(state);
        std::shared_ptr<Transport> transport = co_await std::move(obtaining);
        QCoro::Task<> running = runOn(std::move(transport), std::move(step));
        co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    QCoro::Task<> dropping = dropReader(state);
    co_await std::move(dropping);
    std::rethrow_exception(failure);
}

// The root is the empty path and gets no leading slash: "" and "a" give "a", then "a" and "b.jpg"
// give "a/b.jpg".
QString childPath(const QString &folder, const QString &name) {
    if (folder.isEmpty())
        return name;
    return folder + QLatin1Char('/') + name;
}

// The kind comes from the name and the folder flag alone, without reading the file. Size and time
// are passed on as the server gave them and may be absent.
ExplorerEntry entryOf(const QString &folder, const RemoteEntry &remote) {
    ExplorerEntry entry;
    entry.path = childPath(folder, remote.name);
    entry.name = remote.name;
    entry.isDir = remote.isDir;
    entry.kind = entryKindFor(remote.name, remote.isDir);
    entry.size = remote.size;
    entry.modified = remote.modified;
    return entry;
}

// The listing cut to kListingLimit entries.
QList<RemoteEntry> bounded(QList<RemoteEntry> listed, const QString &path) {
    // The cut keeps the first entries in the server's order. It comes before housekeeping names
    // are filtered and before sorting, so those names count towards the limit.
    if (listed.size() <= ServerBackend::kListingLimit)
        return listed;
    Log::w(QStringLiteral("explorer"), QStringLiteral("the listing of %1 was cut at %2 of its %3 entries")
                                           .arg(path.isEmpty() ? QStringLiteral("/") : path)
                                           .arg(ServerBackend::kListingLimit)
                                           .arg(listed.size()));
    listed.resize(ServerBackend::kListingLimit);
    return listed;
}

// Writes through a shared pointer because a Step has no return value; listIn reads the list after
// its queued step has ended.
QCoro::Task<> listInto(RemoteReader &reader, QString path, std::shared_ptr<QList<RemoteEntry>> out) {
    QCoro::Task<QList<RemoteEntry>> listing = reader.list(path);
    QList<RemoteEntry> listed = co_await std::move(listing);
    *out = bounded(std::move(listed), path);
}

// One instance is shared by all levels of the recursion, so the media limit applies to the whole
// tree and not to each folder. The token may be null.
struct Walk {
    QList<ExplorerEntry> collected;
    std::shared_ptr<CancelToken> token;
};

// Depth-first, in listing order. The root has depth 0, so a folder at kMaxDepth is still listed
// and its subfolders are not.
QCoro::Task<> walkFolder(RemoteReader &reader, QString path, int depth, std::shared_ptr<Walk> walk) {
    if (walk->collected.size() >= ExplorerBackend::kMediaLimit || depth > ServerBackend::kMaxDepth)
        co_return;
    // Asked once per folder, outside the try block below, so the cancel ends the whole walk
    // instead of passing for an unreadable folder.
    if (walk->token && walk->token->cancelled())
        throw CopyCancelled();
    QList<RemoteEntry> listed;
    bool readable = true;
    // Only FileSystemError skips a folder. Because it is swallowed here, runQueued sees no failure
    // and keeps the connection for the remaining folders; other exceptions end the walk.
    try {
        QCoro::Task<QList<RemoteEntry>> listing = reader.list(path);
        listed = co_await std::move(listing);
        listed = bounded(std::move(listed), path);
    } catch (const FileSystemError &) {
        // A folder the server's user may not read: the rest of the roll still counts.
        readable = false;
    }
    if (!readable)
        co_return;
    for (const RemoteEntry &remote : listed) {
        // Checked again for each entry, since a subfolder walked in this loop may have filled the
        // list.
        if (walk->collected.size() >= ExplorerBackend::kMediaLimit)
            co_return;
        // Comes before the descent, so a skipped folder takes its entire subtree with it.
        if (ServerBackend::isHousekeeping(remote.name))
            continue;
        const ExplorerEntry entry = entryOf(path, remote);
        if (remote.isDir) {
            QCoro::Task<> inner = walkFolder(reader, entry.path, depth + 1, walk);
            co_await std::move(inner);
        } else if (isMediaKind(entry.kind)) {
            walk->collected.append(entry);
        }
    }
}

QCoro::Task<> walkRoot(RemoteReader &reader, std::shared_ptr<Walk> walk) {
    QCoro::Task<> walking = walkFolder(reader, QString(), 0, walk);
    co_await std::move(walking);
}

QCoro::Task<> downloadWith(RemoteReader &reader, QString path, QString file, ProgressCallback progress,
                           std::function<bool()> isCancelled, CopyTap tap) {
    std::function<void(QByteArrayView)> chunks;
    // Without a tap the reader gets an empty function rather than a wrapper that would call an
    // empty one.
    if (tap)
        chunks = [tap](QByteArrayView chunk) { tap(chunk); };
    QCoro::Task<> downloading =
        reader.download(std::move(path), std::move(file), std::move(progress), std::move(isCancelled), std::move(chunks));
    co_await std::move(downloading);
}

QCoro::Task<> downloadOnce(RemoteReader &reader, QString path, QString cacheFile) {
    // An earlier request for the same picture may have fetched it while this one waited.
    if (QFileInfo::exists(cacheFile))
        co_return;
    // The download goes to a neighbouring name and is renamed when complete. A rename within one
    // folder is atomic, so a cache file that exists is a whole picture, and a broken download
    // leaves only the ".part".
    const QString part = cacheFile + QStringLiteral(".part");
    QCoro::Task<> downloading = downloadWith(reader, std::move(path), part, {}, {}, {});
    co_await std::move(downloading);
    if (std::rename(QFile::encodeName(part).constData(), QFile::encodeName(cacheFile).constData()) != 0)
        throw FileSystemError(QStringLiteral("Could not keep the preview"), cacheFile, errno);
}

void setModified(const QString &file, Timestamp modified) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time as it is; only the second element, the modification time, is set.
    times[0].tv_nsec = UTIME_OMIT;
    std::int64_t seconds = modified.us / 1000000;
    std::int64_t micros = modified.us % 1000000;
    // Division truncates towards zero, but the nanoseconds must not be negative. For -1500000 us
    // it gives -1 s and -500000 us, which becomes -2 s and 500000 us, the same moment.
    if (micros < 0) {
        micros += 1000000;
        seconds -= 1;
    }
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = static_cast<long>(micros * 1000);
    // The copy is complete either way; a file system without times keeps its own.
    ::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), times, 0);
}

QCoro::Task<QList<ExplorerEntry>> listIn(StatePtr state, QString path) {
    auto listed = std::make_shared<QList<RemoteEntry>>();
    // The null token means that a queued listing is not stopped by a cancel.
    QCoro::Task<> queued =
        runQueued(state, [path, listed](RemoteReader &reader) { return listInto(reader, path, listed); }, nullptr);
    co_await std::move(queued);
    QList<ExplorerEntry> entries;
    for (const RemoteEntry &remote : *listed)
        if (!ServerBackend::isHousekeeping(remote.name))
            entries.append(entryOf(path, remote));
    co_return sortEntries(std::move(entries));
}

QCoro::Task<QList<ExplorerEntry>> mediaIn(StatePtr state, std::shared_ptr<CancelToken> token) {
    auto walk = std::make_shared<Walk>();
    // The same token serves twice: runQueued checks it before connecting, the walk before each
    // folder.
    walk->token = token;
    QCoro::Task<> queued = runQueued(state, [walk](RemoteReader &reader) { return walkRoot(reader, walk); }, token);
    co_await std::move(queued);
    co_return sortByDate(std::move(walk->collected));
}

QCoro::Task<std::optional<QByteArray>> thumbnailIn(StatePtr state, ExplorerEntry entry, int px) {
    if (entry.kind != EntryKind::image && entry.kind != EntryKind::raw)
        co_return std::nullopt;
    // A file of unknown size is refused like one that is too large, since the whole original has
    // to be downloaded. A size equal to the limit is refused too.
    if (!entry.size || *entry.size >= ServerBackend::kThumbnailLimit)
        co_return std::nullopt;
    std::optional<QByteArray> bytes;
    try {
        const QString folder = state->cacheFolder.isEmpty() ? ServerBackend::defaultCacheFolder() : state->cacheFolder;
        const QString cacheFile =
            folder + QLatin1Char('/') + ServerBackend::cacheFileName(state->destination.id(), entry);
        // A cached picture needs neither the queue nor a connection. downloadOnce repeats the test
        // under the lock, for requests that passed this one together.
        if (!QFileInfo::exists(cacheFile)) {
            // The returned text is the error message; empty means the folder is ready.
            const QString made = makePrivateFolder(folder);
            if (!made.isEmpty())
                throw FileSystemError(made, folder, 0);
            const QString path = entry.path;
            QCoro::Task<> queued = runQueued(
                state, [path, cacheFile](RemoteReader &reader) { return downloadOnce(reader, path, cacheFile); },
                nullptr);
            co_await std::move(queued);
        }
        MacSystem &system = state->system ? *state->system : MacSystem::instance();
        QCoro::Task<std::optional<QByteArray>> call = hostThumbnail(
            system, QStringLiteral("file.thumbnail"), Value(ValueMap{{"path", cacheFile}, {"px", px}}));
        bytes = co_await std::move(call);
    } catch (...) {
        // Whatever failed, be it the folder, the connection, the download or the host call, the
        // caller gets no thumbnail rather than an exception.
        bytes.reset();
    }
    co_return bytes;
}

QCoro::Task<> copyIn(StatePtr state, ExplorerEntry entry, QString target, CopyProgress progress,
                     std::shared_ptr<CancelToken> token, CopyTap tap) {
    // With a token made here, the code below can use it without null checks.
    if (!token)
        token = CancelToken::create();
    // Weak, so a token that outlives the copy does not keep the state and its connection alive.
    std::weak_ptr<ServerBackend::State> weak = state;
    // A cancel ends the connection, which ends a download that is running.
    if (!token->addCallback([weak] {
            if (const StatePtr s = weak.lock())
                launch(dropReader(s), QStringLiteral("explorer"));
        }))
        throw CopyCancelled();
    ProgressCallback onProgress;
    if (progress)
        onProgress = [progress](qint64 done, qint64 total) { progress(done, total); };
    std::function<bool()> isCancelled = [token] { return token->cancelled(); };
    const QString path = entry.path;
    bool failed = false;
    std::exception_ptr failure;
    try {
        QCoro::Task<> queued = runQueued(
            state,
            [path, target, onProgress, isCancelled, tap](RemoteReader &reader) {
                return downloadWith(reader, path, target, onProgress, isCancelled, tap);
            },
            token);
        co_await std::move(queued);
    } catch (...) {
        failed = true;
        failure = std::current_exception();
    }
    // Comes before the failure is rethrown: a cancel cuts the connection, and the transport error
    // that results must reach the caller as CopyCancelled. A download that finished just before
    // the cancel is reported the same way.
    if (token->cancelled())
        throw CopyCancelled();
    if (failed)
        std::rethrow_exception(failure);
    // Not every transport streams the tap: the copy holds what arrived.
    struct stat received {};
    if (::stat(QFile::encodeName(target).constData(), &received) != 0)
        throw FileSystemError(QStringLiteral("Could not read the file's status"), target, errno);
    // Compares the bytes on disk with the size from the listing, and runs before the time is set,
    // so a copy that is refused here does not get the source's date.
    checkReceivedSize(entry.size, std::int64_t(received.st_size));
    if (entry.modified)
        setModified(target, *entry.modified);
}

} // namespace

ServerBackend::ServerBackend(TransferTarget destination) : ServerBackend(std::move(destination), Options()) {}

ServerBackend::ServerBackend(TransferTarget destination, Options options)
    : m_state(std::make_shared<State>(std::move(destination))) {
    // An empty maker falls back to buildTransport; nothing connects until the first operation.
    m_state->transports = options.transports ? std::move(options.transports) : TransportMaker(buildTransport);
    m_state->system = options.system;
    m_state->cacheFolder = std::move(options.cacheFolder);
}

ServerBackend::~ServerBackend() {
    // The connection goes with the backend; operations still queued keep the state
    // and connect anew only if they run at all.
    if (m_state->reader)
        launch(dropReader(m_state), QStringLiteral("explorer"));
}

const TransferTarget &ServerBackend::destination() const { return m_state->destination; }

QCoro::Task<QList<ExplorerEntry>> ServerBackend::list(QString path, std::shared_ptr<CancelToken>) { return listIn(m_state, std::move(path)); }

QCoro::Task<QList<ExplorerEntry>> ServerBackend::media(std::shared_ptr<CancelToken> token) {
    return mediaIn(m_state, std::move(token));
}

QCoro::Task<std::optional<QByteArray>> ServerBackend::thumbnail(ExplorerEntry entry, int px) {
    return thumbnailIn(m_state, std::move(entry), px);
}

// The last parameter is unused: this backend does not report a digest of the source.
QCoro::Task<> ServerBackend::copyFile(ExplorerEntry entry, QString target, CopyProgress progress,
                                      std::shared_ptr<CancelToken> token, CopyTap tap, SourceDigest) {
    return copyIn(m_state, std::move(entry), std::move(target), std::move(progress), std::move(token), std::move(tap));
}

// Applies to files and folders alike. Apart from the leading dot, a name must match in full and in
// case.
bool ServerBackend::isHousekeeping(const QString &name) {
    static const QStringList names = {
        QStringLiteral("@eaDir"),          QStringLiteral("#recycle"),
        QStringLiteral("#snapshot"),       QStringLiteral("@Recycle"),
        QStringLiteral("@Recently-Snapshot"), QStringLiteral(".@__thumb"),
        QStringLiteral("@__thumb"),        QStringLiteral("lost+found"),
        QStringLiteral("$RECYCLE.BIN"),    QStringLiteral("System Volume Information")};
    return name.startsWith(QLatin1Char('.')) || names.contains(name);
}

// Joins everything that marks one version of a file, so a changed size or time gives a new key and
// the old picture is not served. Target "T", path "a/b.jpg", 1200 bytes and no time give
// "T|a/b.jpg|1200|null".
QString ServerBackend::cacheKey(const QString &targetId, const ExplorerEntry &entry) {
    const QString null = QStringLiteral("null");
    const QString size = entry.size ? QString::number(*entry.size) : null;
    QString modified = null;
    if (entry.modified)
        modified = QDateTime::fromMSecsSinceEpoch(entry.modified->ms()).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    return targetId + QLatin1Char('|') + entry.path + QLatin1Char('|') + size + QLatin1Char('|') + modified;
}

QString ServerBackend::cacheFileName(const QString &targetId, const ExplorerEntry &entry) {
    const QString key = cacheKey(targetId, entry);
    // One byte per character, its low eight bits (toLatin1 would turn the others into "?").
    QByteArray bytes;
    // U+00E9 adds the byte E9, and U+3042 adds 42.
    bytes.reserve(key.size());
    for (const QChar c : key)
        bytes.append(static_cast<char>(c.unicode() & 0xff));
    // The hex digest has 40 characters and no separators, so any remote path becomes a flat, short
    // file name; with the extension it is at most 51 characters.
    const QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex();
    return QString::fromLatin1(digest) + cacheExtension(entry.name);
}

// Returns the extension with its dot and in its own case, or nothing. "photo.JPEG" gives ".JPEG",
// "a.tar.gz" gives ".gz", while "a." and a name without a dot give an empty string.
QString ServerBackend::cacheExtension(const QString &name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return {};
    const QString extension = name.mid(dot);
    // The dot counts, so one to ten characters may follow it.
    if (extension.size() < 2 || extension.size() > 11)
        return {};
    for (qsizetype i = 1; i < extension.size(); ++i) {
        const char16_t c = extension.at(i).unicode();
        // Only ASCII letters and digits pass, which keeps slashes, spaces and other special
        // characters from a remote name out of the local cache path.
        const bool alnum = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
        if (!alnum)
            return {};
    }
    return extension;
}

QString ServerBackend::defaultCacheFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/server-thumbs");
}

} // namespace mv
