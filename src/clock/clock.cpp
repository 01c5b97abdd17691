/*
 * Implements the real clock on the standard clocks and Qt's single-shot timers, and builds a
 * coroutine sleep on top of schedule. The timer callback and the suspending coroutine may run on
 * different threads, so sleep lets them meet in a small locked state.
 */
#include "clock/clock.h"

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <coroutine>
#include <mutex>

namespace mv {
namespace {

class SystemTimer : public TimerHandle {
public:
    std::atomic<bool> live{true};
    void cancel() override { live = false; }
    bool pending() const override { return live.load(); }
};

class SystemClock : public Clock {
public:
    Timestamp now() const override { return Timestamp::now(); }

    std::int64_t monotonicMs() const override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }

    std::shared_ptr<TimerHandle> schedule(std::chrono::milliseconds delay, QObject *context,
                                          std::function<void()> fn) override {
        auto handle = std::make_shared<SystemTimer>();
        QObject *target = context ? context : QCoreApplication::instance();
        QPointer<QObject> guard(target);
        auto run = [handle, guard, fn = std::move(fn)] {
            // The exchange lets the callback run once at most. A cancelled timer still expires but
            // stops here, and pending() is already false while fn runs.
            if (!guard || !handle->live.exchange(false))
                return;
            fn();
        };
        // QTimer::singleShot must be called on the context's thread; hop there first.
        QMetaObject::invokeMethod(
            target, [target, delay, run = std::move(run)] { QTimer::singleShot(delay, target, run); },
            Qt::AutoConnection);
        return handle;
    }
};

} // namespace

Clock &Clock::system() {
    static SystemClock clock;
    return clock;
}

QCoro::Task<> Clock::sleep(std::chrono::milliseconds delay, QObject *context) {
    // Shared with the timer callback, so it outlives whichever side finishes first.
    struct State {
        std::mutex mutex;
        bool fired = false;
        std::coroutine_handle<> waiter;
    };
    auto state = std::make_shared<State>();
    schedule(delay, context, [state] {
        std::coroutine_handle<> h;
        {
            std::lock_guard lock(state->mutex);
            state->fired = true;
            h = std::exchange(state->waiter, {});
        }
        // Resumed after the lock is released, so the continuation does not run under the mutex.
        if (h)
            h.resume();
    });
    // A plain pointer in a named awaiter: GCC 12 destroys temporaries inside a
    // co_await expression twice.
    struct Awaiter {
        State *s;
        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<> h) {
            std::lock_guard lock(s->mutex);
            // The timer may fire on another thread before the coroutine gets here. Returning false
            // then continues at once; storing the handle would wait for a callback that has
            // already passed.
            if (s->fired)
                return false;
            s->waiter = h;
            return true;
        }
        void await_resume() const noexcept {}
    };
    Awaiter awaiter{state.get()};
    co_await awaiter;
}

} // namespace mv
