#pragma once

#include "app/ui/widgets/ui_clock.h"

#include <map>

class QAnimationDriver;

namespace mv::test {

// A UI clock that moves only in advance(): it sends a frame every 16 ms of fake time
// (while asked for), fires timers at their due time, and drives Qt's own
// animations through an animation driver on the same time.
class FakeUiClock : public UiClock {
    Q_OBJECT
public:
    FakeUiClock();
    ~FakeUiClock() override;
    std::int64_t nowMs() const override { return m_now; }
    std::shared_ptr<TimerHandle> singleShot(std::chrono::milliseconds delay, QObject *context,
                                            std::function<void()> fn) override;
    void advance(std::chrono::milliseconds by);
    int pendingTimers() const;

protected:
    void framesWanted(bool) override {}

private:
    struct Timer;
    std::int64_t m_now = 0;
    std::int64_t m_lastFrame = 0;
    std::uint64_t m_seq = 0;
    std::multimap<std::pair<std::int64_t, std::uint64_t>, std::shared_ptr<Timer>> m_timers;
    QAnimationDriver *m_driver;
};

} // namespace mv::test
