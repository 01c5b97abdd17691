/*
 * Opens a path only if it is a regular file and reads from it by position. The object owns one
 * descriptor, with -1 meaning none, and moves pass it on so that it is closed once.
 */
#include "mediakit/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace mv::mediakit {

std::optional<RegularFile> RegularFile::open(const QByteArray &path) {
    // A C string ends at the first NUL, so such a path would name another file.
    if (path.isEmpty() || path.contains('\0'))
        return std::nullopt;
    // Non-blocking, so that opening a FIFO returns at once; a regular file ignores it.
    int fd = -1;
    do {
        fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    // Checks the open descriptor, not the path, so the answer holds for the very file read later.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return RegularFile(fd, st.st_size);
}

RegularFile::RegularFile(RegularFile &&other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_size(other.m_size) {}

RegularFile &RegularFile::operator=(RegularFile &&other) noexcept {
    // Without this test, a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_size = other.m_size;
    }
    return *this;
}

RegularFile::~RegularFile() {
    if (m_fd >= 0)
        ::close(m_fd);
}

QByteArray RegularFile::readAt(qint64 offset, qint64 length) const {
    QByteArray bytes(length, Qt::Uninitialized);
    qint64 got = 0;
    while (got < length) {
        // pread leaves the file offset alone, so reads don't disturb each other.
        const ssize_t n = ::pread(m_fd, bytes.data() + got, size_t(length - got), off_t(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {};
        if (n == 0)
            break;
        got += n;
    }
    // Cuts off the unfilled tail: 20 bytes asked at offset 90 of a 100-byte file give 10.
    bytes.truncate(got);
    return bytes;
}

// Works only while this object holds the descriptor.
QByteArray RegularFile::reopenPath() const { return "/proc/self/fd/" + QByteArray::number(m_fd); }

} // namespace mv::mediakit
