#pragma once

// Small pieces the folder-library tests share.

#include "photolib/folder_photo_library.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace mv::test {

// A library over `root` that does not watch it.
inline photolib::FolderPhotoLibrary::Options unwatched(const QString &root, const QString &cacheDir) {
    photolib::FolderPhotoLibrary::Options o;
    o.root = root;
    o.cacheDir = cacheDir;
    o.watch = false;
    return o;
}

// A library over `root` that watches it, its timers on `clock`.
inline photolib::FolderPhotoLibrary::Options watched(const QString &root, const QString &cacheDir, mv::Clock &clock) {
    photolib::FolderPhotoLibrary::Options o = unwatched(root, cacheDir);
    o.clock = &clock;
    o.watch = true;
    return o;
}

// Every item, newest first, as the albums screens list them.
inline photolib::AssetFilter newestFirst() {
    photolib::AssetFilter filter;
    filter.needTitle = true;
    filter.minSize = 0;
    filter.maxSize = 100000;
    filter.minDurationS = 0;
    filter.maxDurationS = 86400;
    filter.newestFirst = true;
    return filter;
}

inline photolib::Album allItemsAlbum(photolib::MediaTypes types = photolib::MediaTypes::imagesAndVideos) {
    return photolib::Album{QStringLiteral("/"), QStringLiteral("all"), true, types, newestFirst()};
}

inline QStringList idsOf(const photolib::AssetList &assets) {
    QStringList ids;
    for (const photolib::AssetPtr &a : assets)
        ids.append(a->id);
    return ids;
}

// The bytes of the file at `path`, spelt as the file system spells it (QFile cannot
// name every file); empty when it cannot be read.
inline QByteArray readNative(const QByteArray &path) {
    QByteArray out;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        out.append(buffer, n);
    ::close(fd);
    return out;
}

// Sets an environment variable (or unsets it, for none) until the object goes.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const std::optional<QByteArray> &value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name)) {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~ScopedEnv() {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *m_name;
    bool m_had;
    QByteArray m_old;
};

// HOME and XDG_DATA_HOME inside a test's temporary folder, so that anything put in
// the Trash stays there; and the working folder too, so that a Trash that fell back
// to it would show.
class TemporaryHome {
public:
    TemporaryHome(const QString &home, const std::optional<QByteArray> &dataHome)
        : m_home("HOME", QFile::encodeName(home)), m_data("XDG_DATA_HOME", dataHome), m_oldCwd(QDir::currentPath()) {
        QDir().mkpath(home);
        m_cwd = home + QStringLiteral("/cwd");
        QDir().mkpath(m_cwd);
        QDir::setCurrent(m_cwd);
    }
    ~TemporaryHome() { QDir::setCurrent(m_oldCwd); }
    // What landed in the working folder.
    QStringList strays() const { return QDir(m_cwd).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden); }

private:
    ScopedEnv m_home;
    ScopedEnv m_data;
    QString m_oldCwd;
    QString m_cwd;
};

} // namespace mv::test
