#pragma once

// Helpers for tests that run under scripts/test-servers/keyring-session.sh, which
// starts the same test program once per phase (1 and 3 with gnome-keyring's secret
// service on a private bus, 2 with none).

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

namespace mv::test {

inline int keyringPhase() { return qEnvironmentVariableIntValue("MV_KEYRING_PHASE"); }

#define MV_REQUIRE_KEYRING_PHASE(n)                                                                                   \
    if (::mv::test::keyringPhase() != (n))                                                                            \
    GTEST_SKIP() << "runs in keyring phase " << (n)

// What `secret-tool lookup` finds for one key of the service; empty when nothing.
inline QString keyringLookup(const QString &key) {
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"),
               {QStringLiteral("lookup"), QStringLiteral("user"), key, QStringLiteral("server"),
                QStringLiteral("Murnavelle")});
    EXPECT_TRUE(tool.waitForFinished(20000));
    return QString::fromUtf8(tool.readAllStandardOutput());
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
