#pragma once

#include <coroutine>
#include <memory>

namespace mv {

// A one-shot wake-up for one waiting coroutine, fired by a signal, a timer or whoever
// comes first. The first `fire` wakes the waiter on a later turn of the event loop,
// never inside the caller's stack; later fires do nothing, and a wait after the fire
// passes at once. Keep the awaiter named: `auto w = shot.wait(); co_await w;`.
class OneShot {
public:
    struct Awaiter {
        OneShot *shot;
        bool await_ready() const noexcept;
        void await_suspend(std::coroutine_handle<> waiter);
        void await_resume() const noexcept {}
    };

    OneShot();
    void fire();
    bool fired() const;
    Awaiter wait() { return Awaiter{this}; }

private:
    struct State {
        bool fired = false;
        std::coroutine_handle<> waiter;
    };
    std::shared_ptr<State> m_state;
};

} // namespace mv
