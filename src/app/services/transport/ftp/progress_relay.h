#pragma once

#include <QMetaObject>
#include <QObject>

#include <atomic>
#include <functional>
#include <memory>

namespace mv::ftp {

// Carries progress from a worker thread to the thread of `context`, newest value
// only: at most one delivery waits in that thread's queue, and it reports the
// latest figures when it runs. Deliveries posted before the worker's result reach
// that thread first, so none arrives after the operation has resumed.
class ProgressRelay : public std::enable_shared_from_this<ProgressRelay> {
public:
    using Callback = std::function<void(qint64 done, qint64 total)>;

    static std::shared_ptr<ProgressRelay> make(Callback callback, QObject *context) {
        return std::shared_ptr<ProgressRelay>(new ProgressRelay(std::move(callback), context));
    }

    // Any thread.
    void post(qint64 done, qint64 total) {
        if (!m_callback)
            return;
        m_done.store(done);
        m_total.store(total);
        if (m_pending.exchange(true))
            return;
        QMetaObject::invokeMethod(
            m_context, [self = shared_from_this()] { self->deliver(); }, Qt::QueuedConnection);
    }

private:
    ProgressRelay(Callback callback, QObject *context) : m_callback(std::move(callback)), m_context(context) {}

    void deliver() {
        m_pending.store(false);
        m_callback(m_done.load(), m_total.load());
    }

    Callback m_callback;
    QObject *m_context; // lives as long as its thread
    std::atomic<qint64> m_done{0};
    std::atomic<qint64> m_total{0};
    std::atomic<bool> m_pending{false};
};

} // namespace mv::ftp
