/*
 * Shows the items of one transfer job as rows and moves it from snapshot to snapshot. An offered
 * snapshot waits until applyPending hands it to setJob, which either resets the model or announces
 * just the rows that differ. Row texts are worked out on request from the shown job.
 */
#include "app/state/transfers/job_items_model.h"

#include "app/core/format.h"
#include "photolib/asset.h"

#include <cmath>

namespace mv {

JobItemsModel::JobItemsModel(QObject *parent) : QAbstractListModel(parent) {}

int JobItemsModel::rowCount(const QModelIndex &parent) const {
    if (parent.isValid() || !m_job)
        return 0;
    return int(m_job->items().size());
}

QVariant JobItemsModel::data(const QModelIndex &index, int role) const {
    // Without a job rowCount is 0, so this check also keeps item() from dereferencing a null job.
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return {};
    const TransferItem &it = item(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return titleOf(it);
    case StateRole:
        return int(it.state());
    case ProgressRole:
        return clampedProgress(it.progress());
    case StatusTextRole:
        return statusText(it);
    case AssetIdRole:
        return it.asset() ? it.asset()->id : QString();
    default:
        return {};
    }
}

void JobItemsModel::offer(std::shared_ptr<const TransferJob> job) {
    m_pending = std::move(job);
    // A separate flag is needed because a null job is a valid offer, meaning that no job is to be
    // shown.
    m_hasPending = true;
}

bool JobItemsModel::applyPending() {
    if (!m_hasPending)
        return false;
    m_hasPending = false;
    setJob(std::move(m_pending));
    m_pending.reset();
    return true;
}

void JobItemsModel::setJob(std::shared_ptr<const TransferJob> job) {
    // The sizes must match too, since dataChanged cannot express added or removed rows: the same
    // id going from 10 to 12 items resets the model. So does a null job on either side.
    const bool sameJob = m_job && job && m_job->id() == job->id() && m_job->items().size() == job->items().size();
    if (!sameJob) {
        beginResetModel();
        m_job = std::move(job);
        m_lastLeaves = 0;
        endResetModel();
        return;
    }
    // Keeps the old items for the comparison, as the next line may release the job that held them.
    const TransferJob::Items before = m_job->items();
    // Replaced before any signal goes out, so a view that reads rows in response gets the new
    // values.
    m_job = std::move(job);
    // Runs of neighbouring changed rows go out as one range.
    int first = -1, last = -1;
    // Sends the open run, if there is one; `first` is -1 until a changed row has been seen.
    auto flush = [&] {
        if (first >= 0)
            Q_EMIT dataChanged(index(first), index(last));
    };
    // Changed rows 2, 3, 4 and 7 go out as two ranges, 2 to 4 and 7 alone.
    m_lastLeaves = before.diff(m_job->items(), [&](std::size_t i) {
        const int row = int(i);
        if (first >= 0 && row == last + 1) {
            last = row;
            return;
        }
        flush();
        first = last = row;
    });
    // The last run has no later row to close it, so it is sent here.
    flush();
}

QString JobItemsModel::titleOf(const TransferItem &item) {
    if (!item.asset())
        return {};
    return item.asset()->title.isEmpty() ? item.asset()->id : item.asset()->title;
}

double JobItemsModel::clampedProgress(double progress) {
    // NaN compares false with both bounds, so the clamp would let it through to the view and to
    // the rounding in statusText.
    if (std::isnan(progress))
        return 0;
    return std::clamp(progress, 0.0, 1.0);
}

QString JobItemsModel::statusText(const TransferItem &item) {
    using transfer::ItemState;
    switch (item.state()) {
    case ItemState::queued:
        return QStringLiteral("Waiting");
    case ItemState::preparing:
        return QStringLiteral("Preparing");
    case ItemState::uploading:
        // A progress of 0.426 shows as 43%; clamping first keeps the figure within 0 to 100.
        return QStringLiteral("%1% · %2 of %3")
            .arg(std::lround(clampedProgress(item.progress()) * 100))
            .arg(formatBytes(item.bytesSent()), formatBytes(item.bytesTotal()));
    case ItemState::done:
        return item.remotePath() ? *item.remotePath() : QStringLiteral("Sent");
    case ItemState::failed:
        return item.error() ? *item.error() : QStringLiteral("Failed");
    case ItemState::skipped:
        return QStringLiteral("Already sent");
    }
    // Reached only by a value outside the states listed above.
    return {};
}

} // namespace mv
