#include "app/core/async_mutex.h"

namespace mv {

bool AsyncMutex::LockAwaiter::await_ready() noexcept {
    if (mutex->m_locked)
        return false;
    mutex->m_locked = true;
    return true;
}

void AsyncMutex::unlock() {
    if (m_waiters.empty()) {
        m_locked = false;
        return;
    }
    // The lock stays taken: it passes to the first waiter.
    auto next = m_waiters.front();
    m_waiters.pop_front();
    next.resume();
}

} // namespace mv
