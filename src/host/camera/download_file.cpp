#include "host/camera/download_file.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv::host::camera {

namespace {

QString errnoText(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

// Collisions beyond this many numbered names are not worth trying further.
constexpr int kMaxNumbered = 9999;

} // namespace

bool isPlainFileName(const QString &name) {
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name)
        if (c == QLatin1Char('/') || c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    return true;
}

QString numberedName(const QString &name, int n) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString suffix = QLatin1Char('-') + QString::number(n);
    // A leading dot starts the name, not an extension.
    if (dot <= 0)
        return name + suffix;
    return name.left(dot) + suffix + name.mid(dot);
}

std::variant<std::unique_ptr<DownloadFile>, QString> DownloadFile::create(const QString &dir, const QString &name,
                                                                          WriteSeam seam, Existing existing) {
    if (!isPlainFileName(name))
        return QStringLiteral("Invalid file name");
    if (!QDir::isAbsolutePath(dir))
        return QStringLiteral("Not an absolute folder: ") + dir;
    std::unique_ptr<DownloadFile> file(new DownloadFile);
    file->m_seam = std::move(seam);
    file->m_dirFd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (file->m_dirFd < 0)
        return QStringLiteral("Cannot use the folder ") + dir + QStringLiteral(": ") + errnoText(errno);

    QString base = dir;
    while (base.size() > 1 && base.endsWith(QLatin1Char('/')))
        base.chop(1);
    file->m_base = base == QLatin1String("/") ? base : base + QLatin1Char('/');
    file->m_wanted = name;

    if (existing == Existing::fill) {
        const QByteArray encoded = QFile::encodeName(name);
        // Non-blocking: a FIFO at the name must not hold the camera's queue.
        const int fd = ::openat(file->m_dirFd, encoded.constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            file->m_fd = fd;
            file->m_name = encoded;
            file->m_path = file->m_base + name;
            file->m_filling = true;
            struct stat st {};
            if (::fstat(fd, &st) != 0)
                return errnoText(errno);
            if (!S_ISREG(st.st_mode))
                return QStringLiteral("Not a file: ") + file->m_path;
            if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 || ::ftruncate(fd, 0) != 0)
                return errnoText(errno);
            return file;
        }
        // A link (never followed), or a FIFO or socket nobody reads.
        if (errno == ELOOP || errno == ENXIO)
            return QStringLiteral("Not a file: ") + file->m_base + name;
        if (errno != ENOENT)
            return errnoText(errno);
        // Nothing there yet: a new file, as without `fill`.
    }

    // A file without a name until it is complete and synced: a crash or kill leaves
    // nothing behind, never a cut-off photo under the photo's name.
    file->m_fd = ::openat(file->m_dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (file->m_fd >= 0)
        return file;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return errnoText(errno);
    // File systems without unnamed files: the name is claimed now, and the file is
    // written under it.
    if (std::optional<QString> failure = file->claimName([&](const QByteArray &candidate) {
            const int fd = ::openat(file->m_dirFd, candidate.constData(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0)
                return false;
            file->m_fd = fd;
            return true;
        }))
        return *failure;
    return file;
}

std::optional<QString> DownloadFile::claimName(const std::function<bool(const QByteArray &)> &tryName) {
    for (int n = 0; n <= kMaxNumbered; ++n) {
        const QString candidate = n == 0 ? m_wanted : numberedName(m_wanted, n);
        const QByteArray encoded = QFile::encodeName(candidate);
        if (tryName(encoded)) {
            m_name = encoded;
            m_path = m_base + candidate;
            return std::nullopt;
        }
        // Taken (a file, a folder or a link): try the next number.
        if (errno != EEXIST)
            return errnoText(errno);
    }
    return QStringLiteral("No free name for ") + m_wanted;
}

DownloadFile::~DownloadFile() {
    if (!m_finished)
        discard();
    if (m_dirFd >= 0)
        ::close(m_dirFd);
}

bool DownloadFile::write(const char *data, std::size_t size) {
    if (m_error || m_fd < 0)
        return false;
    m_hasher.update(data, size);
    QByteArray tampered;
    if (m_seam) {
        tampered = QByteArray(data, static_cast<qsizetype>(size));
        m_seam(tampered.data(), size);
        data = tampered.constData();
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(m_fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            m_error = errnoText(errno);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    m_written += static_cast<std::int64_t>(size);
    return true;
}

int DownloadFile::sync(int fd, bool folder) const {
    if (m_syncSeam)
        return m_syncSeam(fd, folder);
    return ::fsync(fd) == 0 ? 0 : errno;
}

std::optional<QString> DownloadFile::finish() {
    if (m_error)
        return m_error;
    if (m_fd < 0)
        return QStringLiteral("The file is closed");
    if (const int code = sync(m_fd, false)) {
        m_error = errnoText(code);
        return m_error;
    }
    if (m_name.isEmpty()) {
        // The synced file gets its name; linkat never replaces an entry.
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(m_fd);
        if (std::optional<QString> failure = claimName([&](const QByteArray &candidate) {
                return ::linkat(AT_FDCWD, self.constData(), m_dirFd, candidate.constData(), AT_SYMLINK_FOLLOW) == 0;
            })) {
            m_error = failure;
            return m_error;
        }
        // The new link count is part of the file's inode: without a journal only a
        // sync of the file puts it on disk, the folder's sync does not.
        if (const int code = sync(m_fd, false)) {
            m_error = errnoText(code);
            return m_error;
        }
    }
    const bool closed = ::close(m_fd) == 0;
    const int closeErr = errno;
    m_fd = -1;
    if (!closed) {
        m_error = errnoText(closeErr);
        return m_error;
    }
    // The name's folder entry is durable too. If it cannot be made so, the download
    // is not done: discard() takes the name away again and the next try starts over.
    if (const int code = sync(m_dirFd, true)) {
        m_error = errnoText(code);
        return m_error;
    }
    m_finished = true;
    return std::nullopt;
}

void DownloadFile::discard() {
    if (m_filling) {
        // Not ours to remove: its owner drops it; no cut-off copy stays in it meanwhile.
        if (m_fd >= 0) {
            ::ftruncate(m_fd, 0);
            ::close(m_fd);
            m_fd = -1;
        }
        m_finished = true;
        return;
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_name.isEmpty() && m_dirFd >= 0)
        ::unlinkat(m_dirFd, m_name.constData(), 0);
    m_name.clear();
    m_finished = true;
}

QString DownloadFile::hexDigest() const {
    std::uint8_t out[blake3::kOutLen];
    m_hasher.finalize(out);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(out), sizeof out).toHex());
}

} // namespace mv::host::camera
