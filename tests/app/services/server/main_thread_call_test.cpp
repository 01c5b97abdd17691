// Calls from another thread into work that runs on the event loop's thread: the
// answer, the error, the time limit (with the late answer dropped safely) and the
// call that would wait for itself.

#include "app/services/server/main_thread_call.h"

#include "mv_test/async.h"

#include <QCoro/QCoroTimer>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using mv::server::CallTimeout;
using mv::server::callOn;
using mv::test::processEventsUntil;

namespace {

struct Outcome {
    std::optional<int> value;
    std::string error;
    bool timedOut = false;
    bool onLoopThread = false;
};

// Runs `callOn` on a thread of its own while this thread runs its event loop.
Outcome callFromWorker(QObject *context, std::function<QCoro::Task<int>()> start, std::chrono::milliseconds limit) {
    Outcome outcome;
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        try {
            outcome.value = callOn<int>(context, std::move(start), limit);
        } catch (const CallTimeout &e) {
            outcome.timedOut = true;
            outcome.error = e.what();
        } catch (const std::exception &e) {
            outcome.error = e.what();
        }
        finished = true;
    });
    EXPECT_TRUE(processEventsUntil([&] { return finished.load(); }, std::chrono::seconds(20)));
    worker.join();
    return outcome;
}

QCoro::Task<int> answerLater(QThread *expected, bool *onThread) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(5);
    co_await timer;
    *onThread = QThread::currentThread() == expected;
    co_return 42;
}

QCoro::Task<int> failLater() {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(1);
    co_await timer;
    throw std::runtime_error("library index is damaged");
}

// Resumes when the running timer `gate` fires.
QCoro::Task<int> waitFor(QTimer *gate, bool *resumed) {
    co_await *gate;
    *resumed = true;
    co_return 7;
}

TEST(MainThreadCall, AnswersErrorsAndTimeLimit) {
    QObject context;

    bool onThread = false;
    const Outcome answered = callFromWorker(
        &context, [&] { return answerLater(context.thread(), &onThread); }, std::chrono::seconds(10));
    EXPECT_EQ(answered.value, 42);
    EXPECT_TRUE(onThread) << "the work runs on the context's thread";

    const Outcome failed = callFromWorker(&context, [] { return failLater(); }, std::chrono::seconds(10));
    EXPECT_FALSE(failed.value);
    EXPECT_FALSE(failed.timedOut);
    EXPECT_EQ(failed.error, "library index is damaged");

    // No answer in time: the caller gives up; the work finishes later and its answer
    // goes nowhere.
    QTimer gate;
    gate.setSingleShot(true);
    gate.start(std::chrono::minutes(10)); // fired by hand below
    bool resumed = false;
    const Outcome late = callFromWorker(
        &context, [&] { return waitFor(&gate, &resumed); }, std::chrono::milliseconds(50));
    EXPECT_TRUE(late.timedOut);
    EXPECT_EQ(late.error, "no answer within 0.05 s");
    EXPECT_FALSE(resumed);
    gate.start(0);
    EXPECT_TRUE(processEventsUntil([&] { return resumed; }));
    mv::test::drainEvents();
}

TEST(MainThreadCall, ACallFromTheContextsOwnThreadIsRefused) {
    QObject context;
    bool started = false;
    EXPECT_THROW(callOn<int>(
                     &context,
                     [&]() -> QCoro::Task<int> {
                         started = true;
                         return failLater();
                     },
                     std::chrono::seconds(1)),
                 std::logic_error);
    mv::test::drainEvents();
    EXPECT_FALSE(started);
}

} // namespace
