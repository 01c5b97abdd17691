#pragma once

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QRunnable>
#include <QThreadPool>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace mv {

namespace detail {

// A QObject of the calling thread, made on its first use there and kept for the
// thread's life: resumptions are posted to it so that they run on that thread.
QObject *threadResumeContext();

template <typename R> struct PoolCallState {
    std::optional<R> value;
    std::exception_ptr error;
};
template <> struct PoolCallState<void> {
    std::exception_ptr error;
};

template <typename Fn, typename R> class PoolCallRunnable : public QRunnable {
public:
    PoolCallRunnable(Fn fn, std::shared_ptr<PoolCallState<R>> state, std::coroutine_handle<> handle, QObject *context)
        : m_fn(std::move(fn)), m_state(std::move(state)), m_handle(handle), m_context(context) {}

    void run() override {
        try {
            if constexpr (std::is_void_v<R>)
                m_fn();
            else
                m_state->value.emplace(m_fn());
        } catch (...) {
            m_state->error = std::current_exception();
        }
        // The only thing that crosses back: one queued call, with nothing of ours touched after it.
        const std::coroutine_handle<> handle = m_handle;
        QMetaObject::invokeMethod(
            m_context, [handle] { handle.resume(); }, Qt::QueuedConnection);
    }

private:
    Fn m_fn;
    std::shared_ptr<PoolCallState<R>> m_state;
    std::coroutine_handle<> m_handle;
    QObject *m_context;
};

} // namespace detail

// Runs `fn()` on `pool` and resumes the awaiting coroutine on its own thread with the
// result (or rethrows what `fn` threw). Cheaper than a QFuture and its watcher: one
// job for the pool and one queued call back, which matters for work of a few
// microseconds done thousands of times. The awaiting thread needs a running event loop.
template <typename Fn> QCoro::Task<std::invoke_result_t<Fn &>> runInPool(QThreadPool &pool, Fn fn) {
    using R = std::invoke_result_t<Fn &>;
    using State = detail::PoolCallState<R>;
    // A named awaiter holding plain pointers: GCC 12 mishandles temporaries with
    // destructors inside a co_await expression.
    struct Awaiter {
        QThreadPool *pool;
        Fn *fn;
        std::shared_ptr<State> *state;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) {
            pool->start(new detail::PoolCallRunnable<Fn, R>(std::move(*fn), *state, handle,
                                                             detail::threadResumeContext()));
        }
        void await_resume() const noexcept {}
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    Awaiter awaiter{&pool, &fn, &state};
    if constexpr (std::is_void_v<R>) {
        co_await awaiter;
        if (state->error)
            std::rethrow_exception(state->error);
    } else {
        co_await awaiter;
        if (state->error)
            std::rethrow_exception(state->error);
        R value = std::move(*state->value);
        co_return value;
    }
}

// Workers for short blocking file-system calls (stat, mkdir, readdir). A folder on
// a hung network mount blocks one of these, never the event loop.
QThreadPool &fileSystemPool();

} // namespace mv
