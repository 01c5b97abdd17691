#pragma once

#include <QCoro/QCoroTask>
#include <QCoreApplication>
#include <QString>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

namespace mv::test {

namespace detail {
template <typename T>
QCoro::Task<> capture(QCoro::Task<T> task, std::optional<T> *result, std::exception_ptr *error, bool *done,
                      QEventLoop *loop) {
    try {
        result->emplace(co_await std::move(task));
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}

inline QCoro::Task<> captureVoid(QCoro::Task<> task, std::exception_ptr *error, bool *done, QEventLoop *loop) {
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}

inline void runLoop(QEventLoop &loop, const bool &done, std::chrono::milliseconds timeout) {
    if (done)
        return;
    bool timedOut = false;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        loop.quit();
    });
    timer.start(timeout);
    loop.exec();
    if (timedOut && !done)
        qFatal("test coroutine did not finish within %lld ms", static_cast<long long>(timeout.count()));
}
} // namespace detail

// Runs the event loop until `task` finishes; answers its value or rethrows its error.
// A task that hangs ends the test process (its frame still points at this stack).
template <typename T> T runSync(QCoro::Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    QEventLoop loop;
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    detail::capture(std::move(task), &result, &error, &done, &loop);
    detail::runLoop(loop, done, timeout);
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

inline void runSync(QCoro::Task<> task, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    QEventLoop loop;
    std::exception_ptr error;
    bool done = false;
    detail::captureVoid(std::move(task), &error, &done, &loop);
    detail::runLoop(loop, done, timeout);
    if (error)
        std::rethrow_exception(error);
}

// Processes events until `condition` holds or the time runs out; answers the condition.
// The default only ends a hang: a busy machine may take seconds for what is quick idle.
inline bool processEventsUntil(const std::function<bool()> &condition,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    QDeadlineTimer deadline(timeout);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Lets every already-queued event run.
// A resume-token callback for a transport under test: hands each token to `sink`
// and is done at once.
inline QCoro::Task<> doneTask() { co_return; }
inline std::function<QCoro::Task<>(std::optional<QString>)>
tokensTo(std::function<void(const std::optional<QString> &)> sink) {
    if (!sink)
        return {};
    return [sink = std::move(sink)](std::optional<QString> token) {
        sink(token);
        return doneTask();
    };
}

inline void drainEvents() {
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

} // namespace mv::test
