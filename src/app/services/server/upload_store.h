#pragma once

// The disk side of uploads: streaming a body into a file and the claim of a free
// name in the inbox (the calls that make it durable go through durable::FileOps).

#include "app/services/server/http_message.h"
#include "app/services/transport/file_ops.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <ctime>

#include <memory>
#include <mutex>
#include <vector>

#include <sys/types.h>

namespace mv::server {

// The lower-case names in the folders uploads land in, kept from one upload to the
// next so that a folder of many files is not read whole for each. A folder is read
// again when its modification time shows that something other than the uploads
// changed it. Used under UploadLocks::naming.
class FolderNames {
public:
    // The names in the open folder `dirFd`, read when what is kept may be stale.
    const QSet<QString> &of(int dirFd);
    // `name` was just placed in `dirFd` by an upload.
    void placed(int dirFd, const QString &name);
    // What is kept of `dirFd` is stale: it is read again next time.
    void forget(int dirFd);
    // Whole folders read so far.
    int listings() const { return m_listings; }

    static constexpr int kFolders = 16;
    static constexpr qsizetype kNames = 200'000; // kept in all folders together

private:
    struct Folder {
        dev_t dev = 0;
        ino_t ino = 0;
        timespec mtime{};
        // The listing saw every change made up to `mtime`: no later change can hide
        // behind the same time.
        bool settled = false;
        QSet<QString> names;
        quint64 used = 0;
    };
    Folder *find(dev_t dev, ino_t ino);
    Folder &slotFor(dev_t dev, ino_t ino);

    std::vector<Folder> m_folders;
    QSet<QString> m_unkept; // the names of a folder too large to keep
    quint64 m_uses = 0;
    int m_listings = 0;
};

// What a server shares between the requests of its uploads: one claim of a name at
// a time, one request per upload id at a time.
class UploadLocks {
public:
    // The choice of a name and its rename happen under this, so two uploads of a.jpg
    // and A.JPG never pick the same free name.
    std::mutex naming;
    // Guarded by `naming`.
    FolderNames names;

    // False when a request for `id` runs already.
    bool take(const QString &id);
    void release(const QString &id);
    bool busy(const QString &id);

private:
    std::mutex m_mutex;
    QSet<QString> m_busy;
};

// Holds an upload id for one request.
class IdLease {
public:
    IdLease(UploadLocks &locks, const QString &id) : m_locks(locks), m_id(id), m_held(locks.take(id)) {}
    ~IdLease() {
        if (m_held)
            m_locks.release(m_id);
    }
    IdLease(const IdLease &) = delete;
    IdLease &operator=(const IdLease &) = delete;
    bool held() const { return m_held; }

private:
    UploadLocks &m_locks;
    QString m_id;
    bool m_held;
};

// Takes a request body into an open file in large writes, starting the writeback as
// it goes so the final sync has little left to do. The first bytes gather in a
// small buffer; only a body that grows past it takes a large one, and the large
// ones of every upload together are bounded, so a crowd of slow uploads holds
// little memory. Once a burst of uploads is over, the memory goes back to the
// system.
class BodyFile {
public:
    explicit BodyFile(int fd, qint64 startOffset = 0);
    ~BodyFile();
    BodyFile(const BodyFile &) = delete;
    BodyFile &operator=(const BodyFile &) = delete;
    // The sink for RequestBody::read; answers false once a write failed.
    http::RequestBody::Sink sink();
    // Writes what is buffered and gives the buffer back; false on a write error.
    bool flush();
    // Gives the buffer back without writing what it holds (the body was cut off).
    void drop();
    // The errno of the failed write, or 0.
    int error() const { return m_error; }
    qint64 written() const { return m_written; }

    // Large buffers held by every upload together, and the most there may be.
    static int largeBuffersHeld();
    static constexpr int kLargeBufferLimit = 64;

private:
    bool writeBuffered();
    bool writeOut(const char *data, qint64 length);
    void release();

    int m_fd;
    qint64 m_fileOffset; // where the next write lands, for the writeback hints
    qint64 m_written = 0;
    qint64 m_hinted;
    int m_error = 0;
    std::unique_ptr<char[]> m_buffer; // not zeroed: pages are touched only as bytes come
    size_t m_size = 0;
    bool m_large = false;
    size_t m_used = 0;
};

// "name", then "stem (2).ext", "stem (3).ext" and on: the candidates for a free name.
// The extension is what follows the last dot, unless that dot begins the name. With
// `maxBytes`, the stem is cut so that a numbered name's bytes fit.
QString numberedName(const QString &base, int n, int maxBytes = 0);

// Gives the finished file `from` (in `fromDirFd`) a name in `toDirFd` that no entry
// has, ignoring case: `base` when free, else the first free numbered name. Syncs
// the receiving folder. Answers the name, or an empty text with `osCode` set.
QString claimFreeName(durable::FileOps &ops, UploadLocks &locks, int fromDirFd, const QByteArray &from, int toDirFd,
                      const QString &base, int *osCode);

} // namespace mv::server
