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
    stop();
    m_thread->wait();
    delete m_thread;
}

void CameraWorker::post(Job job) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_ended) {
            m_jobs.push_back(std::move(job));
            m_wake.notify_all();
            return;
        }
    }
    // The camera is gone: the job answers at once, without it.
    job(nullptr);
}

void CameraWorker::setIdle(IdleJob idle) {
    std::lock_guard lock(m_mutex);
    m_idle = std::move(idle);
    m_wake.notify_all();
}

void CameraWorker::stop() {
    std::lock_guard lock(m_mutex);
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
    if (!error)
        m_session.reset();
    return error;
}

void CameraWorker::run() {
    for (;;) {
        Job job;
        IdleJob idle;
        {
            std::unique_lock lock(m_mutex);
            if (m_stop)
                break;
            if (m_jobs.empty() && !m_idle)
                m_wake.wait(lock, [&] { return m_stop || !m_jobs.empty() || m_idle; });
            if (m_stop)
                break;
            if (!m_jobs.empty()) {
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            } else {
                idle = m_idle;
            }
        }
        if (job) {
            job(m_session.get());
        } else if (!m_session || !idle(*m_session)) {
            std::lock_guard lock(m_mutex);
            m_idle = {};
        }
    }
    std::deque<Job> left;
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
        left.swap(m_jobs);
    }
    for (Job &job : left)
        job(nullptr);
    m_session.reset();
}

} // namespace mv::host::camera
