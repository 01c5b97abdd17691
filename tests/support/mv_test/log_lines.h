#pragma once

#include "app/core/log.h"

#include <QStringList>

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

} // namespace mv::test
