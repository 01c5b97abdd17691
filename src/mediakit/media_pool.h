#pragma once

#include <QThreadPool>

#include <functional>

namespace mv::mediakit {

// Where decodes of media files run: one thread per core for files on this computer's
// own disks and two more for files on network mounts, so that a share that stops
// answering holds at most those two and never the local work.
class MediaPool {
public:
    static constexpr int kNetworkThreads = 2;

    // The process-wide pool: QThread::idealThreadCount() local threads.
    static MediaPool &shared();

    MediaPool(int localThreads, int networkThreads = kNetworkThreads);
    ~MediaPool();

    // `priority`: queued jobs of a higher one start first (short work another job's
    // caller waits on goes ahead of long decodes already queued).
    void start(std::function<void()> job, bool onNetworkMount, int priority = 0);

    int localThreads() const { return m_local.maxThreadCount(); }
    int networkThreads() const { return m_network.maxThreadCount(); }
    // Waits for every job to end (tests and shutdown); false when time ran out.
    bool waitForDone(int msecs = -1);

private:
    QThreadPool m_local;
    QThreadPool m_network;
};

} // namespace mv::mediakit
