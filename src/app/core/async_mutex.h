#pragma once

#include <QCoro/QCoroTask>

#include <coroutine>
#include <deque>
#include <type_traits>
#include <utility>

namespace mv {

// A first-come, first-served lock for coroutines on one event loop. `run(action)`
// starts `action` once every action queued before it has ended, whether it
// succeeded or failed, and answers its result or rethrows its error.
//
// A releasing holder hands the lock straight to the next waiter and resumes it at
// once, so the order of `lock()` calls is the order of ownership.
class AsyncMutex {
public:
    // Ownership of the lock; releases it when it goes.
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex *mutex) : m_mutex(mutex) {}
        Guard(Guard &&other) noexcept : m_mutex(std::exchange(other.m_mutex, nullptr)) {}
        Guard &operator=(Guard &&other) noexcept {
            if (this != &other) {
                release();
                m_mutex = std::exchange(other.m_mutex, nullptr);
            }
            return *this;
        }
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;
        ~Guard() { release(); }
        void release() {
            if (auto *mutex = std::exchange(m_mutex, nullptr))
                mutex->unlock();
        }

    private:
        AsyncMutex *m_mutex = nullptr;
    };

    // Keep it as a named local: `auto a = m.lock(); auto guard = co_await a;`.
    struct LockAwaiter {
        AsyncMutex *mutex;
        bool await_ready() noexcept;
        void await_suspend(std::coroutine_handle<> handle) { mutex->m_waiters.push_back(handle); }
        Guard await_resume() noexcept { return Guard(mutex); }
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex &) = delete;
    AsyncMutex &operator=(const AsyncMutex &) = delete;

    LockAwaiter lock() { return LockAwaiter{this}; }
    bool locked() const { return m_locked; }
    std::size_t waiting() const { return m_waiters.size(); }

    // `action` is a callable answering a QCoro::Task.
    template <typename Action> auto run(Action action) -> decltype(action()) {
        using Value = typename decltype(action())::value_type;
        auto awaiter = lock();
        Guard guard = co_await awaiter;
        if constexpr (std::is_void_v<Value>) {
            co_await action();
        } else {
            Value value = co_await action();
            co_return value;
        }
    }

private:
    void unlock();

    bool m_locked = false;
    std::deque<std::coroutine_handle<>> m_waiters;
};

} // namespace mv
