#pragma once

#include "host/volumes/mount_table.h"

#include <QByteArray>

#include <memory>
#include <mutex>
#include <vector>

namespace mv::host::volumes {

// The mount table, read again only after it changed. The kernel marks an open
// /proc/self/mountinfo with POLLPRI after each mount or unmount in the namespace,
// so a look costs one poll() instead of a read and parse of the whole table. A
// table file that is not the kernel's (a test's fixture) gives no such mark and is
// read on every look. Safe to use from any thread.
class MountTableCache {
public:
    explicit MountTableCache(QByteArray mountInfoPath);
    ~MountTableCache();
    MountTableCache(const MountTableCache &) = delete;
    MountTableCache &operator=(const MountTableCache &) = delete;

    // The table as it stands now; empty when it cannot be read.
    std::shared_ptr<const std::vector<MountEntry>> current();

private:

    QByteArray m_path;
    std::mutex m_mutex;
    int m_fd = -1;
    bool m_marksChanges = false; // the kernel's table, which POLLPRI tells changes of
    std::shared_ptr<const std::vector<MountEntry>> m_table;
};

} // namespace mv::host::volumes
