/*
 * Runs functions on a thread pool from coroutines and checks that results and exceptions come back
 * to the awaiting thread. A helper coroutine notes the thread that computed and the thread that
 * resumed, so that the tests can compare both with their own.
 */
#include "app/core/run_in_pool.h"

#include "mv_test/async.h"

#include <gtest/gtest.h>

#include <QThread>

#include <memory>
#include <stdexcept>
#include <vector>

namespace mv {
namespace {

struct Seen {
    QThread *worker = nullptr;
    QThread *resumed = nullptr;
};

// The coroutine keeps just the pointer to seen, which must stay valid until the task has finished.
QCoro::Task<int> square(QThreadPool &pool, int n, Seen *seen) {
    QCoro::Task<int> computing = runInPool(pool, [n, seen] {
        seen->worker = QThread::currentThread();
        return n * n;
    });
    const int value = co_await computing;
    seen->resumed = QThread::currentThread();
    co_return value;
}

TEST(RunInPool, AnswersOnTheAwaitingThreadWhatTheWorkerComputed) {
    QThreadPool pool;
    Seen seen;
    EXPECT_EQ(test::runSync(square(pool, 7, &seen)), 49);
    EXPECT_NE(seen.worker, QThread::currentThread());
    EXPECT_EQ(seen.resumed, QThread::currentThread());

    // Many at once, each with its own answer; a move-only result passes through.
    std::vector<QCoro::Task<int>> tasks;
    // Sized before the tasks start, because they hold pointers to the elements and a growing
    // vector would move them.
    std::vector<Seen> seens(50);
    for (int i = 0; i < 50; ++i)
        tasks.push_back(square(pool, i, &seens[static_cast<std::size_t>(i)]));
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(test::runSync(std::move(tasks[static_cast<std::size_t>(i)])), i * i);
    auto owned = test::runSync(runInPool(pool, [] { return std::make_unique<int>(5); }));
    ASSERT_TRUE(owned);
    EXPECT_EQ(*owned, 5);
}

TEST(RunInPool, RethrowsWhatTheWorkerThrew) {
    QThreadPool pool;
    // The return type is spelled out because a lambda that just throws would deduce void, which
    // the last check covers.
    EXPECT_THROW(test::runSync(runInPool(pool, []() -> int { throw std::runtime_error("disk gone"); })),
                 std::runtime_error);
    bool ran = false;
    test::runSync(runInPool(pool, [&ran] { ran = true; }));
    EXPECT_TRUE(ran);
    EXPECT_THROW(test::runSync(runInPool(pool, [] { throw std::logic_error("bad"); })), std::logic_error);
}

} // namespace
} // namespace mv
