#include "app/state/settings/log_list_model.h"

#include <QTimer>

namespace mv {

LogListModel::LogListModel(Log &log, Clock &clock, QObject *parent)
    : QAbstractListModel(parent), m_log(log), m_clock(clock), m_lastRefreshMs(clock.monotonicMs() - kMinInterval.count())
{
    LogSnapshot first = log.snapshot();
    m_entries = std::move(first.entries);
    m_added = first.added;
    m_clears = first.clears;
    // Emitted on whichever thread logged: handled on ours.
    connect(&m_log, &Log::revisionChanged, this, &LogListModel::changed, Qt::QueuedConnection);
}

int LogListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_entries.size());
}

QVariant LogListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_entries.size())
        return {};
    const LogEntry &e = m_entries[index.row()];
    switch (role) {
    case Qt::DisplayRole:
        return e.message;
    case LevelRole:
        return int(e.level);
    case TagRole:
        return e.tag;
    case TimeRole:
        return qint64(e.time.ms());
    case SeqRole:
        return e.seq;
    default:
        return {};
    }
}

void LogListModel::changed()
{
    if (m_turnPending || (m_timer && m_timer->pending()))
        return;
    const std::int64_t since = m_clock.monotonicMs() - m_lastRefreshMs;
    if (since >= kMinInterval.count()) {
        // Quiet before: show it on the next loop turn. The context ends it with the model.
        m_turnPending = true;
        QTimer::singleShot(0, this, [this] {
            m_turnPending = false;
            refresh();
        });
        return;
    }
    m_timer = m_clock.schedule(std::chrono::milliseconds(kMinInterval.count() - since), this, [this] { refresh(); });
}

void LogListModel::refresh()
{
    m_lastRefreshMs = m_clock.monotonicMs();
    ++m_refreshes;
    LogSnapshot now = m_log.snapshot();
    // Between two looks the log only adds at the top and lets go at the bottom, unless
    // it was cleared: the rows still listed are the snapshot's after its new ones.
    const qint64 fresh = now.added - m_added;
    const qint64 kept = qint64(now.entries.size()) - fresh;
    if (now.clears != m_clears || fresh < 0 || kept < 0 || kept > m_entries.size()
        || (kept == 0 && !m_entries.isEmpty())) {
        reset(std::move(now));
        return;
    }
    if (kept < m_entries.size()) {
        beginRemoveRows({}, int(kept), int(m_entries.size()) - 1);
        m_entries.resize(kept);
        endRemoveRows();
    }
    m_added = now.added;
    if (fresh > 0) {
        beginInsertRows({}, 0, int(fresh) - 1);
        m_entries = std::move(now.entries);
        endInsertRows();
    }
}

void LogListModel::reset(LogSnapshot snapshot)
{
    beginResetModel();
    m_entries = std::move(snapshot.entries);
    m_added = snapshot.added;
    m_clears = snapshot.clears;
    endResetModel();
    ++m_resets;
}

void LogListModel::clearLog()
{
    m_log.clear();
    if (m_timer)
        m_timer->cancel();
    refresh();
}

QString LogListModel::plainText() const
{
    // Read afresh: a copy taken while a refresh waits holds what was logged meanwhile.
    const QList<LogEntry> entries = m_log.entries();
    QStringList lines;
    lines.reserve(entries.size());
    for (const LogEntry &e : entries)
        lines.append(e.toString());
    return lines.join(QLatin1Char('\n'));
}

} // namespace mv
