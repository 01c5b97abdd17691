#include "app/services/transport/sftp/sftp_link.h"

#include <QMetaObject>

namespace mv::sftp {

ProgressRelay::ProgressRelay(ProgressCallback callback)
    : m_callback(std::move(callback)), m_context(mv::detail::threadResumeContext()) {}

void ProgressRelay::post(qint64 done, qint64 total) {
    {
        std::lock_guard lock(m_mutex);
        m_done = done;
        m_total = total;
        if (std::exchange(m_pending, true))
            return;
    }
    QMetaObject::invokeMethod(
        m_context, [self = shared_from_this()] { self->deliver(); }, Qt::QueuedConnection);
}

void ProgressRelay::deliver() {
    qint64 done = 0;
    qint64 total = 0;
    {
        std::lock_guard lock(m_mutex);
        m_pending = false;
        done = m_done;
        total = m_total;
    }
    m_callback(done, total);
}

Progress relayTo(const ProgressCallback &callback) {
    if (!callback)
        return {};
    auto relay = std::make_shared<ProgressRelay>(callback);
    return [relay](qint64 done, qint64 total) { relay->post(done, total); };
}

Link::Link(std::shared_ptr<Session> session, Timeouts timeouts)
    : m_session(std::move(session)), m_pool(std::make_unique<QThreadPool>()) {
    m_pool->setMaxThreadCount(1);
    m_pool->setExpiryTimeout(-1);
    m_keepalive.setInterval(timeouts.keepalive);
    // Queued behind whatever runs; the session asks only when the connection was idle.
    QObject::connect(&m_keepalive, &QTimer::timeout, [this] {
        if (!m_closing)
            m_pool->start([session = m_session] { session->keepalive(); });
    });
}

Link::~Link() {
    m_keepalive.stop();
    if (m_closed)
        return;
    m_session->abort();
    // The pool's destructor waits for its thread, which frees the session last.
    m_pool->start([session = m_session] { session->free(); });
    m_pool.reset();
}

void Link::abandon() {
    m_closing = true;
    m_keepalive.stop();
    m_session->abort();
}

void Link::setConnected() {
    m_connected = true;
    m_keepalive.start();
}

QCoro::Task<> Link::close() {
    auto locking = m_closeMutex.lock();
    AsyncMutex::Guard guard = co_await locking;
    if (m_closed)
        co_return;
    m_closing = true;
    m_keepalive.stop();
    m_session->abort();
    auto freeing = runInPool(*m_pool, [session = m_session] { session->free(); });
    co_await freeing;
    // The thread is idle now: the pool ends it at once.
    m_pool.reset();
    m_madeFolders.clear();
    m_closed = true;
}

} // namespace mv::sftp
