#pragma once

#include "app/core/log.h"
#include "clock/clock.h"

#include <QAbstractListModel>

#include <memory>

namespace mv {

// The in-memory log as a list model, newest first. The log changes on any thread, as
// often as it likes; the model refreshes on its own thread: the first change after a
// quiet spell on the next loop turn, a burst at most once per `kMinInterval`. A refresh
// inserts the new entries at the top and removes those the log let go at the bottom,
// so a view re-measures only the new rows; a clearing resets it.
class LogListModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kMinInterval{100};

    enum Role {
        LevelRole = Qt::UserRole + 1, // int, LogLevel
        TagRole,
        TimeRole, // qint64 ms since the epoch
        SeqRole,  // qint64, the entry's LogEntry::seq
    };

    LogListModel(Log &log, Clock &clock, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    // Display: the message, as logged.
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    const QList<LogEntry> &entries() const { return m_entries; }
    int refreshes() const { return m_refreshes; }
    int resets() const { return m_resets; }

    // Empties the log and shows it empty at once.
    void clearLog();
    // The log's entries as plain text, newest first, one line each, no trailing break.
    QString plainText() const;

private:
    void changed();
    void refresh();
    void reset(LogSnapshot snapshot);

    Log &m_log;
    Clock &m_clock;
    QList<LogEntry> m_entries;
    qint64 m_added = 0;  // the log's counts when m_entries was taken
    qint64 m_clears = 0;
    std::shared_ptr<TimerHandle> m_timer;
    bool m_turnPending = false;
    std::int64_t m_lastRefreshMs;
    int m_refreshes = 0;
    int m_resets = 0;
};

} // namespace mv
