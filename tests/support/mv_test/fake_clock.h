#pragma once

#include "clock/clock.h"

#include <map>
#include <mutex>

namespace mv::test {

// A clock that moves only when told. Timers fire inside `advance`, in time order,
// each seeing `now()` at its own due time.
class FakeClock : public Clock {
public:
    explicit FakeClock(Timestamp start = Timestamp::fromMs(1'700'000'000'000));

    Timestamp now() const override;
    std::int64_t monotonicMs() const override;
    std::shared_ptr<TimerHandle> schedule(std::chrono::milliseconds delay, QObject *context,
                                          std::function<void()> fn) override;

    void advance(std::chrono::milliseconds by);
    void setNow(Timestamp t);
    int pendingTimers() const;

private:
    struct Timer;
    mutable std::mutex m_mutex;
    Timestamp m_now;
    std::int64_t m_monotonicMs = 1'000'000;
    std::uint64_t m_seq = 0;
    std::multimap<std::pair<std::int64_t, std::uint64_t>, std::shared_ptr<Timer>> m_timers;
};

} // namespace mv::test
