#include "app/services/transport/local_copy.h"

#include "app/blake3_ffi/blake3.h"
#include "app/core/log.h"
#include "app/core/no_replace.h"
#include "app/core/unique_fd.h"

#include <QFile>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv::localcopy {
namespace {

QString errnoText(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

using Fd = UniqueFd;

// How far writeback may trail the copy.
constexpr qint64 kWritebackWindow = 8 * kChunkSize;
constexpr qint64 kHashBlock = 1024 * 1024;

struct Failure {
    QString message;
    QString path;
    int code = 0;
};

[[noreturn]] void fail(const QString &what, const QString &path, int code) {
    throw Failure{QStringLiteral("%1 %2: %3").arg(what, path, errnoText(code)), path, code};
}

bool sameTime(const struct timespec &a, const struct timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The BLAKE3 digest of everything the descriptor reads from offset 0; none on a read
// error or when the length is not `size`.
std::optional<Blake3Digest> digestOf(int fd, qint64 size, std::vector<char> &buffer) {
    buffer.resize(size_t(kHashBlock));
    Blake3Hasher hasher;
    qint64 offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        hasher.add(buffer.data(), n);
        offset += n;
    }
    if (offset != size)
        return std::nullopt;
    return hasher.finish();
}

// The file being copied, open for the whole copy, with what fstat said at the start.
class SourceFile {
public:
    explicit SourceFile(const QString &path) : m_path(path) {
        // O_NONBLOCK keeps a FIFO given as the source from blocking the worker.
        m_fd.reset(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!m_fd.valid())
            fail(QStringLiteral("could not open"), path, errno);
        if (::fstat(m_fd.get(), &m_stat) != 0)
            fail(QStringLiteral("could not read"), path, errno);
        if (!S_ISREG(m_stat.st_mode))
            throw Failure{QStringLiteral("%1 is not a regular file").arg(path), path, EINVAL};
        ::fcntl(m_fd.get(), F_SETFL, ::fcntl(m_fd.get(), F_GETFL) & ~O_NONBLOCK);
        ::posix_fadvise(m_fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    }

    int fd() const { return m_fd.get(); }
    qint64 size() const { return m_stat.st_size; }

    // Back to the first byte, to be copied once more.
    void rewind() {
        if (::lseek(m_fd.get(), 0, SEEK_SET) != 0)
            fail(QStringLiteral("could not read"), m_path, errno);
    }
    const QString &path() const { return m_path; }

    // Whether `name` in `dirFd` is a regular file holding exactly these bytes.
    bool identicalTo(int dirFd, const QByteArray &name) {
        Fd other(::openat(dirFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!other.valid() || ::fstat(other.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size())
            return false;
        if (!m_digest) {
            m_digest = digestOf(m_fd.get(), size(), m_buffer);
            if (!m_digest)
                fail(QStringLiteral("could not read"), m_path, EIO);
        }
        const std::optional<Blake3Digest> theirs = digestOf(other.get(), size(), m_buffer);
        return theirs && *theirs == *m_digest;
    }

    // A file rewritten, grown or cut while it was read would be stored as a copy of
    // nothing in particular.
    void checkUnchanged(qint64 copied) const {
        struct stat now {};
        if (::fstat(m_fd.get(), &now) != 0)
            fail(QStringLiteral("could not read"), m_path, errno);
        if (copied != m_stat.st_size || now.st_size != m_stat.st_size || !sameTime(now.st_mtim, m_stat.st_mtim) ||
            !sameTime(now.st_ctim, m_stat.st_ctim))
            throw Failure{QStringLiteral("%1 changed while it was copied").arg(m_path), m_path, EAGAIN};
    }

private:
    QString m_path;
    Fd m_fd;
    struct stat m_stat {};
    std::optional<Blake3Digest> m_digest;
    std::vector<char> m_buffer;
};

// Copies one chunk the cheapest way the kernel offers between the two files:
// copy_file_range (same file system: no bytes pass through here, and some file
// systems share or copy the blocks themselves), else sendfile (across file systems:
// the kernel moves the pages), else read/write through a buffer of the file's size
// (at most one chunk) that is reused for every chunk. Answers the bytes copied, 0 at
// the end of the source.
class ChunkCopier {
public:
    ChunkCopier(int in, int out, qint64 size, const QString &source, const QString &target)
        : m_in(in), m_out(out), m_size(size), m_source(source), m_target(target) {}

    qint64 copy(qint64 want) {
        if (m_method == Method::range) {
            for (;;) {
                const ssize_t n = ::copy_file_range(m_in, nullptr, m_out, nullptr, size_t(want), 0);
                if (n >= 0)
                    return n;
                if (errno == EINTR)
                    continue;
                // Not offered between these two files: try the next way.
                if (unsupported(errno) && !m_started) {
                    m_method = Method::sendfile;
                    break;
                }
                if (errno == EIO)
                    fail(QStringLiteral("could not copy"), m_source, errno);
                fail(QStringLiteral("could not write"), m_target, errno);
            }
        }
        if (m_method == Method::sendfile) {
            for (;;) {
                const ssize_t n = ::sendfile(m_out, m_in, nullptr, size_t(want));
                if (n >= 0)
                    return n;
                if (errno == EINTR)
                    continue;
                if (unsupported(errno) && !m_started) {
                    m_method = Method::readWrite;
                    break;
                }
                if (errno == EIO)
                    fail(QStringLiteral("could not copy"), m_source, errno);
                fail(QStringLiteral("could not write"), m_target, errno);
            }
        }
        if (!m_buffer) {
            // Uninitialised: every byte is read into before it is written out. A small
            // file gets a small buffer, not a zeroed chunk's worth of pages.
            m_capacity = size_t(std::clamp<qint64>(m_size, 64 * 1024, kChunkSize));
            m_buffer = std::make_unique_for_overwrite<char[]>(m_capacity);
        }
        const size_t limit = std::min<size_t>(size_t(want), m_capacity);
        ssize_t got;
        do {
            got = ::read(m_in, m_buffer.get(), limit);
        } while (got < 0 && errno == EINTR);
        if (got < 0)
            fail(QStringLiteral("could not read"), m_source, errno);
        size_t done = 0;
        while (done < size_t(got)) {
            const ssize_t put = ::write(m_out, m_buffer.get() + done, size_t(got) - done);
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                fail(QStringLiteral("could not write"), m_target, errno);
            }
            done += size_t(put);
        }
        return got;
    }

    // Bytes have gone through the current method: from here on its errors are real.
    void noteStarted() { m_started = true; }

private:
    enum class Method { range, sendfile, readWrite };

    static bool unsupported(int code) {
        return code == EXDEV || code == EINVAL || code == ENOSYS || code == EOPNOTSUPP;
    }

    int m_in;
    int m_out;
    qint64 m_size;
    const QString &m_source;
    const QString &m_target;
    Method m_method = Method::range;
    bool m_started = false;
    std::unique_ptr<char[]> m_buffer;
    size_t m_capacity = 0;
};

QString joined(const QString &folder, const QString &name) {
    return folder == QLatin1String("/") ? folder + name : folder + QLatin1Char('/') + name;
}

// Writes the whole source into `out` (a locked partial or an unnamed file) and syncs
// its data; `partialPath` names it in the sync's messages.
qint64 writePartial(SourceFile &source, Fd &out, const QString &target, const CopyControl &control,
                    durable::FileOps &ops, const QString &partialPath) {
    ChunkCopier copier(source.fd(), out.get(), source.size(), source.path(), target);
    qint64 written = 0;
    for (;;) {
        if (control.cancelled.load())
            throw Failure{QStringLiteral("Cancelled"), target, ECANCELED};
        const qint64 n = copier.copy(kChunkSize);
        if (n == 0)
            break;
        copier.noteStarted();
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
        if (control.onProgress)
            control.onProgress(written, source.size());
    }
    source.checkUnchanged(written);
    if (control.onWritten)
        control.onWritten();
    if (const int code = ops.syncData(out.get(), partialPath))
        fail(QStringLiteral("could not write"), target, code);
    return written;
}

[[noreturn]] void noNameLeft(const QString &folder) {
    throw Failure{QStringLiteral("no free name is left for the copy in %1").arg(folder), folder, EEXIST};
}

// Set once this process could not link an unnamed file into a folder that is still
// there (no /proc and no right to link through the descriptor): from then on copies
// are written under named partials.
std::atomic<bool> unnamedUnlinkable{false};

bool stillLinked(int dirFd) {
    struct stat st {};
    return ::fstat(dirFd, &st) == 0 && st.st_nlink > 0;
}

// What the copy into an unnamed file needs of copyDurably: its name choice (which
// changes when another writer takes the name first) and the way it asks again.
struct Naming {
    std::optional<NameChoice> &choice;
    QString &target;
    const std::function<bool(const QString &)> &identical;
};

// Writes the copy into the unnamed file `out` of `dirFd` and syncs it, links it to
// the chosen name (choosing again while others take the names first; never replacing
// one), then syncs the file again for its link count, and the folder. Answers none
// when this process cannot link unnamed files here: the caller writes a named
// partial instead, under the same name.
std::optional<CopyOutcome> copyUnnamed(SourceFile &source, int dirFd, Fd &out, const Naming &naming,
                                       const CopyRequest &request, const CopyControl &control,
                                       durable::FileOps &ops) {
    const qint64 written = writePartial(source, out, naming.target, control, ops, naming.target);
    if (control.cancelled.load())
        throw Failure{QStringLiteral("Cancelled"), naming.target, ECANCELED};
    CopyOutcome outcome;
    for (;;) {
        const durable::PlaceOutcome placed =
            ops.linkUnnamed(out.get(), dirFd, QFile::encodeName(naming.choice->name), request.folder);
        if (placed.result == durable::Placement::placed)
            break;
        if (placed.result == durable::Placement::failed) {
            if (durable::linkNotOffered(placed.osCode) && stillLinked(dirFd)) {
                if (!unnamedUnlinkable.exchange(true))
                    Log::w(QStringLiteral("local"),
                           QStringLiteral("unnamed files cannot be linked here (%1): copies are written under "
                                          "hidden partial names")
                               .arg(errnoText(placed.osCode)));
                return std::nullopt;
            }
            fail(QStringLiteral("could not move the copy to"), naming.target, placed.osCode);
        }
        // Another writer took the name during the copy: choose again (an identical file
        // there now is adopted, and ours goes with its descriptor).
        naming.choice = request.choose(naming.identical);
        if (!naming.choice)
            noNameLeft(request.folder);
        if (naming.choice->adopt) {
            outcome.ok = true;
            outcome.adopted = true;
            outcome.name = naming.choice->name;
            outcome.size = written;
            return outcome;
        }
        naming.target = joined(request.folder, naming.choice->name);
    }
    // A file created unnamed has no link on the disk until its own record is written
    // again: file systems without a journal write that record with the file, not with
    // the folder.
    if (const int code = ops.syncFile(out.get(), naming.target))
        fail(QStringLiteral("could not write"), naming.target, code);
    if (const int code = syncFolderAfterPlacing(dirFd, [&] { return ops.syncFolder(dirFd, request.folder); }))
        fail(QStringLiteral("could not sync the folder"), request.folder, code);
    if (request.dropCache)
        ops.dropCache(out.get(), naming.target);
    if (const int code = out.closeChecked(); code != 0)
        fail(QStringLiteral("could not write"), naming.target, code);
    outcome.ok = true;
    outcome.size = written;
    outcome.name = naming.choice->name;
    return outcome;
}

} // namespace

CopyOutcome copyDurably(const CopyRequest &request, const CopyControl &control) {
    CopyOutcome outcome;
    durable::FileOps &ops = request.ops ? *request.ops : *durable::FileOps::real();
    const QByteArray folderPath = QFile::encodeName(request.folder);
    Fd dir;
    QByteArray partial;
    bool partialExists = false;
    try {
        SourceFile source(request.source);
        dir.reset(::open(folderPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir.valid())
            fail(QStringLiteral("could not open the folder"), request.folder, errno);
        if (request.sweepPartials)
            durable::removeAbandonedPartials(dir.get());
        long nameMax = ::fpathconf(dir.get(), _PC_NAME_MAX);
        if (nameMax <= 0)
            nameMax = 255;

        const auto identical = [&](const QString &name) {
            return source.identicalTo(dir.get(), QFile::encodeName(name));
        };
        std::optional<NameChoice> choice = request.choose(identical);
        if (!choice)
            noNameLeft(request.folder);
        if (choice->adopt) {
            outcome.ok = true;
            outcome.adopted = true;
            outcome.name = choice->name;
            outcome.size = source.size();
            return outcome;
        }

        QString target = joined(request.folder, choice->name);
        // Unnamed where the file system offers it: nothing is left to clean after a
        // crash, and no folder is held while the new file is made. A partial that a
        // caller names, or one that must replace the name, is written named.
        if (!request.replace && !request.partialName && !unnamedUnlinkable.load()) {
            int fd = -1;
            const int code = ops.createUnnamed(dir.get(), request.folder, &fd);
            if (code == 0) {
                Fd unnamed(fd);
                if (std::optional<CopyOutcome> done =
                        copyUnnamed(source, dir.get(), unnamed, Naming{choice, target, identical}, request, control, ops))
                    return *done;
                source.rewind();
            } else if (!durable::unnamedNotOffered(code)) {
                fail(QStringLiteral("could not create a file in"), request.folder, code);
            }
        }
        Fd out;
        if (request.partialName) {
            const QByteArray wanted = request.partialName(QFile::encodeName(choice->name));
            durable::removeAbandoned(dir.get(), [&wanted](const char *name) { return wanted == name; });
            out.reset(durable::createLockedFile(
                dir.get(), [&wanted](quint32) { return wanted; }, &partial));
        } else {
            out.reset(durable::createLockedPartial(dir.get(), QFile::encodeName(choice->name), int(nameMax), &partial));
        }
        if (!out.valid())
            fail(QStringLiteral("could not create a file in"), request.folder, errno);
        partialExists = true;
        const qint64 written =
            writePartial(source, out, target, control, ops, joined(request.folder, QFile::decodeName(partial)));
        // The lock goes with the last descriptor of the partial: hold it through a
        // second one while the first is closed (which reports delayed write errors)
        // and the partial is renamed, so no cleaner can take a finished copy.
        Fd lock(::dup(out.get()));
        if (const int code = out.closeChecked(); code != 0)
            fail(QStringLiteral("could not write"), target, code);
        if (control.cancelled.load())
            throw Failure{QStringLiteral("Cancelled"), target, ECANCELED};

        for (;;) {
            const QByteArray name = QFile::encodeName(choice->name);
            if (request.replace) {
                if (const int code = ops.renameOver(dir.get(), partial, dir.get(), name, request.folder))
                    fail(QStringLiteral("could not move the copy to"), target, code);
                break;
            }
            const durable::PlaceOutcome placed =
                ops.placeWithoutReplacing(dir.get(), partial, dir.get(), name, request.folder);
            if (placed.result == durable::Placement::placed)
                break;
            if (placed.result == durable::Placement::failed)
                fail(QStringLiteral("could not move the copy to"), target, placed.osCode);
            // Another writer took the name during the copy: choose again (an identical
            // file there now is adopted, and our partial goes).
            choice = request.choose(identical);
            if (!choice)
                noNameLeft(request.folder);
            if (choice->adopt) {
                ops.unlink(dir.get(), partial, request.folder);
                partialExists = false;
                outcome.ok = true;
                outcome.adopted = true;
                outcome.name = choice->name;
                outcome.size = written;
                return outcome;
            }
            target = joined(request.folder, choice->name);
        }
        partialExists = false;
        if (const int code = syncFolderAfterPlacing(dir.get(), [&] { return ops.syncFolder(dir.get(), request.folder); }))
            fail(QStringLiteral("could not sync the folder"), request.folder, code);
        if (request.dropCache)
            ops.dropCache(lock.get(), target);
        lock.reset();
        outcome.ok = true;
        outcome.size = written;
        outcome.name = choice->name;
    } catch (const Failure &failure) {
        outcome.ok = false;
        outcome.error = failure.message;
        outcome.path = failure.path;
        outcome.osCode = failure.code;
        if (partialExists)
            ops.unlink(dir.get(), partial, request.folder);
    } catch (const std::exception &e) {
        // The hash library could not be used, or memory ran out.
        outcome.ok = false;
        outcome.error = QString::fromUtf8(e.what());
        outcome.path = request.source;
        outcome.osCode = EIO;
        if (partialExists)
            ops.unlink(dir.get(), partial, request.folder);
    }
    return outcome;
}

namespace {

// The folders being synced, by device and inode, each with the generations of names
// placed and covered by a finished sync.
class FolderSyncs {
public:
    int syncAfterPlacing(int dirFd, const std::function<int()> &sync) {
        struct stat st {};
        if (::fstat(dirFd, &st) != 0)
            return sync();
        const Key key{st.st_dev, st.st_ino};
        std::unique_lock lock(m_mutex);
        Folder &folder = m_folders[key];
        ++folder.users;
        const std::uint64_t mine = ++folder.placed;
        int code = 0;
        for (;;) {
            if (folder.synced >= mine)
                break;
            if (!folder.syncing) {
                // This caller syncs for everyone who placed a name up to now.
                folder.syncing = true;
                const std::uint64_t covers = folder.placed;
                lock.unlock();
                code = sync();
                lock.lock();
                folder.syncing = false;
                // A failed sync covers no one else: each waiter tries its own.
                if (code == 0)
                    folder.synced = std::max(folder.synced, covers);
                m_changed.notify_all();
                break;
            }
            m_changed.wait(lock);
        }
        if (--folder.users == 0)
            m_folders.erase(key);
        return code;
    }

private:
    struct Key {
        dev_t dev;
        ino_t ino;
        bool operator<(const Key &o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
    };
    struct Folder {
        std::uint64_t placed = 0;
        std::uint64_t synced = 0;
        bool syncing = false;
        int users = 0;
    };
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<Key, Folder> m_folders;
};

} // namespace

int syncFolderAfterPlacing(int dirFd, const std::function<int()> &sync) {
    static FolderSyncs *syncs = new FolderSyncs; // lives for the process
    return syncs->syncAfterPlacing(dirFd, sync);
}

QThreadPool &copyPool() {
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool; // lives for the process; idle workers expire
        // Most of a small copy's time is its syncs, which run side by side: a worker
        // hands its file over (onWritten) and syncs while the next copy starts.
        p->setMaxThreadCount(32);
        return p;
    }();
    return *pool;
}

} // namespace mv::localcopy
