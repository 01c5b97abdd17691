// Whole-file hashing. Files are read with pread, never mapped: a file truncated or
// a card pulled under a mapping raises SIGBUS, while pread answers an error.

#include "blake3/blake3_impl.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv::blake3 {

using namespace detail;

namespace {

constexpr std::size_t kReadLen = 1024 * 1024;
// Subtrees handed to the pool at a time (128 MiB of file).
constexpr std::uint64_t kWindow = 256;

// Reads exactly `length` bytes at `offset`; a file that ends early answers EIO.
int readFully(int fd, std::uint8_t *buf, std::size_t length, std::uint64_t offset) {
    while (length > 0) {
        const ssize_t n = ::pread(fd, buf, length, off_t(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        buf += n;
        length -= std::size_t(n);
        offset += std::uint64_t(n);
    }
    return 0;
}

// The process-wide pool: hardware_concurrency named threads shared by every
// concurrent whole-file hash. It lives until the process ends.
class Pool {
public:
    Pool() {
        const unsigned n = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) {
            std::thread t([this] { run(); });
            char name[32];
            std::snprintf(name, sizeof name, "%s%u", kPoolThreadPrefix, i);
            name[15] = '\0'; // the kernel keeps 15 characters
            pthread_setname_np(t.native_handle(), name);
            t.detach();
        }
        m_size = n;
    }

    unsigned size() const { return m_size; }

    void post(std::function<void()> task) {
        {
            std::lock_guard lock(m_mutex);
            m_tasks.push_back(std::move(task));
        }
        m_wake.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return !m_tasks.empty(); });
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            task();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    unsigned m_size = 0;
};

Pool &pool() {
    // Never destroyed: its threads may still be parked when static destructors run.
    static Pool *p = new Pool;
    return *p;
}

// One call's share of work for the pool: subtrees are claimed in order by index.
struct SubtreeJob {
    int fd = -1;
    std::uint64_t first = 0; // index of the job's first subtree in the file
    std::uint64_t subtrees = 0;
    const std::uint32_t *key = nullptr;
    std::uint8_t flags = 0;
    std::vector<std::array<std::uint32_t, 8>> cvs;

    std::atomic<std::uint64_t> next{0};
    std::atomic<int> error{0};

    std::mutex mutex;
    std::condition_variable finished;
    unsigned running = 0;

    void work() {
        thread_local std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kFileSubtreeLen]);
        constexpr std::uint64_t chunks = kFileSubtreeLen / kChunkLen;
        for (;;) {
            if (error.load(std::memory_order_relaxed) != 0)
                break;
            const std::uint64_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= subtrees)
                break;
            const std::uint64_t index = first + i;
            const int rc = readFully(fd, buffer.get(), kFileSubtreeLen, index * kFileSubtreeLen);
            if (rc != 0) {
                int expected = 0;
                error.compare_exchange_strong(expected, rc);
                break;
            }
            subtreeCv(buffer.get(), chunks, index * chunks, key, flags, cvs[i].data());
        }
        // The last touch of the job: the caller returns once running reaches 0.
        std::lock_guard lock(mutex);
        if (--running == 0)
            finished.notify_all();
    }
};

int hashRange(int fd, Hasher &hasher, std::uint64_t offset, std::uint64_t end) {
    const std::size_t bufLen = std::size_t(std::min<std::uint64_t>(kReadLen, std::max<std::uint64_t>(end - offset, 1)));
    std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[bufLen]);
    while (offset < end) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(bufLen, end - offset));
        if (const int rc = readFully(fd, buf.get(), n, offset); rc != 0)
            return rc;
        hasher.update(buf.get(), n);
        offset += n;
    }
    return 0;
}

int hashOpenFile(int fd, std::uint64_t size, std::uint8_t out[kOutLen], int option) {
    Hasher hasher;
    std::uint64_t offset = 0;
    if (option == 1 && size > kFileSubtreeLen) {
        // Every whole subtree but the one that reaches the end of the file: the
        // tail goes through update, so only finalize ever makes the root. Windows
        // of subtrees keep the memory for their chaining values small.
        const std::uint64_t subtrees = (size - 1) / kFileSubtreeLen;
        Pool &p = pool();
        for (std::uint64_t first = 0; first < subtrees; first += kWindow) {
            SubtreeJob job;
            job.fd = fd;
            job.first = first;
            job.subtrees = std::min(kWindow, subtrees - first);
            job.key = hasher.key();
            job.flags = hasher.flags();
            job.cvs.resize(job.subtrees);
            const unsigned workers = unsigned(std::min<std::uint64_t>(job.subtrees, p.size()));
            job.running = workers;
            for (unsigned i = 0; i < workers; ++i)
                p.post([&job] { job.work(); });
            {
                std::unique_lock lock(job.mutex);
                job.finished.wait(lock, [&job] { return job.running == 0; });
            }
            if (const int rc = job.error.load(); rc != 0)
                return rc;
            for (const auto &cv : job.cvs)
                hasher.addSubtreeCv(cv.data(), kFileSubtreeLen / kChunkLen);
        }
        offset = subtrees * kFileSubtreeLen;
    } else {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    if (const int rc = hashRange(fd, hasher, offset, size); rc != 0)
        return rc;
    hasher.finalize(out, kOutLen);
    return 0;
}

} // namespace

unsigned hashPoolThreads() { return pool().size(); }

int hashFile(const char *path, std::uint8_t out[kOutLen], std::int64_t *size, int option) {
    if (path == nullptr || out == nullptr)
        return EINVAL;
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st;
    int rc = 0;
    if (::fstat(fd, &st) != 0)
        rc = errno;
    else if (S_ISDIR(st.st_mode))
        rc = EISDIR;
    else if (!S_ISREG(st.st_mode))
        rc = EINVAL;
    else {
        // A regular file reads the same either way, but some file systems answer
        // EAGAIN to non-blocking reads; it was only needed for the open.
        if (const int fl = ::fcntl(fd, F_GETFL); fl != -1)
            ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        rc = hashOpenFile(fd, std::uint64_t(st.st_size), out, option);
    }
    ::close(fd);
    if (rc == 0 && size != nullptr)
        *size = std::int64_t(st.st_size);
    return rc;
}

} // namespace mv::blake3
