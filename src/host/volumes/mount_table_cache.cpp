/*
 * Keeps one descriptor of the mount table open and hands out a shared, immutable snapshot of it.
 * Under the mutex, current() polls that descriptor and parses again only when needed. Callers may
 * keep a snapshot after a newer one has replaced it.
 */
#include "host/volumes/mount_table_cache.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#ifndef PROC_SUPER_MAGIC
#define PROC_SUPER_MAGIC 0x9fa0
#endif

namespace mv::host::volumes {

MountTableCache::MountTableCache(QByteArray mountInfoPath) : m_path(std::move(mountInfoPath)) {}

MountTableCache::~MountTableCache() {
    if (m_fd >= 0)
        ::close(m_fd);
}

std::shared_ptr<const std::vector<MountEntry>> MountTableCache::current() {
    std::lock_guard lock(m_mutex);
    if (m_fd < 0) {
        m_fd = ::open(m_path.constData(), O_RDONLY | O_CLOEXEC);
        // The failure is not remembered, so the next call tries to open the file again.
        if (m_fd < 0)
            return std::make_shared<const std::vector<MountEntry>>();
        struct statfs fs {};
        m_marksChanges = ::fstatfs(m_fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
        m_table.reset();
    }
    if (m_table && m_marksChanges) {
        // The mark is taken by this poll; a change after it marks the file again.
        pollfd p{m_fd, POLLPRI, 0};
        int n = 0;
        do {
            n = ::poll(&p, 1, 0);
        } while (n < 0 && errno == EINTR);
        // A failed poll() falls through to a fresh read.
        if (n == 0 || (n > 0 && !(p.revents & (POLLPRI | POLLERR))))
            return m_table;
    }
    m_table = std::make_shared<const std::vector<MountEntry>>(parseMountInfo(readMountInfo(m_fd)));
    return m_table;
}

} // namespace mv::host::volumes
