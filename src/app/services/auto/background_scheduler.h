#pragma once

#include "app/services/service_interfaces.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

namespace mv {

// The system's facility for a periodic task that starts the program's headless
// background pass. Each operation throws when the system refuses.
class PeriodicTaskScheduler {
public:
    virtual ~PeriodicTaskScheduler() = default;
    // Makes sure the facility can be used at all.
    virtual QCoro::Task<> init() = 0;
    // Registers the task, or updates it to these settings; `unmeteredOnly`: the pass
    // runs only on an unmetered network.
    virtual QCoro::Task<> schedule(bool unmeteredOnly) = 0;
    // Removes the task; nothing happens when none is registered.
    virtual QCoro::Task<> cancel() = 0;
    // How the log names it.
    virtual QString name() const = 0;
};

// Keeps the periodic background task in step with the schedule rules: registered
// while at least one is enabled, cancelled otherwise. Failures are logged; schedule
// rules then run only while the app is open.
class BackgroundScheduler : public BackgroundSchedulerApi {
public:
    // The process-wide scheduler over a systemd user timer.
    static BackgroundScheduler &instance();

    explicit BackgroundScheduler(std::unique_ptr<PeriodicTaskScheduler> system);

    QCoro::Task<> init();
    QCoro::Task<> sync(bool enabled, bool allWifi) override;

private:
    std::unique_ptr<PeriodicTaskScheduler> m_system;
    bool m_initialised = false;
};

} // namespace mv
