/*
 * Converts rows of the history table into plain run values and words them for display. The model
 * converts the rows once, when they are set, so painting and formatting work on typed fields and
 * do not go back to the database rows.
 */
#include "app/state/transfers/history_rows.h"

#include "app/core/format.h"

#include <QDateTime>

namespace mv {
namespace {

// A missing column, a null and a value of another type all give nullopt, leaving the caller to
// choose between 0 and absent.
std::optional<std::int64_t> rowWholeNumber(const sql::Row &row, QStringView name)
{
    if (!row.contains(name))
        return std::nullopt;
    const sql::Value &v = row[name];
    if (!v.isInteger())
        return std::nullopt;
    return v.toInt64();
}

} // namespace

HistoryRun HistoryRun::from(const sql::Row &row)
{
    HistoryRun run;
    if (row.contains(u"target_name") && row[u"target_name"].isText())
        run.targetName = row[u"target_name"].toText();
    run.succeeded = rowWholeNumber(row, u"succeeded").value_or(0);
    run.skipped = rowWholeNumber(row, u"skipped").value_or(0);
    run.failed = rowWholeNumber(row, u"failed").value_or(0);
    run.bytes = rowWholeNumber(row, u"bytes").value_or(0);
    // Only exactly 1 counts as automatic; 0, 2 or a missing value read as false.
    run.automatic = rowWholeNumber(row, u"automatic").value_or(0) == 1;
    run.startedMs = rowWholeNumber(row, u"started_at").value_or(0);
    // Kept optional, so that a run without an end differs from one that ended at 0.
    run.finishedMs = rowWholeNumber(row, u"finished_at");
    return run;
}

QString HistoryRun::startText() const
{
    return QDateTime::fromMSecsSinceEpoch(startedMs).toLocalTime().toString(QStringLiteral("dd/MM/yyyy \u00B7 HH:mm"));
}

std::optional<QString> HistoryRun::durationText() const
{
    if (!finishedMs)
        return std::nullopt;
    // A start of 1000 and a finish of 3500 give 2500 ms, passed on as 2500000 microseconds. A
    // start of 5000 and a finish of 3000 give -2000, raised to 0.
    const std::int64_t ms = std::max<std::int64_t>(0, *finishedMs - startedMs);
    return formatDuration(std::chrono::microseconds(ms * 1000));
}

QStringList HistoryRun::statusParts() const
{
    // The sent count appears even at 0: with two failures the parts are "0 sent", "2 failed" and
    // the bytes.
    QStringList parts{QStringLiteral("%1 sent").arg(succeeded)};
    if (skipped > 0)
        parts << QStringLiteral("%1 skipped").arg(skipped);
    if (failed > 0)
        parts << QStringLiteral("%1 failed").arg(failed);
    parts << formatBytes(bytes);
    return parts;
}

void HistoryRunsModel::setRows(const QList<sql::Row> &rows)
{
    // Views must not use old indexes while the rows are swapped, so the whole replacement sits
    // between the two reset calls.
    beginResetModel();
    m_runs.clear();
    m_runs.reserve(rows.size());
    for (const sql::Row &row : rows)
        m_runs.append(HistoryRun::from(row));
    endResetModel();
}

// The list is flat: a valid parent is a row, and rows have no children.
int HistoryRunsModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_runs.size()); }

QVariant HistoryRunsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_runs.size() || role != Qt::DisplayRole)
        return {};
    return m_runs[index.row()].targetName;
}

QString runsText(qsizetype n)
{
    return n == 1 ? QStringLiteral("1 run") : QStringLiteral("%1 runs").arg(n);
}

} // namespace mv
