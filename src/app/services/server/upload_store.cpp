#include "app/services/server/upload_store.h"

#include "app/services/explorer/copy_landing.h"
#include "app/services/server/inbox_paths.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace mv::server {
namespace {

// Writes go to the disk in pieces of this size (the network hands over a few KiB at a time).
constexpr size_t kWriteSize = 1 << 20;
// How far the writeback may trail the data received.
constexpr qint64 kWritebackWindow = 8 * qint64(kWriteSize);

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

http::RequestBody::Sink BodyFile::sink() {
    return [this](QByteArrayView piece) {
        if (m_error)
            return false;
        if (m_buffer.empty())
            m_buffer.resize(kWriteSize);
        const char *data = piece.data();
        qsizetype left = piece.size();
        while (left > 0) {
            const size_t take = std::min(size_t(left), m_buffer.size() - m_used);
            std::memcpy(m_buffer.data() + m_used, data, take);
            m_used += take;
            data += take;
            left -= qsizetype(take);
            if (m_used == m_buffer.size() && !flush())
                return false;
        }
        return true;
    };
}

bool BodyFile::flush() {
    if (m_error)
        return false;
    const bool ok = writeOut(m_buffer.data(), qint64(m_used));
    m_used = 0;
    return ok;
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
