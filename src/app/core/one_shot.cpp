/*
 * Parks one coroutine handle in shared state and, once fired, resumes it from the application's
 * event queue.
 */
#include "app/core/one_shot.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace mv {

OneShot::OneShot() : m_state(std::make_shared<State>()) {}

bool OneShot::fired() const { return m_state->fired; }

void OneShot::fire() {
    if (m_state->fired)
        return;
    m_state->fired = true;
    if (!m_state->waiter)
        return;
    // The lambda holds its own copy of the handle, so the queued resume never reads this object,
    // which may be gone by then.
    const std::coroutine_handle<> waiter = std::exchange(m_state->waiter, {});
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
}

bool OneShot::Awaiter::await_ready() const noexcept { return shot->m_state->fired; }

void OneShot::Awaiter::await_suspend(std::coroutine_handle<> waiter) { shot->m_state->waiter = waiter; }

} // namespace mv
