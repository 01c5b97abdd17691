/*
 * Works out the app's file paths and creates folders and files that only their owner can open.
 */
#include "host/app_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv::host {

QString appPreferenceFile() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Murnavelle/murnavelle.conf");
}

QString appDatabaseFile() {
    // AppDataLocation depends on the application name, so that must be set before this is called.
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/murnavelle.db");
}

bool makeOwnerFolder(const QString &folder) {
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder))
        return false;
    return ::chmod(QFile::encodeName(folder).constData(), 0700) == 0;
}

bool makeOwnerFile(const QString &path) {
    if (!makeOwnerFolder(QFileInfo(path).absolutePath()))
        return false;
    const QByteArray native = QFile::encodeName(path);
    // O_EXCL tells a new file, owner-only from its creation, from an existing one, which is
    // checked below.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        return ::close(fd) == 0;
    if (errno != EEXIST)
        return false;
    struct stat st {};
    if (::stat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // Keeps the owner's bits and drops the rest: 0644 becomes 0600, 0755 becomes 0700.
    return (st.st_mode & 077) == 0 || ::chmod(native.constData(), st.st_mode & 0700) == 0;
}

} // namespace mv::host
