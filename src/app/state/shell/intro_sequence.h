#pragma once

#include "clock/clock.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace mv {

// The shell's start-up and intro, as a state machine. The intro shows from the
// shell's creation; once the start-up task has settled (done or failed alike) and
// at least kMinimumIntro has passed since creation, the sequence turns ready, and
// kReadyHold later it dismisses the intro. A tap dismisses it at once; start-up goes
// on behind the shell and its later `ready` dismisses nothing again. Neither flag
// ever goes back. The timers are tied to this object: once it is gone, none fires.
class IntroSequence : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kMinimumIntro{3000};
    static constexpr std::chrono::milliseconds kReadyHold{550};

    using Now = std::function<std::int64_t()>;
    using After = std::function<std::shared_ptr<TimerHandle>(std::chrono::milliseconds, QObject *context,
                                                             std::function<void()>)>;

    // Created now: the minimum intro time counts from here.
    IntroSequence(Now now, After after, QObject *parent = nullptr);

    bool showIntro() const { return m_showIntro; }
    bool ready() const { return m_ready; }
    std::int64_t createdAt() const { return m_createdAt; }

    // The start-up task settled. Only the first call counts.
    void bootstrapped();
    // The intro goes now, unless it has gone already.
    void dismissIntro();

Q_SIGNALS:
    void readyChanged();
    void introDismissed();

private:
    void becomeReady();

    Now m_now;
    After m_after;
    std::int64_t m_createdAt;
    bool m_showIntro = true;
    bool m_ready = false;
    bool m_settled = false;
};

} // namespace mv
