#pragma once

#include "host/camera/camera_platform.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QThread;

namespace mv::host::camera {

// The thread that owns one camera's session: every blocking call to the camera runs
// here, one job at a time, in the order posted. Background jobs (thumbnails) run only
// when no job waits, and may give way to one that comes meanwhile: they are run again
// later. While nothing is queued it runs the idle job (waiting for the camera's
// events). Stopping lets the running job end, hands the jobs still queued a null
// session (so each can still answer), then closes and frees the session and ends the
// thread.
class CameraWorker {
public:
    // Runs on the worker; `session` is null once the camera is gone or ejected.
    using Job = std::function<void(CameraSession *session)>;
    // Runs on the worker when nothing is queued; false ends idling for good.
    using IdleJob = std::function<bool(CameraSession &session)>;
    // Runs on the worker; false when it gave way to a job that came meanwhile (see
    // jobsWaiting): it goes to the end of the background queue to run again. With a
    // null session it must answer and return true.
    using BackgroundJob = std::function<bool(CameraSession *session)>;

    CameraWorker(std::unique_ptr<CameraSession> session, const QString &name);
    // Stops and waits for the thread to end.
    ~CameraWorker();
    CameraWorker(const CameraWorker &) = delete;
    CameraWorker &operator=(const CameraWorker &) = delete;

    void post(Job job);
    void postBackground(BackgroundJob job);
    // Whether a (foreground) job waits: a background job polls it to give way.
    bool jobsWaiting() const { return m_waiting.load() > 0; }
    // Replaces the idle job (none: wait for jobs only).
    void setIdle(IdleJob idle);
    // Asks the worker to end; returns at once. A walk in progress sees `stopping()`.
    void stop();
    // Ends the session with the camera's own close (an eject) before freeing it; the
    // close's error, none on success. Called from a job, on the worker.
    std::optional<CameraError> closeSession();

    const std::atomic<bool> &stopping() const { return m_stop; }
    bool ended() const;

private:
    void run();

    std::unique_ptr<CameraSession> m_session;
    QThread *m_thread = nullptr;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    std::deque<BackgroundJob> m_background;
    std::atomic<int> m_waiting{0};
    IdleJob m_idle;
    bool m_ended = false;
};

} // namespace mv::host::camera
