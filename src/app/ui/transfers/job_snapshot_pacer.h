#pragma once

#include "app/state/transfers/job_items_model.h"
#include "app/ui/widgets/ui_clock.h"

#include <QObject>

#include <memory>

namespace mv {

// Hands the engine's snapshots to a job items model at most once a frame: between
// frames only the newest is kept, and the frame after the last one always shows it.
// Asks for frames only while a snapshot waits.
class JobSnapshotPacer : public QObject {
    Q_OBJECT
public:
    explicit JobSnapshotPacer(JobItemsModel &model, QObject *parent = nullptr);

    void push(std::shared_ptr<const TransferJob> job);

Q_SIGNALS:
    // After a frame made a kept snapshot current (the model's job).
    void shown();

private:
    JobItemsModel &m_model;
    FrameRequest m_frames;
};

} // namespace mv
