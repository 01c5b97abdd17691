#include "app/services/server/upload_store.h"

#include "app/services/explorer/copy_landing.h"
#include "app/services/server/inbox_paths.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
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

QString claimFreeName(durable::FileOps &ops, UploadLocks &locks, int fromDirFd, const QByteArray &from, int toDirFd,
                      const QString &base, int *osCode) {
    QString chosen;
    {
        std::lock_guard lock(locks.naming);
        QSet<QString> taken = namesIn(toDirFd);
        // A name at the folder's limit has its stem cut to make room for the number.
        const int nameMax = explorercopy::nameMaxOf(toDirFd);
        // No upper bound: the folder holds finitely many names, so one is free.
        for (int n = 1;; ++n) {
            const QString candidate = numberedName(base, n, nameMax);
            if (taken.contains(candidate.toLower()))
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
            taken.insert(candidate.toLower());
        }
    }
    if (const int code = ops.syncFolder(toDirFd, QString()); code != 0) {
        *osCode = code;
        return {};
    }
    return chosen;
}

} // namespace mv::server
