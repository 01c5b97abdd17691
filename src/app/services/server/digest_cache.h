#pragma once

// The digests of received files, computed once: a client that asks again for a
// file that has not changed since is answered from memory, clients that ask for the
// same file at once share one reading of it, and each client address may have only
// a few files read for it at a time, so hashing never takes the workers that
// uploads need.

#include "app/blake3_ffi/blake3.h"

#include <QByteArray>

#include <condition_variable>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <sys/types.h>

namespace mv::server {

struct DigestLimits {
    // Digests kept; each costs about a hundred bytes, so the memory is bounded too.
    int entries = 4096;
    // Requests from one client address that read or wait for a file at a time.
    int perAddress = 2;
    // And from every address together: the rest of the workers stay free.
    int atOnce = 4;
};

class DigestCache {
public:
    // Reads the whole open file and answers its digest; throws when it cannot.
    using Hasher = std::function<Blake3FileHash(int fd)>;

    explicit DigestCache(DigestLimits limits = {}, Hasher hasher = {});

    struct Answer {
        std::optional<Blake3FileHash> hash;
        bool busy = false; // the address, or the server, reads as many files as it may
    };
    // The digest of the open regular file `fd` for a client at `peer`. The file is
    // known by its device, inode, size and modification time: one that changed in
    // any of these is read again. Blocks while the file is read (here, or for
    // another request). Throws what the hasher throws.
    Answer digestOf(int fd, const QByteArray &peer);

    // Files read since the start, and digests kept now.
    qint64 computed() const;
    int kept() const;
    // Requests reading a file or waiting for another's reading now.
    int inFlight() const;

private:
    struct Key {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec mtime{};
        bool operator==(const Key &other) const {
            return dev == other.dev && ino == other.ino && size == other.size &&
                   mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec;
        }
    };
    struct KeyHash {
        size_t operator()(const Key &k) const;
    };
    struct Pending {
        bool finished = false;
        std::optional<Blake3FileHash> hash;
        std::exception_ptr error;
    };
    using Recent = std::list<std::pair<Key, Blake3FileHash>>; // most recently used first

    Blake3FileHash compute(int fd, const Key &key);
    void keep(const Key &key, const Blake3FileHash &hash);

    const DigestLimits m_limits;
    const Hasher m_hasher;
    mutable std::mutex m_mutex;
    std::condition_variable m_done;
    Recent m_recent;
    std::unordered_map<Key, Recent::iterator, KeyHash> m_kept;
    std::unordered_map<Key, std::shared_ptr<Pending>, KeyHash> m_pending;
    std::unordered_map<std::string, int> m_inFlight; // per address
    int m_inFlightAll = 0;
    qint64 m_computed = 0;
};

} // namespace mv::server
