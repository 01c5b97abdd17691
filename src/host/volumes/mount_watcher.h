#pragma once

#include "host/volumes/volume_queries.h"

#include <QObject>

#include <functional>
#include <memory>

class QThread;

namespace mv::host::volumes {

// Watches the mount table and renamed file systems on a thread of its own and calls
// `changed` (on that thread) once for every wake-up after which the shown volumes
// differ: a mount or unmount of a volume App sees, or a new label. Mounts App does
// not see change nothing.
class MountWatcher {
public:
    MountWatcher(std::shared_ptr<const VolumeQueries> queries, std::function<void()> changed);
    ~MountWatcher();

    // Takes the first picture of the volumes and starts watching; returns when
    // watching has begun, so any change after it is seen.
    void start();

private:
    class Worker;
    std::shared_ptr<const VolumeQueries> m_queries;
    std::function<void()> m_changed;
    QThread *m_thread = nullptr;
    Worker *m_worker = nullptr;
};

} // namespace mv::host::volumes
