/*
 * Two delayed steps, each started by the one before, lead from settled start-up to ready to a
 * dismissed intro; the flags make repeated calls harmless.
 */
#include "app/state/shell/intro_sequence.h"

#include <algorithm>

namespace mv {

IntroSequence::IntroSequence(Now now, After after, QObject *parent)
    : QObject(parent), m_now(std::move(now)), m_after(std::move(after)), m_createdAt(m_now())
{
}

void IntroSequence::bootstrapped()
{
    if (m_ready || m_settled)
        return;
    m_settled = true;
    // Created at 1000 and settled at 2200, 1800 ms remain; settled at 4500, the rest is -500 and
    // ready follows at once.
    const std::int64_t rest = kMinimumIntro.count() - (m_now() - m_createdAt);
    if (rest <= 0) {
        becomeReady();
        return;
    }
    m_after(std::chrono::milliseconds(rest), this, [this] { becomeReady(); });
}

void IntroSequence::becomeReady()
{
    if (m_ready)
        return;
    m_ready = true;
    Q_EMIT readyChanged();
    m_after(kReadyHold, this, [this] { dismissIntro(); });
}

void IntroSequence::dismissIntro()
{
    if (!m_showIntro)
        return;
    m_showIntro = false;
    Q_EMIT introDismissed();
}

} // namespace mv
