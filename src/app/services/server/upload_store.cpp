#include "app/services/server/upload_store.h"

#include "app/services/explorer/copy_landing.h"
#include "app/services/server/inbox_paths.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <malloc.h>
#include <unistd.h>

namespace mv::server {
namespace {

// Writes go to the disk in pieces of this size (the network hands over a few KiB at a time).
constexpr size_t kWriteSize = 1 << 20;
// What a body gathers before it may take a buffer of kWriteSize.
constexpr size_t kFirstPiece = 64 * 1024;
// How far the writeback may trail the data received.
constexpr qint64 kWritebackWindow = 8 * qint64(kWriteSize);
// Bodies buffering at once, at the most since the memory last went back; a burst
// of more than this hands its memory back when it is over. Fewer keep what they
// freed for the next upload.
constexpr int kBurst = 8;

std::atomic<int> largeBuffers{0};
std::atomic<int> buffersHeld{0};
std::atomic<int> buffersPeak{0};

// A large buffer from the bound shared by every upload; false when all are taken.
bool takeLargeBuffer() {
    int held = largeBuffers.load(std::memory_order_relaxed);
    while (held < BodyFile::kLargeBufferLimit)
        if (largeBuffers.compare_exchange_weak(held, held + 1, std::memory_order_relaxed))
            return true;
    return false;
}

void bufferTaken() {
    const int held = buffersHeld.fetch_add(1, std::memory_order_relaxed) + 1;
    int peak = buffersPeak.load(std::memory_order_relaxed);
    while (held > peak && !buffersPeak.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
    }
}

// The buffers freed stay in malloc's heap, and with them the peak of a crowd of
// uploads: the last one of a burst hands the free pages back.
void bufferReleased() {
    if (buffersHeld.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    if (buffersPeak.exchange(0, std::memory_order_acq_rel) > kBurst)
        ::malloc_trim(0);
}

} // namespace

bool UploadLocks::take(const QString &id) {
    std::lock_guard lock(m_mutex);
    if (m_busy.contains(id))
        return false;
    m_busy.insert(id);
    return true;
}

bool UploadLocks::busy(const QString &id) {
    std::lock_guard lock(m_mutex);
    return m_busy.contains(id);
}

void UploadLocks::release(const QString &id) {
    std::lock_guard lock(m_mutex);
    m_busy.remove(id);
}

BodyFile::BodyFile(int fd, qint64 startOffset) : m_fd(fd), m_fileOffset(startOffset), m_hinted(startOffset) {}

BodyFile::~BodyFile() { release(); }

int BodyFile::largeBuffersHeld() { return largeBuffers.load(std::memory_order_relaxed); }

http::RequestBody::Sink BodyFile::sink() {
    return [this](QByteArrayView piece) {
        if (m_error)
            return false;
        if (!m_buffer) {
            m_buffer.reset(new char[kFirstPiece]);
            m_size = kFirstPiece;
            bufferTaken();
        }
        const char *data = piece.data();
        qsizetype left = piece.size();
        while (left > 0) {
            if (m_used == m_size) {
                if (!writeBuffered())
                    return false;
                // The body goes on past its first piece: larger writes, while the bound allows.
                if (!m_large && takeLargeBuffer()) {
                    m_buffer.reset(new char[kWriteSize]);
                    m_size = kWriteSize;
                    m_large = true;
                }
            }
            const size_t take = std::min(size_t(left), m_size - m_used);
            std::memcpy(m_buffer.get() + m_used, data, take);
            m_used += take;
            data += take;
            left -= qsizetype(take);
        }
        return true;
    };
}

bool BodyFile::flush() {
    const bool ok = writeBuffered();
    release();
    return ok;
}

void BodyFile::drop() {
    m_used = 0;
    release();
}

bool BodyFile::writeBuffered() {
    if (m_error)
        return false;
    const bool ok = writeOut(m_buffer.get(), qint64(m_used));
    m_used = 0;
    return ok;
}

void BodyFile::release() {
    if (!m_buffer)
        return;
    m_buffer.reset();
    m_size = 0;
    m_used = 0;
    if (std::exchange(m_large, false))
        largeBuffers.fetch_sub(1, std::memory_order_relaxed);
    bufferReleased();
}

bool BodyFile::writeOut(const char *data, qint64 length) {
    qint64 done = 0;
    while (done < length) {
        const ssize_t n = ::write(m_fd, data + done, size_t(length - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            m_error = errno;
            return false;
        }
        done += n;
    }
    m_written += length;
    m_fileOffset += length;
    // Start writing what arrived and wait for what is a window behind; failures here
    // cost only speed, the final fdatasync is what counts.
    if (m_fileOffset - m_hinted >= qint64(kWriteSize)) {
        ::sync_file_range(m_fd, m_hinted, m_fileOffset - m_hinted, SYNC_FILE_RANGE_WRITE);
        if (m_hinted >= kWritebackWindow)
            ::sync_file_range(m_fd, m_hinted - kWritebackWindow, qint64(kWriteSize),
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        m_hinted = m_fileOffset;
    }
    return true;
}

QString numberedName(const QString &base, int n, int maxBytes) {
    if (n < 2)
        return base;
    const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
    const bool hasExtension = dot > 0;
    const QString stem = hasExtension ? base.left(dot) : base;
    const QString extension = hasExtension ? base.mid(dot) : QString();
    return explorercopy::fittedName(stem, QStringLiteral(" (%1)%2").arg(n).arg(extension), maxBytes);
}

namespace {

bool earlier(const timespec &a, const timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool sameTime(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

} // namespace

FolderNames::Folder *FolderNames::find(dev_t dev, ino_t ino) {
    for (Folder &folder : m_folders)
        if (folder.dev == dev && folder.ino == ino)
            return &folder;
    return nullptr;
}

FolderNames::Folder &FolderNames::slotFor(dev_t dev, ino_t ino) {
    if (Folder *kept = find(dev, ino))
        return *kept;
    if (int(m_folders.size()) < kFolders)
        return m_folders.emplace_back();
    // The folder least recently used gives way.
    Folder *oldest = &m_folders.front();
    for (Folder &folder : m_folders)
        if (folder.used < oldest->used)
            oldest = &folder;
    *oldest = Folder{};
    return *oldest;
}

const QSet<QString> &FolderNames::of(int dirFd) {
    struct stat st {};
    if (::fstat(dirFd, &st) != 0) {
        m_unkept = namesIn(dirFd);
        ++m_listings;
        return m_unkept;
    }
    if (Folder *kept = find(st.st_dev, st.st_ino); kept && kept->settled && sameTime(kept->mtime, st.st_mtim)) {
        kept->used = ++m_uses;
        return kept->names;
    }
    // A change after this instant moves the folder's time past it, where the next
    // upload sees it.
    timespec listedAt{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &listedAt);
    QSet<QString> names = namesIn(dirFd);
    ++m_listings;
    struct stat after {};
    qsizetype elsewhere = 0;
    for (const Folder &folder : m_folders)
        if (folder.dev != st.st_dev || folder.ino != st.st_ino)
            elsewhere += folder.names.size();
    if (::fstat(dirFd, &after) != 0 || elsewhere + names.size() > kNames) {
        if (Folder *kept = find(st.st_dev, st.st_ino))
            *kept = Folder{};
        m_unkept = std::move(names);
        return m_unkept;
    }
    Folder &folder = slotFor(st.st_dev, st.st_ino);
    folder = Folder{after.st_dev, after.st_ino, after.st_mtim, earlier(after.st_mtim, listedAt), std::move(names),
                    ++m_uses};
    return folder.names;
}

void FolderNames::placed(int dirFd, const QString &name) {
    struct stat st {};
    Folder *kept = ::fstat(dirFd, &st) == 0 ? find(st.st_dev, st.st_ino) : nullptr;
    if (!kept)
        return;
    // The folder's new time is the upload's own. A listing that was settled stays so:
    // what others change later moves the time again.
    kept->names.insert(name.toLower());
    kept->mtime = st.st_mtim;
}

void FolderNames::forget(int dirFd) {
    struct stat st {};
    if (::fstat(dirFd, &st) != 0)
        return;
    if (Folder *kept = find(st.st_dev, st.st_ino))
        *kept = Folder{};
}

QString claimFreeName(durable::FileOps &ops, UploadLocks &locks, int fromDirFd, const QByteArray &from, int toDirFd,
                      const QString &base, int *osCode) {
    QString chosen;
    {
        std::lock_guard lock(locks.naming);
        // Names are free ignoring case, which only a listing tells; it is kept between
        // uploads. The rename itself never replaces an entry, whatever the listing said.
        const QSet<QString> &taken = locks.names.of(toDirFd);
        QSet<QString> madeMeanwhile;
        // A name at the folder's limit has its stem cut to make room for the number.
        const int nameMax = explorercopy::nameMaxOf(toDirFd);
        // No upper bound: the folder holds finitely many names, so one is free.
        for (int n = 1;; ++n) {
            const QString candidate = numberedName(base, n, nameMax);
            const QString folded = candidate.toLower();
            if (taken.contains(folded) || madeMeanwhile.contains(folded))
                continue;
            const durable::PlaceOutcome placed = ops.placeWithoutReplacing(fromDirFd, from, toDirFd, QFile::encodeName(candidate), QString());
            if (placed.result == durable::Placement::placed) {
                chosen = candidate;
                break;
            }
            if (placed.result == durable::Placement::failed) {
                *osCode = placed.osCode;
                return {};
            }
            // Another program made the name since the listing.
            madeMeanwhile.insert(folded);
        }
        // A name made behind the kept listing's back: the folder is read again next time.
        if (madeMeanwhile.isEmpty())
            locks.names.placed(toDirFd, chosen);
        else
            locks.names.forget(toDirFd);
    }
    if (const int code = ops.syncFolder(toDirFd, QString()); code != 0) {
        *osCode = code;
        return {};
    }
    return chosen;
}

} // namespace mv::server
