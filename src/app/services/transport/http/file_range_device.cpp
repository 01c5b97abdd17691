#include "app/services/transport/http/file_range_device.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv {

FileRangeDevice::FileRangeDevice(QString path, qint64 offset, qint64 length, QObject *parent)
    : QIODevice(parent), m_path(std::move(path)), m_offset(offset), m_length(length) {}

FileRangeDevice::~FileRangeDevice() { FileRangeDevice::close(); }

bool FileRangeDevice::open(OpenMode mode) {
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
    if (::fstat(m_fd, &st) != 0 || st.st_size < m_offset + m_length) {
        setErrorString(QStringLiteral("%1 holds fewer than %2 bytes").arg(m_path).arg(m_offset + m_length));
        ::close(m_fd);
        m_fd = -1;
        return false;
    }
    ::posix_fadvise(m_fd, m_offset, m_length, POSIX_FADV_SEQUENTIAL);
    m_readFailed = false;
    return QIODevice::open(ReadOnly | Unbuffered);
}

void FileRangeDevice::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (isOpen())
        QIODevice::close();
}

qint64 FileRangeDevice::readData(char *data, qint64 maxSize) {
    const qint64 left = m_length - pos();
    if (left <= 0)
        return 0;
    const qint64 want = std::min(maxSize, left);
    qint64 done = 0;
    while (done < want) {
        const ssize_t n = ::pread(m_fd, data + done, static_cast<size_t>(want - done), m_offset + pos() + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            m_readFailed = true;
            setErrorString(n == 0 ? QStringLiteral("%1 ended before its last %2 bytes").arg(m_path).arg(left - done)
                                  : QStringLiteral("could not read %1: %2")
                                        .arg(m_path, QString::fromLocal8Bit(std::strerror(errno))));
            return done > 0 ? done : -1;
        }
        done += n;
    }
    return done;
}

qint64 FileRangeDevice::writeData(const char *, qint64) { return -1; }

} // namespace mv
