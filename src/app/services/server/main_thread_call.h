#pragma once

// Calls into services that live on the event loop's thread, made from the server's
// own threads: the call starts over there, the server's thread waits for its answer.

#include "app/core/launch.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace mv::server {

// The other thread gave no answer in time.
class CallTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace detail {

template <typename T> struct CallSlot {
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
};

// A named function with parameters by value, not a capturing lambda: GCC 12 may
// destroy a coroutine lambda's captures twice.
template <typename T>
QCoro::Task<> runAndHandBack(std::function<QCoro::Task<T>()> start, std::shared_ptr<CallSlot<T>> slot) {
    std::optional<T> value;
    std::exception_ptr error;
    try {
        QCoro::Task<T> task = start();
        value.emplace(co_await std::move(task));
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard lock(slot->mutex);
        slot->value = std::move(value);
        slot->error = error;
        slot->done = true;
    }
    slot->ready.notify_all();
}

// Posts `run` to `context`'s thread; throws when that is the calling thread, whose
// wait would never end.
void post(QObject *context, std::function<void()> run);
// "no answer within 60 s"
std::string noAnswerText(std::chrono::milliseconds limit);

} // namespace detail

// Starts `start()` on the thread of `context` and waits for its value, rethrowing
// its error. Throws CallTimeout after `limit` without an answer; the call then runs
// on and its answer is dropped.
template <typename T>
T callOn(QObject *context, std::function<QCoro::Task<T>()> start, std::chrono::milliseconds limit) {
    auto slot = std::make_shared<detail::CallSlot<T>>();
    detail::post(context, [start = std::move(start), slot] { launch(detail::runAndHandBack<T>(start, slot)); });
    std::unique_lock lock(slot->mutex);
    if (!slot->ready.wait_for(lock, limit, [&] { return slot->done; }))
        throw CallTimeout(detail::noAnswerText(limit));
    if (slot->error)
        std::rethrow_exception(slot->error);
    return std::move(*slot->value);
}

} // namespace mv::server
