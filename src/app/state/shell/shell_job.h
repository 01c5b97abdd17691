#pragma once

#include "app/core/providers.h"
#include "app/data/models/transfer_job.h"

#include <QString>

#include <memory>

namespace mv {

// The transfer job as the shell shows it. A provider with no value yet, or with an
// error, counts as no job. A job is active while running or paused.
struct ShellJob {
    std::shared_ptr<const TransferJob> job;

    static ShellJob of(const AsyncValue<std::shared_ptr<const TransferJob>> &state);

    bool active() const { return running() || paused(); }
    bool running() const { return job && job->state() == JobState::running; }
    bool paused() const { return job && job->state() == JobState::paused; }
    int completed() const { return job ? job->completed() : 0; }
    int total() const { return job ? static_cast<int>(job->items().size()) : 0; }
    // "<completed>/<total>": the Activity tab's counter while running.
    QString counter() const;
    // The status strip: "Transferring · <completed>/<total>" while running, else "Idle".
    QString statusText() const;
    // The mini bar's second line: "<completed>/<total> · <bytes sent>".
    QString progressLine() const;
};

} // namespace mv
