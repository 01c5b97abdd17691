#pragma once

#include "clock/timestamp.h"

#include <QList>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <mutex>

namespace mv {

enum class LogLevel { debug, info, warn, error };

struct LogEntry {
    Timestamp time;
    LogLevel level = LogLevel::info;
    QString tag;
    QString message;
    // Its place among every entry this process logged: 1 for the first. Unique for the
    // process's life, clearings included, so a view can key what it keeps per entry.
    qint64 seq = 0;

    // "<local ISO time> [<LEVEL>] <tag>: <message>"; the message is printed as it is.
    QString toString() const;
};

QString logLevelName(LogLevel level);

// The log as one moment saw it: its entries with the counts they were taken with, so
// that a reader can tell what changed since its last look.
struct LogSnapshot {
    QList<LogEntry> entries; // newest first
    qint64 added = 0;        // entries ever added (the newest one's seq)
    qint64 clears = 0;       // clearings ever made
};

// The process-wide in-memory log: the newest 500 entries. Safe to use from any
// thread; `revisionChanged` is emitted from the thread that changed the log.
class Log : public QObject {
    Q_OBJECT
public:
    static constexpr int kCapacity = 500;

    static Log &instance();

    static void d(const QString &tag, const QString &message) { instance().add(LogLevel::debug, tag, message); }
    static void i(const QString &tag, const QString &message) { instance().add(LogLevel::info, tag, message); }
    static void w(const QString &tag, const QString &message) { instance().add(LogLevel::warn, tag, message); }
    static void e(const QString &tag, const QString &message) { instance().add(LogLevel::error, tag, message); }

    // Newest first; a copy, unaffected by later changes.
    QList<LogEntry> entries() const;
    // The entries and the counts, read together.
    LogSnapshot snapshot() const;
    qint64 revision() const;
    void clear();

    void add(LogLevel level, const QString &tag, const QString &message);
    // Called with every new entry, on the thread that adds it (the program echoes its
    // log to stderr). Set it before other threads log.
    void setMirror(std::function<void(const LogEntry &)> mirror);

Q_SIGNALS:
    void revisionChanged(qint64 revision);

private:
    Log() = default;
    mutable std::mutex m_mutex;
    std::deque<LogEntry> m_entries; // oldest first
    std::function<void(const LogEntry &)> m_mirror;
    qint64 m_added = 0;
    qint64 m_clears = 0;
};

} // namespace mv
