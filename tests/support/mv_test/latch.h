#pragma once

#include <coroutine>
#include <utility>
#include <vector>

namespace mv::test {

// Holds the coroutines that wait on it until `open()`. Await a named `wait()` result.
class Latch {
public:
    struct Awaiter {
        Latch *latch;
        bool await_ready() const noexcept { return latch->m_open; }
        void await_suspend(std::coroutine_handle<> waiter) { latch->m_waiters.push_back(waiter); }
        void await_resume() const noexcept {}
    };
    Awaiter wait() { return Awaiter{this}; }
    bool isOpen() const { return m_open; }
    int waiting() const { return static_cast<int>(m_waiters.size()); }
    void open() {
        m_open = true;
        for (const auto waiter : std::exchange(m_waiters, {}))
            waiter.resume();
    }

private:
    bool m_open = false;
    std::vector<std::coroutine_handle<>> m_waiters;
};

} // namespace mv::test
