/*
 * Serves a fixed stretch of a file through QIODevice, with positions counted from the start of the
 * stretch. open checks that the file covers it; readData then answers small reads from one cached
 * block, loaded by fill, and sends large ones directly to readAt, where the file is read. Because
 * pread is given its position each time, a seek needs no work on the descriptor.
 */
#include "app/services/transport/http/file_range_device.h"

#include "app/core/errors.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv {

qint64 sendableFileSize(const QString &file) {
    struct stat st {};
    if (::stat(QFile::encodeName(file).constData(), &st) != 0)
        throw FileSystemError(QStringLiteral("Could not read the file to send"), file, errno);
    // stat follows symbolic links, so a link to a regular file passes. A pipe or device is
    // reported as EISDIR just like a directory.
    if (!S_ISREG(st.st_mode))
        throw FileSystemError(QStringLiteral("Could not read the file to send"), file, EISDIR);
    return st.st_size;
}

FileRangeDevice::FileRangeDevice(QString path, qint64 offset, qint64 length, QObject *parent)
    : QIODevice(parent), m_path(std::move(path)), m_offset(offset), m_length(length) {}

FileRangeDevice::~FileRangeDevice() { FileRangeDevice::close(); }

bool FileRangeDevice::open(OpenMode mode) {
    // ReadWrite includes the WriteOnly bit, so it is refused too.
    if ((mode & WriteOnly) || m_offset < 0 || m_length < 0) {
        setErrorString(QStringLiteral("a file range is read-only and starts at 0 or later"));
        return false;
    }
    m_fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) {
        setErrorString(QStringLiteral("could not open %1: %2").arg(m_path, QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    struct stat st {};
    // Asked of the open descriptor, so the size is that of the very file to be read. For offset
    // 100 and length 50, 150 bytes are enough and 149 are not.
    if (::fstat(m_fd, &st) != 0 || st.st_size < m_offset + m_length) {
        setErrorString(QStringLiteral("%1 holds fewer than %2 bytes").arg(m_path, QString::number(m_offset + m_length)));
        ::close(m_fd);
        m_fd = -1;
        return false;
    }
    ::posix_fadvise(m_fd, m_offset, m_length, POSIX_FADV_SEQUENTIAL);
    m_readFailed = false;
    return QIODevice::open(ReadOnly | Unbuffered);
}

void FileRangeDevice::close() {
    m_block = QByteArray();
    m_blockStart = -1;
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (isOpen())
        QIODevice::close();
}

namespace {
// One block of 1 MiB serves 64 reads of 16 KiB.
constexpr qint64 kRangeBlock = 1 << 20;
constexpr qint64 kDirectRead = 256 << 10;
}

bool FileRangeDevice::readAt(char *into, qint64 at, qint64 want) {
    qint64 done = 0;
    while (done < want) {
        const ssize_t n = ::pread(m_fd, into + done, static_cast<size_t>(want - done), m_offset + at + done);
        if (n < 0 && errno == EINTR)
            continue;
        // A short read just continues from done, but 0 is the end of the file and so a failure.
        // With length 1000, at 600 and done 100, the message names the last 300 bytes.
        if (n <= 0) {
            m_readFailed = true;
            setErrorString(n == 0 ? QStringLiteral("%1 ended before its last %2 bytes").arg(m_path, QString::number(m_length - at - done))
                                  : QStringLiteral("could not read %1: %2")
                                        .arg(m_path, QString::fromLocal8Bit(std::strerror(errno))));
            return false;
        }
        done += n;
    }
    return true;
}

bool FileRangeDevice::fill(qint64 at) {
    const qint64 want = std::min(kRangeBlock, m_length - at);
    m_block.resize(want);
    if (!readAt(m_block.data(), at, want)) {
        // The block may be partly overwritten, so it must not serve later reads.
        m_blockStart = -1;
        return false;
    }
    m_blockStart = at;
    return true;
}

qint64 FileRangeDevice::readData(char *data, qint64 maxSize) {
    const qint64 at = pos();
    const qint64 left = m_length - at;
    if (left <= 0)
        return 0;
    if (m_blockStart < 0 || at < m_blockStart || at >= m_blockStart + m_block.size()) {
        // A large read goes straight into the caller's buffer, without the copy.
        if (maxSize >= kDirectRead) {
            const qint64 n = std::min(maxSize, left);
            return readAt(data, at, n) ? n : -1;
        }
        if (!fill(at))
            return -1;
    }
    const qint64 offsetInBlock = at - m_blockStart;
    // Stops at the end of the block: with 6 KiB left in it, a request for 16 KiB gets 6 KiB from
    // this call.
    const qint64 n = std::min({maxSize, left, m_block.size() - offsetInBlock});
    std::memcpy(data, m_block.constData() + offsetInBlock, static_cast<size_t>(n));
    return n;
}

qint64 FileRangeDevice::writeData(const char *, qint64) { return -1; }

} // namespace mv
