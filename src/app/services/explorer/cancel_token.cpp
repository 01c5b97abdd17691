/*
 * Lets one operation be stopped from any thread: the flag is set at once for those who poll it,
 * while the undo callbacks run on the application's thread.
 */
#include "app/services/explorer/cancel_token.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <utility>

namespace mv {

bool CancelToken::addCallback(std::function<void()> f)
{
    if (m_running)
        throw std::logic_error("CancelToken: a callback was appended while the callbacks ran");
    if (cancelled())
        return false;
    m_callbacks.push_back(std::move(f));
    return true;
}

void CancelToken::cancel()
{
    if (m_cancelled.exchange(true, std::memory_order_acq_rel))
        return;
    QCoreApplication *app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread()) {
        // The captured shared pointer keeps the token alive until the queued call has run.
        QMetaObject::invokeMethod(
            app, [self = shared_from_this()] { self->runCallbacks(); }, Qt::QueuedConnection);
        return;
    }
    runCallbacks();
}

void CancelToken::runCallbacks()
{
    m_running = true;
    // Clears the flag even when a callback throws.
    struct Reset {
        bool &flag;
        ~Reset() { flag = false; }
    } reset{m_running};
    for (const auto &f : m_callbacks)
        f();
}

bool isCopyCancelled(const std::exception_ptr &error) {
    try {
        // `error` has to hold an exception; rethrowing a null pointer is undefined.
        std::rethrow_exception(error);
    } catch (const CopyCancelled &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace mv
