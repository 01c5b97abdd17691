#pragma once

// Helpers for tests that run under scripts/test-servers/keyring-session.sh, which
// starts the same test program once per phase (1 and 3 with gnome-keyring's secret
// service on a private bus, 2 with none).

#include "mv_test/tool_run.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStringList>

#include <gtest/gtest.h>

namespace mv::test {

inline int keyringPhase() { return qEnvironmentVariableIntValue("MV_KEYRING_PHASE"); }

#define MV_REQUIRE_KEYRING_PHASE(n)                                                                                   \
    if (::mv::test::keyringPhase() != (n))                                                                            \
    GTEST_SKIP() << "runs in keyring phase " << (n)

// What `secret-tool lookup` finds for one key of the service; empty when nothing.
// It says nothing and ends with status 1 when there is no such item; any other end (no
// service, a locked keyring, a tool that did not run) is a failure of the test, not
// an empty answer.
inline QString keyringLookup(const QString &key) {
    const ToolRun run = runTool(QStringLiteral("secret-tool"), {QStringLiteral("lookup"), QStringLiteral("user"), key,
                                                                QStringLiteral("server"), QStringLiteral("Murnavelle")},
                                {}, {}, 20000);
    const bool none = run.error.isEmpty() && run.exitCode == 1 && run.out.isEmpty() && run.err.isEmpty();
    if (!run.ok() && !none)
        ADD_FAILURE() << run.why(QStringLiteral("secret-tool lookup")).toStdString();
    return QString::fromUtf8(run.out);
}

// Files under HOME that hold `needle` as plain bytes.
inline QStringList filesUnderHomeHolding(const QString &needle) {
    QStringList found;
    QDirIterator it(qEnvironmentVariable("HOME"), QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(needle.toUtf8()))
            found << file.fileName();
    }
    return found;
}

} // namespace mv::test
