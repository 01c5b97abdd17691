/*
 * Runs a camera's jobs on one thread: callers queue work under the mutex, and run() takes one item
 * per round, foreground before background before idle, and calls it with the mutex released. A job
 * may therefore post more work or stop the worker without deadlock. Once the loop ends, whatever
 * is still queued is answered with a null session, and later posts are answered on the caller's
 * own thread.
 */
#include "host/camera/camera_worker.h"

#include <QThread>

namespace mv::host::camera {

CameraWorker::CameraWorker(std::unique_ptr<CameraSession> session, const QString &name)
    : m_session(std::move(session)) {
    m_thread = QThread::create([this] { run(); });
    m_thread->setObjectName(QStringLiteral("camera ") + name);
    m_thread->start();
}

CameraWorker::~CameraWorker() {
    // A worker cannot wait for its own thread: its owner lets go of it elsewhere.
    if (QThread::currentThread() == m_thread)
        qFatal("A camera worker was released by one of its own jobs");
    stop();
    m_thread->wait();
    delete m_thread;
}

void CameraWorker::post(Job job) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_ended) {
            m_jobs.push_back(std::move(job));
            m_waiting = int(m_jobs.size());
            m_wake.notify_all();
            return;
        }
    }
    // The camera is gone: the job answers at once, without it.
    job(nullptr);
}

void CameraWorker::postBackground(BackgroundJob job) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_ended) {
            m_background.push_back(std::move(job));
            m_wake.notify_all();
            return;
        }
    }
    job(nullptr);
}

void CameraWorker::setIdle(IdleJob idle) {
    std::lock_guard lock(m_mutex);
    m_idle = std::move(idle);
    m_wake.notify_all();
}

void CameraWorker::stop() {
    std::lock_guard lock(m_mutex);
    // Set under the mutex, or the wake could fall between the worker's check and its wait and be
    // lost.
    m_stop = true;
    m_wake.notify_all();
}

bool CameraWorker::ended() const {
    std::lock_guard lock(m_mutex);
    return m_ended;
}

std::optional<CameraError> CameraWorker::closeSession() {
    if (!m_session)
        return std::nullopt;
    std::optional<CameraError> error = m_session->close();
    // A failed close keeps the session, so later jobs still get it; after a success they get null.
    if (!error)
        m_session.reset();
    return error;
}

void CameraWorker::run() {
    for (;;) {
        Job job;
        BackgroundJob background;
        IdleJob idle;
        {
            std::unique_lock lock(m_mutex);
            if (m_stop)
                break;
            if (m_jobs.empty() && m_background.empty() && !m_idle)
                m_wake.wait(lock, [&] { return m_stop || !m_jobs.empty() || !m_background.empty() || m_idle; });
            if (m_stop)
                break;
            if (!m_jobs.empty()) {
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
                m_waiting = int(m_jobs.size());
            } else if (!m_background.empty()) {
                background = std::move(m_background.front());
                m_background.pop_front();
            } else {
                // Copied, not moved: the same idle job runs again next round.
                idle = m_idle;
            }
        }
        if (job) {
            job(m_session.get());
        } else if (background) {
            if (!background(m_session.get())) {
                std::lock_guard lock(m_mutex);
                // Goes behind the others: with A and B queued, an A that gives way leaves B, A.
                m_background.push_back(std::move(background));
            }
        } else if (!m_session || !idle(*m_session)) {
            std::lock_guard lock(m_mutex);
            // A set idle job skips the wait above, so keeping a finished one would make the loop
            // spin.
            m_idle = {};
        }
    }
    std::deque<Job> left;
    std::deque<BackgroundJob> leftBackground;
    {
        std::lock_guard lock(m_mutex);
        // Set in the same lock as the swaps, so a concurrent post is either drained here or sees
        // the flag; no job is lost.
        m_ended = true;
        left.swap(m_jobs);
        leftBackground.swap(m_background);
        m_waiting = 0;
    }
    for (Job &job : left)
        job(nullptr);
    for (BackgroundJob &job : leftBackground)
        job(nullptr);
    m_session.reset();
}

} // namespace mv::host::camera
