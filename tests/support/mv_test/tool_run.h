#pragma once

// Outside programs run by tests and benches as oracles (sqlite3, ss, md5sum, python3 …).
// What such a program printed counts only when it ran to its end: a program that did
// not start, hung or crashed prints nothing, and nothing must never pass for an
// answer. Plain Qt, so that benches (which cannot link the test support) use it too.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace mv::test {

struct ToolRun {
    int exitCode = -1;  // valid when `error` is empty
    QByteArray out;     // standard output
    QByteArray err;     // standard error
    QString error;      // why it did not run to its end; empty when it did
    bool ok() const { return error.isEmpty() && exitCode == 0; }
    // What went wrong, for a failure message.
    QString why(const QString &program) const {
        if (!error.isEmpty())
            return error;
        return QStringLiteral("%1 failed (exit status %2): %3")
            .arg(program)
            .arg(exitCode)
            .arg(QString::fromLocal8Bit(err).trimmed().left(2000));
    }
};

// Runs `program` with `args` in `workDir` (when given), `input` on its standard input.
inline ToolRun runTool(const QString &program, const QStringList &args, const QByteArray &input = {},
                       const QString &workDir = {}, int timeoutMs = 600000) {
    ToolRun run;
    QProcess process;
    if (!workDir.isEmpty())
        process.setWorkingDirectory(workDir);
    process.start(program, args);
    if (!process.waitForStarted(30000)) {
        run.error = QStringLiteral("%1 did not start: %2").arg(program, process.errorString());
        return run;
    }
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        run.error = QStringLiteral("%1 did not finish within %2 s").arg(program).arg(timeoutMs / 1000);
        return run;
    }
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    if (process.exitStatus() != QProcess::NormalExit) {
        run.error = QStringLiteral("%1 crashed: %2").arg(program, QString::fromLocal8Bit(run.err).trimmed());
        return run;
    }
    run.exitCode = process.exitCode();
    return run;
}

} // namespace mv::test
