#include "app/data/repos/save_queue.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>

#include <exception>

namespace mv {

// Opens when one save has ended; the next save waits for it. The waiter resumes from
// the event loop, not inside the save that just ended.
class SaveQueue::Gate {
public:
    bool isOpen() const { return m_open; }

    void open() {
        m_open = true;
        if (const auto waiter = std::exchange(m_waiter, {}))
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
    }

    auto opened() {
        struct Awaiter {
            Gate *gate;
            bool await_ready() const noexcept { return gate->m_open; }
            void await_suspend(std::coroutine_handle<> waiter) noexcept { gate->m_waiter = waiter; }
            void await_resume() const noexcept {}
        };
        return Awaiter{this};
    }

private:
    bool m_open = false;
    std::coroutine_handle<> m_waiter; // only the next save waits on a gate
};

SaveQueue::SaveQueue() = default;
SaveQueue::~SaveQueue() = default;

QCoro::Task<> SaveQueue::run(std::function<QCoro::Task<>()> work) {
    const std::shared_ptr<Gate> previous = m_tail;
    const auto mine = std::make_shared<Gate>();
    m_tail = mine;
    if (previous)
        co_await previous->opened();

    std::exception_ptr error;
    try {
        QCoro::Task<> task = work();
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    mine->open();
    if (error)
        std::rethrow_exception(error);
}

} // namespace mv
