#pragma once

// b3sum, the reference BLAKE3 tool, run by tests and benches. A digest counts only
// when the run ended with status 0 and printed one line of hex digits of the
// expected length per input: a failed run must never yield two equal "digests".
// Plain Qt, so that benches (which cannot link the test support) use it too.

#include "mv_test/tool_run.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace mv::test {

struct B3sumRun {
    QStringList digests; // one per input, in order; empty when the run failed
    QString error;       // why there are none; empty when the run worked
};

namespace detail {

// The digests in what a run of b3sum --no-names printed for `inputs` inputs.
inline B3sumRun b3sumDigests(const ToolRun &tool, const QString &program, qsizetype inputs, qsizetype hexDigits) {
    B3sumRun run;
    if (!tool.ok()) {
        run.error = tool.why(program) + QStringLiteral(" (package b3sum)");
        return run;
    }
    const QStringList lines =
        QString::fromLatin1(tool.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.size() != inputs) {
        run.error = QStringLiteral("b3sum printed %1 lines for %2 inputs").arg(lines.size()).arg(inputs);
        return run;
    }
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]+$"));
    for (const QString &line : lines) {
        if (line.size() != hexDigits || !hex.match(line).hasMatch()) {
            run.error = QStringLiteral("b3sum printed \"%1\", not %2 hex digits").arg(line.left(200)).arg(hexDigits);
            return run;
        }
    }
    run.digests = lines;
    return run;
}

} // namespace detail

// The digests of `files`, in order; with no files, of `input` (b3sum's standard
// input, which is also where the key of --keyed goes). `args` come before the
// files (for example {"-l", "131"}); `hexDigits` is the length of one digest.
inline B3sumRun runB3sum(const QStringList &files, const QByteArray &input = {}, const QStringList &args = {},
                         qsizetype hexDigits = 64) {
    const ToolRun tool =
        runTool(QStringLiteral("b3sum"), QStringList(args) << QStringLiteral("--no-names") << files, input);
    return detail::b3sumDigests(tool, QStringLiteral("b3sum"), files.isEmpty() ? 1 : files.size(), hexDigits);
}

// The digest of what the shell command `command` writes to its standard output (a
// download, say), without holding it: `command | b3sum`, which fails when either side
// does.
inline B3sumRun runB3sumOfCommand(const QString &command) {
    const ToolRun tool = runTool(QStringLiteral("bash"), {QStringLiteral("-o"), QStringLiteral("pipefail"), QStringLiteral("-c"),
                                                          command + QStringLiteral(" | b3sum --no-names")});
    return detail::b3sumDigests(tool, QStringLiteral("%1 | b3sum").arg(command), 1, 64);
}

// Whether files `a` and `b` hold the same bytes. A failed run answers no, and says
// why in `error`.
inline bool sameB3sum(const QString &a, const QString &b, QString *error = nullptr) {
    const B3sumRun run = runB3sum({a, b});
    if (error)
        *error = run.error;
    return run.error.isEmpty() && run.digests[0] == run.digests[1];
}

} // namespace mv::test
