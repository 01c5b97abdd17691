#pragma once

#include <QByteArray>

#include <optional>

namespace mv::mediakit {

// A file opened for reading only when it is a regular file. The check is made on the
// open file itself: a FIFO or a device under a photo's name would otherwise block a
// worker on open or feed it an endless read.
class RegularFile {
public:
    // None when `path` cannot be opened or is not a regular file.
    static std::optional<RegularFile> open(const QByteArray &path);

    RegularFile(RegularFile &&other) noexcept;
    RegularFile &operator=(RegularFile &&other) noexcept;
    RegularFile(const RegularFile &) = delete;
    RegularFile &operator=(const RegularFile &) = delete;
    ~RegularFile();

    int fd() const { return m_fd; }
    qint64 size() const { return m_size; }
    // Up to `length` bytes from `offset`; fewer at the file's end, none on an error.
    QByteArray readAt(qint64 offset, qint64 length) const;
    // A name that opens this same file again, for libraries that take only names.
    QByteArray reopenPath() const;

private:
    RegularFile(int fd, qint64 size) : m_fd(fd), m_size(size) {}
    int m_fd = -1;
    qint64 m_size = 0;
};

} // namespace mv::mediakit
