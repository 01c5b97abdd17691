#pragma once

// The link's own threads. They use the standard library's primitives (not Qt's), so a
// thread sanitizer sees every hand-off between them.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mv::host::iphone {

// One dedicated thread running its work in arrival order, one item at a time.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue &) = delete;
    SerialQueue &operator=(const SerialQueue &) = delete;

    // Queues `fn`; false (and `fn` dropped) once the queue is stopped.
    bool post(std::function<void()> fn);
    // True on the queue's own thread.
    bool isCurrent() const;
    // Drops queued work, lets the running item end and joins the thread.
    void stop();
    const std::string &label() const { return m_label; }

private:
    void run();

    std::string m_label;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_work;
    bool m_stopping = false;
    std::thread m_thread;
};

// A concurrent queue: up to `maxThreads` threads, started as work needs them.
class WorkerPool {
public:
    WorkerPool(std::string label, int maxThreads);
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    bool post(std::function<void()> fn);
    void stop();
    int maxThreads() const { return m_maxThreads; }

private:
    void run();

    std::string m_label;
    int m_maxThreads;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_work;
    int m_idle = 0;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

} // namespace mv::host::iphone
