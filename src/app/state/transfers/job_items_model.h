#pragma once

#include "app/data/models/transfer_job.h"

#include <QAbstractListModel>

#include <memory>

namespace mv {

// The items of the current transfer job as a list model, one row per item in job
// order. Snapshots arrive far more often than a screen repaints, so `offer` only
// keeps the newest one and `applyPending` (called once a frame) makes it current.
// A snapshot of the same job is compared with the shown one through the item
// vectors' shared structure and reported as dataChanged for the changed rows only;
// another job, or none, resets the model.
class JobItemsModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        StateRole = Qt::UserRole + 1, // int, transfer::ItemState
        ProgressRole,                 // double in 0..1
        StatusTextRole,               // the status line's text
        AssetIdRole,
    };

    explicit JobItemsModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    // Display: the asset's title, or its id when it has none.
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    // The shown job; null without one.
    const std::shared_ptr<const TransferJob> &job() const { return m_job; }
    const TransferItem &item(int row) const { return m_job->items()[std::size_t(row)]; }

    // Keeps `job` (null: no job) as the snapshot to show next, replacing any not yet
    // shown.
    void offer(std::shared_ptr<const TransferJob> job);
    bool hasPending() const { return m_hasPending; }
    // Shows the kept snapshot, if any. Returns whether there was one.
    bool applyPending();
    // Shows `job` now.
    void setJob(std::shared_ptr<const TransferJob> job);

    // Leaf pairs compared by the last same-job update (0 after a reset).
    std::size_t lastLeavesCompared() const { return m_lastLeaves; }

    static QString titleOf(const TransferItem &item);
    static QString statusText(const TransferItem &item);
    static double clampedProgress(double progress);

private:
    std::shared_ptr<const TransferJob> m_job;
    std::shared_ptr<const TransferJob> m_pending;
    bool m_hasPending = false;
    std::size_t m_lastLeaves = 0;
};

} // namespace mv
