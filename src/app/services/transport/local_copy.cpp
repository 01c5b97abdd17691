#include "app/services/transport/local_copy.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv::localcopy {
namespace {

QString errnoText(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

// Closes a descriptor on every path out.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    void reset(int fd) {
        reset();
        m_fd = fd;
    }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void reset() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    // Closes and reports the error of close itself (a delayed write error on some file systems).
    int closeChecked() {
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int m_fd;
};

// How far writeback may trail the copy.
constexpr qint64 kWritebackWindow = 8 * kChunkSize;

struct Failure {
    QString message;
    QString path;
    int code = 0;
};

[[noreturn]] void fail(const QString &what, const QString &path, int code) {
    throw Failure{QStringLiteral("%1 %2: %3").arg(what, path, errnoText(code)), path, code};
}

// Copies one chunk with copy_file_range when the kernel can, else read/write.
// Answers the bytes copied, 0 at the end of the source.
class ChunkCopier {
public:
    ChunkCopier(int in, int out, const QString &source, const QString &target)
        : m_in(in), m_out(out), m_source(source), m_target(target) {}

    qint64 copy(qint64 want) {
        if (m_useRange) {
            for (;;) {
                const ssize_t n = ::copy_file_range(m_in, nullptr, m_out, nullptr, size_t(want), 0);
                if (n >= 0)
                    return n;
                if (errno == EINTR)
                    continue;
                // Not offered between these two files: fall back to plain reads and writes.
                if ((errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) && !m_rangeUsed) {
                    m_useRange = false;
                    break;
                }
                if (errno == EIO)
                    fail(QStringLiteral("could not copy"), m_source, errno);
                fail(QStringLiteral("could not write"), m_target, errno);
            }
        }
        if (m_buffer.empty())
            m_buffer.resize(size_t(kChunkSize));
        const size_t limit = std::min<size_t>(size_t(want), m_buffer.size());
        ssize_t got;
        do {
            got = ::read(m_in, m_buffer.data(), limit);
        } while (got < 0 && errno == EINTR);
        if (got < 0)
            fail(QStringLiteral("could not read"), m_source, errno);
        size_t done = 0;
        while (done < size_t(got)) {
            const ssize_t put = ::write(m_out, m_buffer.data() + done, size_t(got) - done);
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                fail(QStringLiteral("could not write"), m_target, errno);
            }
            done += size_t(put);
        }
        return got;
    }

    void noteRangeUsed() { m_rangeUsed = m_useRange; }

private:
    int m_in;
    int m_out;
    const QString &m_source;
    const QString &m_target;
    bool m_useRange = true;
    bool m_rangeUsed = false;
    std::vector<char> m_buffer;
};

} // namespace

QByteArray partialName(const QByteArray &name, quint32 random, int nameMax) {
    const QByteArray suffix = QByteArray(".") + QByteArray::number(random, 16).rightJustified(8, '0') +
                              QByteArrayLiteral(".murnavelle-partial");
    qsizetype room = nameMax - 1 - suffix.size();
    QByteArray kept = name;
    if (kept.size() > room) {
        kept.truncate(std::max<qsizetype>(room, 0));
        // Do not leave half of a UTF-8 sequence at the end.
        while (!kept.isEmpty() && (uchar(kept.back()) & 0xC0) == 0x80)
            kept.chop(1);
        if (!kept.isEmpty() && (uchar(kept.back()) & 0x80))
            kept.chop(1);
    }
    return QByteArray(".") + kept + suffix;
}

CopyOutcome copyDurably(const QString &source, const QString &folder, const QString &name,
                        const CopyControl &control) {
    CopyOutcome outcome;
    const QString target = folder + QLatin1Char('/') + name;
    const QByteArray sourcePath = QFile::encodeName(source);
    const QByteArray folderPath = QFile::encodeName(folder);
    const QByteArray targetName = QFile::encodeName(name);

    Fd dir;
    QByteArray partial;
    bool partialExists = false;
    try {
        // O_NONBLOCK keeps a FIFO given as the source from blocking the worker.
        Fd in(::open(sourcePath.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!in.valid())
            fail(QStringLiteral("could not open"), source, errno);
        struct stat st {};
        if (::fstat(in.get(), &st) != 0)
            fail(QStringLiteral("could not read"), source, errno);
        if (!S_ISREG(st.st_mode))
            throw Failure{QStringLiteral("%1 is not a regular file").arg(source), source, EINVAL};
        ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);
        ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        const qint64 size = st.st_size;

        dir.reset(::open(folderPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir.valid())
            fail(QStringLiteral("could not open the folder"), folder, errno);
        long nameMax = ::fpathconf(dir.get(), _PC_NAME_MAX);
        if (nameMax <= 0)
            nameMax = 255;

        Fd out;
        for (int attempt = 0; attempt < 16 && !out.valid(); ++attempt) {
            partial = partialName(targetName, QRandomGenerator::global()->generate(), int(nameMax));
            out.reset(::openat(dir.get(), partial.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (!out.valid() && errno != EEXIST)
                fail(QStringLiteral("could not create a file in"), folder, errno);
        }
        if (!out.valid())
            fail(QStringLiteral("could not create a file in"), folder, EEXIST);
        partialExists = true;

        ChunkCopier copier(in.get(), out.get(), source, target);
        qint64 written = 0;
        for (;;) {
            if (control.cancelled.load())
                throw Failure{QStringLiteral("Cancelled"), target, ECANCELED};
            const qint64 n = copier.copy(kChunkSize);
            if (n == 0)
                break;
            copier.noteRangeUsed();
            // Start writing this chunk to the disk now and wait for the one a few chunks
            // back: the disk works while we copy, little is left for the final sync, and
            // a cancel is never stuck behind gigabytes of dirty pages. Failures here only
            // cost speed; fdatasync below is what makes the copy durable.
            ::sync_file_range(out.get(), written, n, SYNC_FILE_RANGE_WRITE);
            if (written >= kWritebackWindow)
                ::sync_file_range(out.get(), written - kWritebackWindow, kChunkSize,
                                  SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
            written += n;
            if (control.afterChunk) {
                const QString injected = control.afterChunk(written);
                if (!injected.isEmpty())
                    throw Failure{injected, target, EIO};
            }
        }
        // A file that shrank or grew under the copy would be stored as a copy of nothing in particular.
        if (written != size)
            throw Failure{QStringLiteral("%1 changed size while it was copied").arg(source), source, EIO};
        if (::fdatasync(out.get()) != 0)
            fail(QStringLiteral("could not write"), target, errno);
        if (const int code = out.closeChecked(); code != 0)
            fail(QStringLiteral("could not write"), target, code);
        if (control.cancelled.load())
            throw Failure{QStringLiteral("Cancelled"), target, ECANCELED};
        if (::renameat(dir.get(), partial.constData(), dir.get(), targetName.constData()) != 0)
            fail(QStringLiteral("could not move the copy to"), target, errno);
        partialExists = false;
        if (::fsync(dir.get()) != 0)
            fail(QStringLiteral("could not sync the folder"), folder, errno);
        outcome.ok = true;
        outcome.size = written;
    } catch (const Failure &failure) {
        outcome.ok = false;
        outcome.error = failure.message;
        outcome.path = failure.path;
        outcome.osCode = failure.code;
        if (partialExists)
            ::unlinkat(dir.get(), partial.constData(), 0);
    }
    return outcome;
}

QThreadPool &copyPool() {
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool; // lives for the process; idle workers expire
        p->setMaxThreadCount(8);
        return p;
    }();
    return *pool;
}

QThreadPool &fileOpsPool() {
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(4);
        return p;
    }();
    return *pool;
}

} // namespace mv::localcopy
