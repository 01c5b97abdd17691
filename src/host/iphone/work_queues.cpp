/*
 * Runs posted functions on the link's own threads, either one by one on a single thread or side by
 * side in a pool that grows on demand. Posting adds to a locked deque and wakes a thread, which
 * takes the item out and runs it with the lock free, so an item may itself post. Stopping drops
 * what is still queued, lets running items end and joins the threads.
 */
#include "host/iphone/work_queues.h"

#include <pthread.h>

namespace mv::host::iphone {
namespace {

void nameThread(const std::string &label) {
    // The kernel keeps 15 characters; the end of a label (the udid) tells phones apart.
    const std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
    // A longer name would be refused as a whole, hence the cut: "murnavelle.iphone.transfers"
    // becomes "phone.transfers".
    pthread_setname_np(pthread_self(), name.c_str());
}

} // namespace

SerialQueue::SerialQueue(std::string label) : m_label(std::move(label)) {
    // Started in the body, when the mutex, condition and deque that run() uses have been built.
    m_thread = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() { stop(); }

bool SerialQueue::post(std::function<void()> fn) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return false;
        m_work.push_back(std::move(fn));
    }
    m_cv.notify_one();
    return true;
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == m_thread.get_id(); }

void SerialQueue::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        // Swapped out so the dropped functions are destroyed without the lock; what they captured
        // may run code of its own on destruction.
        dropped.swap(m_work);
    }
    m_cv.notify_all();
    dropped.clear();
    // An item may stop its own queue. A thread cannot join itself, so the loop then ends once that
    // item returns.
    if (m_thread.joinable() && !isCurrent())
        m_thread.join();
}

void SerialQueue::run() {
    nameThread(m_label);
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock lock(m_mutex);
            m_cv.wait(lock, [this] { return m_stopping || !m_work.empty(); });
            // Tested before the deque, so stopping wins over work that is still waiting.
            if (m_stopping)
                return;
            fn = std::move(m_work.front());
            m_work.pop_front();
        }
        fn();
    }
}

WorkerPool::WorkerPool(std::string label, int maxThreads) : m_label(std::move(label)), m_maxThreads(maxThreads) {}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::post(std::function<void()> fn) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return false;
        // With one idle thread that has not yet woken, the first post finds 1 > 1 false and starts
        // nothing; the second finds 2 > 1 and starts a thread.
        m_work.push_back(std::move(fn));
        // Idle threads each take one item; more queued items than that need new threads
        // (an idle thread counts until it wakes, so several posts in a row would otherwise
        // share the threads that were idle at the first).
        if (static_cast<int>(m_work.size()) > m_idle && static_cast<int>(m_threads.size()) < m_maxThreads)
            m_threads.emplace_back([this] { run(); });
    }
    m_cv.notify_one();
    return true;
}

void WorkerPool::stop() {
    std::deque<std::function<void()>> dropped;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        dropped.swap(m_work);
        // Taken out under the lock but joined without it, since the threads need the lock to see
        // the flag. A second stop() finds none left. Must not be called from a pool thread, which
        // would join itself.
        threads.swap(m_threads);
    }
    m_cv.notify_all();
    dropped.clear();
    for (std::thread &t : threads) {
        if (t.joinable())
            t.join();
    }
}

void WorkerPool::run() {
    nameThread(m_label);
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock lock(m_mutex);
            // Changed under the same mutex that post() holds when it compares the count with the
            // queue's length.
            ++m_idle;
            m_cv.wait(lock, [this] { return m_stopping || !m_work.empty(); });
            --m_idle;
            if (m_stopping)
                return;
            fn = std::move(m_work.front());
            m_work.pop_front();
        }
        fn();
    }
}

} // namespace mv::host::iphone
