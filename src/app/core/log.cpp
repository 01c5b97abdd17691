/*
 * Keeps recent log entries in a bounded queue that one mutex guards together with two counters.
 * Adding numbers the entry, hands it to the mirror, stores it and drops the oldest beyond the
 * capacity. Both changing operations announce a new revision once the lock is released, and
 * readers get copies.
 */
#include "app/core/log.h"

namespace mv {

QString logLevelName(LogLevel level) {
    switch (level) {
    case LogLevel::debug:
        return QStringLiteral("DEBUG");
    case LogLevel::info:
        return QStringLiteral("INFO");
    case LogLevel::warn:
        return QStringLiteral("WARN");
    case LogLevel::error:
        return QStringLiteral("ERROR");
    }
    return QString();
}

QString LogEntry::toString() const {
    return time.toLocalIso() + QStringLiteral(" [") + logLevelName(level) + QStringLiteral("] ") + tag +
           QStringLiteral(": ") + message;
}

Log &Log::instance() {
    static Log *log = new Log; // never destroyed: worker threads may log during exit
    return *log;
}

void Log::add(LogLevel level, const QString &tag, const QString &message) {
    LogEntry entry{Timestamp::now(), level, tag, message};
    qint64 revision;
    {
        std::lock_guard lock(m_mutex);
        entry.seq = ++m_added;
        // The mutex is not recursive, so the mirror must not call back into the log; it would
        // deadlock.
        if (m_mirror) // under the lock, so that lines from several threads keep their order
            m_mirror(entry);
        m_entries.push_back(std::move(entry));
        while (m_entries.size() > size_t(kCapacity))
            m_entries.pop_front();
        // Each addition and each clearing raises this sum by one, so an unchanged revision means
        // unchanged entries.
        revision = m_added + m_clears;
    }
    // Emitted outside the lock so that a directly connected slot can call snapshot(). Two threads
    // may therefore deliver their revisions out of order.
    Q_EMIT revisionChanged(revision);
}

void Log::setMirror(std::function<void(const LogEntry &)> mirror) {
    std::lock_guard lock(m_mutex);
    m_mirror = std::move(mirror);
}

QList<LogEntry> Log::entries() const {
    return snapshot().entries;
}

LogSnapshot Log::snapshot() const {
    std::lock_guard lock(m_mutex);
    LogSnapshot out;
    out.entries.reserve(qsizetype(m_entries.size()));
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it)
        out.entries.push_back(*it);
    out.added = m_added;
    out.clears = m_clears;
    return out;
}

qint64 Log::revision() const {
    std::lock_guard lock(m_mutex);
    return m_added + m_clears;
}

void Log::clear() {
    qint64 revision;
    {
        std::lock_guard lock(m_mutex);
        m_entries.clear();
        // m_added is not reset, which keeps seq unique and the revision rising.
        revision = m_added + ++m_clears;
    }
    Q_EMIT revisionChanged(revision);
}

} // namespace mv
