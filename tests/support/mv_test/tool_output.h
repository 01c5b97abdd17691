#pragma once

// An outside program's output as a test's oracle: a run that did not end with status 0
// records a failure of the current test, so an empty answer never passes for one.

#include "mv_test/tool_run.h"

#include <gtest/gtest.h>

namespace mv::test {

// What `program` printed; a failure of the current test unless it ran and ended with
// status 0.
inline QByteArray toolOutput(const QString &program, const QStringList &args, const QByteArray &input = {},
                             const QString &workDir = {}) {
    const ToolRun run = runTool(program, args, input, workDir);
    if (!run.ok())
        ADD_FAILURE() << run.why(program).toStdString();
    return run.out;
}

// The one number the sqlite3 tool answers to `sql` on `database` (a count, say);
// -1 and a failure of the current test when it did not run or printed anything else.
inline qint64 sqliteNumber(const QString &database, const QString &sql) {
    const ToolRun run = runTool(QStringLiteral("sqlite3"), {QStringLiteral("-bail"), QStringLiteral("-cmd"),
                                                            QStringLiteral(".timeout 5000"), database, sql});
    if (!run.ok()) {
        ADD_FAILURE() << run.why(QStringLiteral("sqlite3")).toStdString();
        return -1;
    }
    bool ok = false;
    const qint64 n = run.out.trimmed().toLongLong(&ok);
    if (!ok) {
        ADD_FAILURE() << "sqlite3 answered \"" << run.out.trimmed().left(200).toStdString() << "\" to "
                      << sql.toStdString();
        return -1;
    }
    return n;
}

} // namespace mv::test
