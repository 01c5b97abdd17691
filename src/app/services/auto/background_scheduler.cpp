/*
 * Registers or removes the periodic background task through a PeriodicTaskScheduler, for the
 * process-wide instance a systemd user timer. Each sync goes through init first, which does its
 * work until it has succeeded once; after a failure sync gives up without touching the task.
 * Exceptions from the system end as log lines, so a caller cannot tell a refusal from a success.
 */
#include "app/services/auto/background_scheduler.h"

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/services/auto/systemd_user_timer.h"

namespace mv {
namespace {
const QString kBackgroundSchedulerTag = QStringLiteral("bg");
}

BackgroundScheduler &BackgroundScheduler::instance() {
    // Allocated once and never deleted, so no destructor runs during exit, when other static
    // objects may already be gone.
    static BackgroundScheduler *scheduler = new BackgroundScheduler(std::make_unique<SystemdUserTimer>());
    return *scheduler;
}

BackgroundScheduler::BackgroundScheduler(std::unique_ptr<PeriodicTaskScheduler> system)
    : m_system(std::move(system)) {}

QCoro::Task<> BackgroundScheduler::init() {
    if (m_initialised)
        co_return;
    std::exception_ptr error;
    try {
        QCoro::Task<> initialising = m_system->init();
        co_await std::move(initialising);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // Left uninitialised: the next sync tries again.
        Log::w(kBackgroundSchedulerTag, QStringLiteral("background task scheduler initialisation failed: %1").arg(describeError(error)));
        co_return;
    }
    m_initialised = true;
}

QCoro::Task<> BackgroundScheduler::sync(bool enabled, bool allWifi) {
    QCoro::Task<> initialising = init();
    co_await std::move(initialising);
    if (!m_initialised)
        co_return;
    std::exception_ptr error;
    try {
        if (!enabled) {
            QCoro::Task<> cancelling = m_system->cancel();
            co_await std::move(cancelling);
            Log::i(kBackgroundSchedulerTag, QStringLiteral("periodic background job cancelled"));
        } else {
            // Also called when the task is already registered: this is how a changed allWifi
            // reaches the system. With allWifi false the pass may use any connection.
            QCoro::Task<> scheduling = m_system->schedule(/*unmeteredOnly=*/allWifi);
            co_await std::move(scheduling);
            Log::i(kBackgroundSchedulerTag, QStringLiteral("periodic background job registered (%1)").arg(m_system->name()));
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error)
        Log::w(kBackgroundSchedulerTag, QStringLiteral("could not schedule the background job: %1").arg(describeError(error)));
}

} // namespace mv
