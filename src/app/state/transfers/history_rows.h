#pragma once

#include "app/data/db/sql.h"

#include <QAbstractListModel>
#include <QString>

#include <optional>

namespace mv {

// One run of the history table as the Activity tab shows it. Counts and times that
// are null or not whole numbers read as 0; a finish time that is not a whole number
// reads as absent.
struct HistoryRun {
    QString targetName;
    std::int64_t succeeded = 0, skipped = 0, failed = 0, bytes = 0;
    bool automatic = false;
    std::int64_t startedMs = 0;
    std::optional<std::int64_t> finishedMs;

    static HistoryRun from(const sql::Row &row);

    // "dd/MM/yyyy · HH:mm" in local time.
    QString startText() const;
    // The run's length; none without a finish time, "0s" when the clock went back.
    std::optional<QString> durationText() const;
    // The status line's parts in order: "<n> sent", then "<n> skipped" and "<n> failed"
    // when above 0, then the bytes.
    QStringList statusParts() const;
};

// The history rows as a list model, in the order given (newest start first).
class HistoryRunsModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;
    void setRows(const QList<sql::Row> &rows);
    int rowCount(const QModelIndex &parent = {}) const override;
    // Display: the destination's name.
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    const HistoryRun &run(int row) const { return m_runs[row]; }

private:
    QList<HistoryRun> m_runs;
};

// "1 run", "<n> runs".
QString runsText(qsizetype n);

} // namespace mv
