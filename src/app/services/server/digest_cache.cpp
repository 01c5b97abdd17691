/*
 * Answers the BLAKE3 digest of an open file, from memory when device, inode, size and modification
 * time match an earlier reading. Otherwise digestOf admits the request within the limits, joins a
 * computation of the same file that is already running, or starts one. m_mutex guards the maps,
 * the recency list and the counters, but is released while a file is hashed. Errors reach the
 * request that computed and those that waited for it.
 */
#include "app/services/server/digest_cache.h"

#include <QString>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <sys/stat.h>

namespace mv::server {
namespace {

Blake3FileHash hashThroughDescriptor(int fd) {
    // Through the descriptor: the file hashed is the one the caller opened and checked.
    return Blake3::hashFileBlocking(QStringLiteral("/proc/self/fd/%1").arg(fd));
}

// Throws on failure: in digestOf before the request is counted, in compute as the error of the
// running computation.
struct stat statOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw std::runtime_error(std::string("fstat: ") + std::strerror(errno));
    return st;
}

// Strictly earlier: equal times answer false, which compute relies on.
bool before(const timespec &a, const timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// A request's place among those that read or wait for a file, counted per address
// and in all; given back (under the cache's lock) when the request is done.
class Admission {
public:
    // Both constructor and destructor change shared counters, so the cache's lock must be held for
    // each.
    Admission(std::unordered_map<std::string, int> &perAddress, int &all, std::string peer)
        : m_perAddress(perAddress), m_all(all), m_peer(std::move(peer)) {
        ++m_perAddress[m_peer];
        ++m_all;
    }
    ~Admission() {
        --m_all;
        // Removing the entry at zero keeps the map from growing with addresses that have nothing
        // under way.
        if (--m_perAddress[m_peer] <= 0)
            m_perAddress.erase(m_peer);
    }
    // A copy would give the same place back twice.
    Admission(const Admission &) = delete;
    Admission &operator=(const Admission &) = delete;

private:
    std::unordered_map<std::string, int> &m_perAddress;
    int &m_all;
    std::string m_peer;
};

} // namespace

// Multiplication binds tighter than the xor, so the order of the parts affects the result.
size_t DigestCache::KeyHash::operator()(const Key &k) const {
    size_t h = std::hash<unsigned long long>()(k.ino);
    for (const unsigned long long part : {(unsigned long long)k.dev, (unsigned long long)k.size,
                                          (unsigned long long)k.mtime.tv_sec, (unsigned long long)k.mtime.tv_nsec})
        h = h * 1099511628211ULL ^ std::hash<unsigned long long>()(part);
    return h;
}

DigestCache::DigestCache(DigestLimits limits, Hasher hasher)
    : m_limits(limits), m_hasher(hasher ? std::move(hasher) : Hasher(&hashThroughDescriptor)) {}

DigestCache::Answer DigestCache::digestOf(int fd, const QByteArray &peer) {
    const struct stat st = statOf(fd);
    const Key key{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    std::unique_lock lock(m_mutex);
    if (const auto found = m_kept.find(key); found != m_kept.end()) {
        // Marks the entry as most recently used. Splicing moves the list node without invalidating
        // the iterator stored in m_kept.
        m_recent.splice(m_recent.begin(), m_recent, found->second);
        return {found->second->second, false};
    }
    std::string address = peer.toStdString();
    const auto counted = m_inFlight.find(address);
    // Looked up with find, so a refused address leaves no entry. With perAddress at 2, a third
    // request from an address with two under way is refused.
    const int mine = counted == m_inFlight.end() ? 0 : counted->second;
    if (mine >= m_limits.perAddress || m_inFlightAll >= m_limits.atOnce)
        return {std::nullopt, true};
    // Declared after the lock, so it is given back while the lock is held.
    const Admission admitted(m_inFlight, m_inFlightAll, std::move(address));
    if (const auto running = m_pending.find(key); running != m_pending.end()) {
        // The copied pointer keeps the result alive after the computing request has erased it from
        // m_pending.
        const std::shared_ptr<Pending> pending = running->second;
        // Waiting releases the lock. m_done serves all computations, so each waiter checks its own
        // result.
        m_done.wait(lock, [&] { return pending->finished; });
        if (pending->error)
            std::rethrow_exception(pending->error);
        return {pending->hash, false};
    }
    auto pending = std::make_shared<Pending>();
    // Entered before the lock is released, so the next request for this file finds it and waits.
    m_pending.emplace(key, pending);
    // compute takes the same lock itself, so calling it with the lock held would deadlock.
    lock.unlock();
    try {
        pending->hash = compute(fd, key);
    } catch (...) {
        // Kept instead of passed on at once, so the steps below still run and wake the waiters.
        pending->error = std::current_exception();
    }
    lock.lock();
    pending->finished = true;
    m_pending.erase(key);
    m_done.notify_all();
    if (pending->error)
        std::rethrow_exception(pending->error);
    return {pending->hash, false};
}

Blake3FileHash DigestCache::compute(int fd, const Key &key) {
    // A file whose last change falls in the clock's current tick may change again
    // without its time moving: its digest is answered but not kept.
    timespec start{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &start);
    const Blake3FileHash hash = m_hasher(fd);
    // A second look shows whether the file changed while it was being read.
    const struct stat after = statOf(fd);
    const Key now{after.st_dev, after.st_ino, after.st_size, after.st_mtim};
    std::lock_guard lock(m_mutex);
    ++m_computed;
    // A modification time of 100 s with a start of 100 s is not earlier, so that digest is not
    // kept.
    if (now == key && before(key.mtime, start) && hash.size == key.size)
        keep(key, hash);
    return hash;
}

// Needs m_mutex held. A limit of zero or less switches keeping off.
void DigestCache::keep(const Key &key, const Blake3FileHash &hash) {
    if (m_limits.entries <= 0 || m_kept.contains(key))
        return;
    while (int(m_kept.size()) >= m_limits.entries) {
        // The map entry goes first, because its key is read from the list node removed next.
        m_kept.erase(m_recent.back().first);
        m_recent.pop_back();
    }
    m_recent.emplace_front(key, hash);
    m_kept.emplace(key, m_recent.begin());
}

qint64 DigestCache::computed() const {
    std::lock_guard lock(m_mutex);
    return m_computed;
}

int DigestCache::inFlight() const {
    std::lock_guard lock(m_mutex);
    return m_inFlightAll;
}

int DigestCache::kept() const {
    std::lock_guard lock(m_mutex);
    return int(m_kept.size());
}

} // namespace mv::server
