/*
 * Runs a thread of its own whose worker listens for mount and device changes and calls `changed`
 * when the list of shown volumes differs from the last one. Both notifiers lead to recheck(),
 * which builds the list anew and compares it, so a change among hidden mounts stays silent. The
 * callback runs on the watcher's thread, not on the one that called start().
 */
#include "host/volumes/mount_watcher.h"

#include <QSemaphore>
#include <QSocketNotifier>
#include <QThread>
#include <QtDebug>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace mv::host::volumes {

class MountWatcher::Worker : public QObject {
public:
    Worker(std::shared_ptr<const VolumeQueries> queries, std::function<void()> changed)
        : m_queries(std::move(queries)), m_changed(std::move(changed)) {}

    // The notifiers go before the descriptor is closed, since a notifier must not watch a closed
    // one. The device descriptor is not closed here.
    ~Worker() override {
        delete m_mountsNotifier;
        delete m_devicesNotifier;
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Runs on the watcher's thread.
    void begin() {
        const VolumeSystem &system = m_queries->system();
        m_fd = ::open(system.mountInfoPath.constData(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0) {
            qWarning("Murnavelle volumes: the mount table cannot be watched: %s", strerror(errno));
        } else {
            // The kernel marks the table's descriptor with POLLPRI after each change
            // in the mount namespace; reading it again from the start takes the news.
            m_mountsNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Exception);
            QObject::connect(m_mountsNotifier, &QSocketNotifier::activated, this, [this] { recheck(); });
        }
        if (system.devices) {
            const int fd = system.devices->changesFd();
            if (fd >= 0) {
                m_devicesNotifier = new QSocketNotifier(fd, QSocketNotifier::Read);
                QObject::connect(m_devicesNotifier, &QSocketNotifier::activated, this, [this] {
                    if (!m_queries->system().devices->takeChanges().empty())
                        recheck();
                });
            }
        }
        // This first list is the baseline and is not reported.
        m_shown = m_queries->shownVolumes(readTable());
    }

private:
    // Without a descriptor of its own the worker still gets the table through the queries, so
    // device changes can be checked.
    std::vector<MountEntry> readTable() {
        if (m_fd < 0)
            return m_queries->mounts();
        return parseMountInfo(readMountInfo(m_fd));
    }

    void recheck() {
        std::vector<ShownVolume> now = m_queries->shownVolumes(readTable());
        if (now == m_shown)
            return;
        m_shown = std::move(now);
        m_changed();
    }

    std::shared_ptr<const VolumeQueries> m_queries;
    std::function<void()> m_changed;
    int m_fd = -1;
    QSocketNotifier *m_mountsNotifier = nullptr;
    QSocketNotifier *m_devicesNotifier = nullptr;
    std::vector<ShownVolume> m_shown;
};

MountWatcher::MountWatcher(std::shared_ptr<const VolumeQueries> queries, std::function<void()> changed)
    : m_queries(std::move(queries)), m_changed(std::move(changed)) {}

// Must not run on the watcher's own thread, from within `changed` say: the blocking call would
// wait for itself.
MountWatcher::~MountWatcher() {
    if (!m_thread)
        return;
    // The worker goes on its own thread, then the thread ends.
    QMetaObject::invokeMethod(m_worker, [worker = m_worker] { delete worker; }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

// A second call does nothing.
void MountWatcher::start() {
    if (m_thread)
        return;
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("murnavelle.volumes"));
    m_worker = new Worker(m_queries, m_changed);
    m_worker->moveToThread(m_thread);
    m_thread->start();
    // The lambda uses this local by reference, which holds because start() waits for its release.
    // The baseline is thus taken before start() returns.
    QSemaphore begun;
    QMetaObject::invokeMethod(m_worker, [this, &begun] {
        m_worker->begin();
        begun.release();
    });
    begun.acquire();
}

} // namespace mv::host::volumes
