/*
 * Creates folders and files closed to group and others, or tightens existing ones; an empty result
 * means success, otherwise it is the error text.
 */
#include "app/core/private_files.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv {
namespace {

QString systemError(const char *what, const QString &path) {
    return QStringLiteral("cannot %1 %2: %3").arg(QLatin1String(what), path, QString::fromLocal8Bit(std::strerror(errno)));
}

// Takes group and other permissions off an existing file or folder.
QString closeToOthers(const QString &path) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (::stat(native.constData(), &st) != 0)
        return systemError("read the permissions of", path);
    // Mode 0644 becomes 0600 and 0755 becomes 0700; a mode without group or other bits skips the
    // chmod.
    if ((st.st_mode & 077) != 0 && ::chmod(native.constData(), st.st_mode & 0700) != 0)
        return systemError("change the permissions of", path);
    return {};
}

} // namespace

QString makePrivateFolder(const QString &folder) {
    if (!QDir().mkpath(folder))
        return QStringLiteral("cannot create the folder %1").arg(folder);
    return closeToOthers(folder);
}

QString makePrivateFile(const QString &path) {
    const QByteArray native = QFile::encodeName(path);
    // O_EXCL applies 0600 only to a file created here, which is thus private from the start; an
    // existing file gives EEXIST and keeps its content.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    if (errno != EEXIST)
        return systemError("create", path);
    return closeToOthers(path);
}

} // namespace mv
