#pragma once

#include "app/core/log.h"

#include <QStringList>

#include <optional>

namespace mv::test {

// The log's lines of one tag since it was last cleared, oldest first, each as
// "LEVEL message" (e.g. "WARN rule skipped: no photo library access").
inline QStringList logLines(const QString &tag) {
    QStringList out;
    const QList<LogEntry> entries = Log::instance().entries();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if (it->tag == tag)
            out << logLevelName(it->level) + QLatin1Char(' ') + it->message;
    return out;
}

// The messages alone, of one level or of all.
inline QStringList logMessages(const QString &tag, std::optional<LogLevel> level = std::nullopt) {
    QStringList out;
    const QList<LogEntry> entries = Log::instance().entries();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if (it->tag == tag && (!level || it->level == *level))
            out << it->message;
    return out;
}

} // namespace mv::test
