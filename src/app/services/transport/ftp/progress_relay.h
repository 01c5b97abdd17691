#pragma once

#include <QMetaObject>
#include <QObject>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace mv::ftp {

// Carries progress from a worker thread to the thread of `context`, newest value
// only: at most one delivery waits in that thread's queue, and it reports the
// latest figures when it runs. The worker posts at most every kInterval (a screen
// needs no more, and each delivery wakes the receiving thread); `finish` posts what
// is left. Deliveries posted before the worker's result reach that thread first, so
// none arrives after the operation has resumed.
class ProgressRelay : public std::enable_shared_from_this<ProgressRelay> {
public:
    using Callback = std::function<void(qint64 done, qint64 total)>;
    static constexpr std::chrono::milliseconds kInterval{30};

    static std::shared_ptr<ProgressRelay> make(Callback callback, QObject *context) {
        return std::shared_ptr<ProgressRelay>(new ProgressRelay(std::move(callback), context));
    }

    // The worker thread.
    void post(qint64 done, qint64 total) {
        if (!m_callback)
            return;
        m_done.store(done);
        m_total.store(total);
        const auto now = std::chrono::steady_clock::now();
        if (now - m_lastPost < kInterval)
            return;
        m_lastPost = now;
        send();
    }

    // The worker thread, once it is done: the latest figures, if not yet sent.
    void finish() {
        if (m_callback && m_done.load() != m_sent.load())
            send();
    }

private:
    ProgressRelay(Callback callback, QObject *context) : m_callback(std::move(callback)), m_context(context) {}

    void send() {
        if (m_pending.exchange(true))
            return;
        QMetaObject::invokeMethod(
            m_context, [self = shared_from_this()] { self->deliver(); }, Qt::QueuedConnection);
    }

    void deliver() {
        m_pending.store(false);
        const qint64 done = m_done.load();
        m_sent.store(done);
        m_callback(done, m_total.load());
    }

    Callback m_callback;
    QObject *m_context; // lives as long as its thread
    std::atomic<qint64> m_done{0};
    std::atomic<qint64> m_total{0};
    std::atomic<qint64> m_sent{-1};
    std::atomic<bool> m_pending{false};
    std::chrono::steady_clock::time_point m_lastPost{}; // the worker's alone
};

} // namespace mv::ftp
