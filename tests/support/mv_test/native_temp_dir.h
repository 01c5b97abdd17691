#pragma once

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <ftw.h>

#include <cstdio>

namespace mv::test {

// Removes a tree by its bytes. Names that are not valid UTF-8 (which the tests make
// on purpose) have no QString that reaches them, so QDir::removeRecursively leaves
// them and their folders behind.
inline bool removeTreeNative(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    if (native.isEmpty())
        return false;
    return ::nftw(
               native.constData(),
               [](const char *entry, const struct stat *, int, struct FTW *) { return std::remove(entry) == 0 ? 0 : 1; },
               32, FTW_DEPTH | FTW_PHYS) == 0;
}

// A QTemporaryDir that is removed by its bytes, whatever names were made in it.
class NativeTempDir : public QTemporaryDir {
public:
    NativeTempDir() { setAutoRemove(false); }
    ~NativeTempDir()
    {
        if (isValid())
            removeTreeNative(path());
    }
    NativeTempDir(const NativeTempDir &) = delete;
    NativeTempDir &operator=(const NativeTempDir &) = delete;
};

} // namespace mv::test
