/*
 * Each push leaves a job with the model and requests a frame, whose callback applies it.
 */
#include "app/ui/transfers/job_snapshot_pacer.h"

namespace mv {

JobSnapshotPacer::JobSnapshotPacer(JobItemsModel &model, QObject *parent)
    : QObject(parent), m_model(model), m_frames(this, [this](std::int64_t) {
          // Stopped before shown() goes out, so a push from a connected slot can start the next
          // frame.
          m_frames.stop();
          if (m_model.applyPending())
              Q_EMIT shown();
      })
{
}

void JobSnapshotPacer::push(std::shared_ptr<const TransferJob> job)
{
    m_model.offer(std::move(job));
    m_frames.start();
}

} // namespace mv
