/*
 * Lets several coroutines wait on one run of a read. join starts it through drive, which records
 * the outcome in a shared Attempt and resumes everyone waiting; a success sets the done flag for
 * good, while a failure leaves the next join free to start anew.
 */
#include "app/state/common/first_load.h"

#include "app/core/launch.h"

#include <coroutine>
#include <exception>
#include <vector>

namespace mv {

struct FirstLoad::Attempt {
    bool finished = false;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;
};

namespace {
// A named awaiter with a raw pointer: GCC 12 may destroy a temporary built inside a
// co_await expression twice.
template <typename A> struct FirstLoadFinished {
    A *attempt;
    bool await_ready() const noexcept { return attempt->finished; }
    void await_suspend(std::coroutine_handle<> waiter) { attempt->waiters.push_back(waiter); }
    void await_resume() const noexcept {}
};
} // namespace

// m_done refers into the shared flag, which drive also holds, so a read that ends after this
// object is gone still writes to live memory.
FirstLoad::FirstLoad() : m_doneFlag(std::make_shared<bool>(false)), m_done(*m_doneFlag) {}
FirstLoad::~FirstLoad() = default;

QCoro::Task<> FirstLoad::drive(QCoro::Task<> task, std::shared_ptr<Attempt> attempt, std::shared_ptr<bool> done) {
    try {
        co_await std::move(task);
        *done = true;
    } catch (...) {
        attempt->error = std::current_exception();
    }
    attempt->finished = true;
    const auto waiters = std::exchange(attempt->waiters, {});
    for (const auto waiter : waiters)
        waiter.resume();
}

QCoro::Task<> FirstLoad::join(Read read) {
    if (m_done)
        co_return;
    if (!m_current || (m_current->finished && m_current->error)) {
        const auto attempt = std::make_shared<Attempt>();
        m_current = attempt;
        QCoro::Task<> task = read();
        launch(drive(std::move(task), attempt, m_doneFlag), QStringLiteral("app"));
    }
    // The local copy keeps the attempt alive if a retry replaces m_current during the wait.
    const std::shared_ptr<Attempt> attempt = m_current;
    FirstLoadFinished<Attempt> finished{attempt.get()};
    co_await finished;
    if (attempt->error)
        std::rethrow_exception(attempt->error);
}

QCoro::Task<> FirstLoad::joinRetrying(Read read) {
    if (m_current && m_current->finished && m_current->error) {
        // The earlier read failed: this one is the retry.
        QCoro::Task<> retry = join(read);
        co_await std::move(retry);
        co_return;
    }
    bool failed = false;
    try {
        QCoro::Task<> first = join(read);
        co_await std::move(first);
    } catch (...) {
        failed = true;
    }
    if (!failed)
        co_return;
    // co_await is not allowed inside a catch block, hence the flag. If another waiter's retry is
    // already running, this joins it.
    QCoro::Task<> second = join(read);
    co_await std::move(second);
}

} // namespace mv
