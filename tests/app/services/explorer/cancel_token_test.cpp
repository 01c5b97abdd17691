/*
 * Checks the cancel token's contract on one thread and across two. Callbacks are added first and
 * run by cancel(); from then on the token refuses new ones. The flag can be read from another
 * thread at once, while callbacks wait for the main thread's event loop.
 */
#include "app/services/explorer/cancel_token.h"

#include <QCoreApplication>
#include <QStringList>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace mv;

TEST(CancelTokenTest, CallbacksRunOnceInOrder) {
    auto token = CancelToken::create();
    QStringList ran;
    EXPECT_TRUE(token->addCallback([&] { ran << "a"; }));
    EXPECT_TRUE(token->addCallback([&] { ran << "b"; }));
    EXPECT_FALSE(token->cancelled());
    token->cancel();
    token->cancel();
    EXPECT_TRUE(token->cancelled());
    EXPECT_EQ(ran, (QStringList{"a", "b"}));

    // Too late: refused and never run, so nothing is started after the cancel.
    EXPECT_FALSE(token->addCallback([&] { ran << "late"; }));
    token->cancel();
    EXPECT_EQ(ran, (QStringList{"a", "b"}));
}

TEST(CancelTokenTest, AppendingDuringCancelIsAnError) {
    auto token = CancelToken::create();
    // The inner append throws inside the running callback, and the exception leaves through
    // cancel(); the token is already marked cancelled by then.
    token->addCallback([&] { token->addCallback([] {}); });
    EXPECT_THROW(token->cancel(), std::logic_error);
    EXPECT_TRUE(token->cancelled());
}

TEST(CancelTokenTest, WorkerThreadSeesTheCancel) {
    auto token = CancelToken::create();
    std::atomic<bool> started{false};
    std::atomic<bool> seen{false};
    std::thread worker([&] {
        started = true;
        // The deadline makes an unseen cancel fail the test instead of hanging it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!token->cancelled() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        seen = token->cancelled();
    });
    while (!started)
        std::this_thread::yield();
    token->cancel();
    worker.join();
    EXPECT_TRUE(seen);
}

TEST(CancelTokenTest, CancelFromAWorkerRunsCallbacksOnTheMainThread) {
    auto token = CancelToken::create();
    QThread *ranOn = nullptr;
    token->addCallback([&] { ranOn = QThread::currentThread(); });
    std::thread worker([&] { token->cancel(); });
    worker.join();
    EXPECT_TRUE(token->cancelled());
    // The join turns no event loop, so the callback is still pending here and runs in
    // processEvents() below.
    EXPECT_EQ(ranOn, nullptr);
    QCoreApplication::processEvents();
    EXPECT_EQ(ranOn, QCoreApplication::instance()->thread());
}
