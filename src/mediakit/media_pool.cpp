/*
 * Queues each decode job on one of two thread pools, picked by the caller's flag for network
 * mounts, so neither kind of work takes the other's threads.
 */
#include "mediakit/media_pool.h"

#include <QThread>

namespace mv::mediakit {

MediaPool &MediaPool::shared() {
    // Lives until the process ends: jobs may still hold threads at exit.
    static MediaPool *pool = new MediaPool(QThread::idealThreadCount());
    return *pool;
}

MediaPool::MediaPool(int localThreads, int networkThreads) {
    // A count of zero or less becomes 1, so localThreads() reports at least one.
    m_local.setMaxThreadCount(std::max(1, localThreads));
    m_network.setMaxThreadCount(std::max(1, networkThreads));
    m_local.setObjectName(QStringLiteral("murnavelle.media"));
    m_network.setObjectName(QStringLiteral("murnavelle.media.network"));
}

MediaPool::~MediaPool() {
    m_local.waitForDone();
    m_network.waitForDone();
}

void MediaPool::start(std::function<void()> job, bool onNetworkMount, int priority) {
    (onNetworkMount ? m_network : m_local).start(std::move(job), priority);
}

bool MediaPool::waitForDone(int msecs) {
    const bool local = m_local.waitForDone(msecs);
    // The network pool is waited for even when the local one ran out of time. Each gets the full
    // `msecs`, so a call with 1000 may take about 2000.
    return m_network.waitForDone(msecs) && local;
}

} // namespace mv::mediakit
