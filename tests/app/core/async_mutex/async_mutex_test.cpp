/*
 * Drives AsyncMutex with coroutines that stop at latches, so the test decides when the lock's
 * owner may go on. collect queues a step on the mutex and turns its value or exception into text,
 * while step notes in a shared trace when it enters and leaves. The order of the trace then shows
 * whether two actions ever overlapped. The tasks hold pointers to the mutex, latches and vectors,
 * so those locals have to outlive them.
 */
#include "app/core/async_mutex.h"

#include "mv_test/async.h"
#include "mv_test/latch.h"

#include <gtest/gtest.h>

#include <QString>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace mv {
namespace {

using test::Latch;

QCoro::Task<int> step(std::vector<QString> *trace, QString name, Latch *latch, int value) {
    trace->push_back(name + QStringLiteral(" in"));
    auto awaiter = latch->wait();
    co_await awaiter;
    trace->push_back(name + QStringLiteral(" out"));
    // The failure comes after the "out" entry, so a failing action leaves the same trace as one
    // that succeeds.
    if (value < 0)
        throw std::runtime_error("boom");
    co_return value;
}

QCoro::Task<> collect(AsyncMutex *mutex, std::vector<QString> *trace, QString name, Latch *latch, int value,
                      std::vector<QString> *results) {
    try {
        // The lambda only creates the step when the mutex calls it. Calling step directly here
        // would write "in" at once, whoever held the lock.
        const int got = co_await mutex->run([=] { return step(trace, name, latch, value); });
        results->push_back(name + QStringLiteral("=") + QString::number(got));
    } catch (const std::exception &e) {
        results->push_back(name + QStringLiteral(" threw ") + QString::fromUtf8(e.what()));
    }
}

TEST(AsyncMutex, RunsActionsOneAtATimeInArrivalOrderEvenAfterAFailure) {
    AsyncMutex mutex;
    std::vector<QString> trace;
    std::vector<QString> results;
    Latch a, b, c;
    // Each task starts at once and queues on the mutex in call order.
    auto ta = collect(&mutex, &trace, QStringLiteral("a"), &a, 1, &results);
    auto tb = collect(&mutex, &trace, QStringLiteral("b"), &b, -1, &results);
    auto tc = collect(&mutex, &trace, QStringLiteral("c"), &c, 3, &results);
    // Only a is inside. The other two calls are counted as waiting, and their steps have not
    // begun.
    EXPECT_EQ(trace, (std::vector<QString>{QStringLiteral("a in")}));
    EXPECT_EQ(mutex.waiting(), 2u);

    // Opening c first must not let it jump the queue.
    c.open();
    EXPECT_EQ(trace.size(), 1u);
    b.open();
    EXPECT_EQ(trace.size(), 1u);
    a.open();
    // This one call runs the whole queue: a leaves, and b and c find their latches already open,
    // so neither suspends for long. b throws on its way out and c still gets its turn.
    EXPECT_EQ(trace, (std::vector<QString>{QStringLiteral("a in"), QStringLiteral("a out"), QStringLiteral("b in"),
                                           QStringLiteral("b out"), QStringLiteral("c in"), QStringLiteral("c out")}));
    // Each caller gets its own action's outcome. (The next owner is resumed as the lock
    // is released, so callers may see their answers in any order.)
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results,
              (std::vector<QString>{QStringLiteral("a=1"), QStringLiteral("b threw boom"), QStringLiteral("c=3")}));
    EXPECT_FALSE(mutex.locked());
    EXPECT_EQ(mutex.waiting(), 0u);
    test::runSync(std::move(ta));
    test::runSync(std::move(tb));
    test::runSync(std::move(tc));
}

TEST(AsyncMutex, AnActionThatDoesNotSuspendAnswersAtOnceAndVoidActionsWork) {
    AsyncMutex mutex;
    int counter = 0;
    auto bump = [&]() -> QCoro::Task<int> { co_return ++counter; };
    EXPECT_EQ(test::runSync(mutex.run(bump)), 1);
    EXPECT_EQ(test::runSync(mutex.run(bump)), 2);
    test::runSync(mutex.run([&]() -> QCoro::Task<> {
        counter = 10;
        co_return;
    }));
    EXPECT_EQ(counter, 10);
    // The co_return after the throw is unreachable but makes the lambda a coroutine, so the
    // exception travels through the task instead of leaving the call itself.
    EXPECT_THROW(test::runSync(mutex.run([]() -> QCoro::Task<> {
                     throw std::logic_error("no");
                     co_return;
                 })),
                 std::logic_error);
    EXPECT_FALSE(mutex.locked());
}

} // namespace
} // namespace mv
