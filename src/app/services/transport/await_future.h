#pragma once

#include <QCoro/QCoroTask>
#include <QFuture>
#include <QFutureWatcher>

#include <coroutine>

namespace mv {

// Waits for a worker's future without blocking the event loop; resumes on the
// awaiting thread. GCC 12 mishandles temporaries with destructors inside a
// co_await expression, so the awaiter is a named local holding a plain pointer,
// and callers keep the returned task in a named local before awaiting it.
template <typename T> QCoro::Task<T> awaitFuture(QFuture<T> future) {
    struct Awaiter {
        QFuture<T> *future;
        bool await_ready() const { return future->isFinished(); }
        void await_suspend(std::coroutine_handle<> handle) {
            auto *watcher = new QFutureWatcher<T>();
            QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, handle] {
                watcher->deleteLater();
                handle.resume();
            });
            watcher->setFuture(*future);
        }
        T await_resume() { return future->result(); }
    };
    Awaiter awaiter{&future};
    co_return co_await awaiter;
}

} // namespace mv
