#pragma once

#include "clock/clock.h"

#include <chrono>
#include <mutex>
#include <vector>

namespace mv::test {

// A clock whose timers fire on the next turn of the event loop, whatever their
// delay, and that keeps the delays it was asked for: the waits a transport makes
// cost a test nothing and can be checked.
class InstantClock : public Clock {
public:
    Timestamp now() const override { return Clock::system().now(); }
    std::int64_t monotonicMs() const override { return Clock::system().monotonicMs(); }
    std::shared_ptr<TimerHandle> schedule(std::chrono::milliseconds delay, QObject *context,
                                          std::function<void()> fn) override {
        {
            std::lock_guard lock(m_mutex);
            m_delays.push_back(delay);
        }
        return Clock::system().schedule(std::chrono::milliseconds(0), context, std::move(fn));
    }

    std::vector<std::chrono::milliseconds> delays() const {
        std::lock_guard lock(m_mutex);
        return m_delays;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_delays.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::chrono::milliseconds> m_delays;
};

} // namespace mv::test
