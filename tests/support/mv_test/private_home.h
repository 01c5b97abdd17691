#pragma once

#include <QDir>
#include <QString>

namespace mv::test {

// Points HOME and the XDG data, cache and config folders into `root`, so that the
// Trash and every other per-user folder a test touches stay inside it. Test mode
// puts the data folder (and so the Trash) under HOME, which must exist.
inline void usePrivateHome(const QString &root)
{
    qputenv("HOME", root.toUtf8());
    qputenv("XDG_DATA_HOME", (root + QStringLiteral("/share")).toUtf8());
    qputenv("XDG_CACHE_HOME", (root + QStringLiteral("/cache")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (root + QStringLiteral("/config")).toUtf8());
    QDir().mkpath(root + QStringLiteral("/.qttest/share"));
    QDir().mkpath(root + QStringLiteral("/share"));
}

} // namespace mv::test
