/*
 * Forwards each operation to one POSIX call or one no_replace.h function and hands the outcome
 * back as a value, so callers need not read errno themselves.
 */
#include "app/services/transport/file_ops.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace mv::durable {

std::shared_ptr<FileOps> FileOps::real() {
    // Built on the first call, which C++ makes safe across threads; every caller then shares the
    // one instance.
    static const auto ops = std::make_shared<FileOps>();
    return ops;
}

int FileOps::syncData(int fd, const QString &) { return ::fdatasync(fd) == 0 ? 0 : errno; }

int FileOps::syncFile(int fd, const QString &) { return ::fsync(fd) == 0 ? 0 : errno; }

int FileOps::createUnnamed(int dirFd, const QString &, int *fdOut) {
    *fdOut = durable::createUnnamed(dirFd);
    // errno must be read before any other call can change it, so put nothing between the creation
    // and this line.
    return *fdOut >= 0 ? 0 : errno;
}

PlaceOutcome FileOps::linkUnnamed(int fd, int toDirFd, const QByteArray &to, const QString &) {
    return durable::linkUnnamed(fd, toDirFd, to);
}

PlaceOutcome FileOps::placeWithoutReplacing(int fromDirFd, const QByteArray &from, int toDirFd, const QByteArray &to,
                                            const QString &) {
    return durable::placeWithoutReplacing(fromDirFd, from, toDirFd, to);
}

int FileOps::renameOver(int fromDirFd, const QByteArray &from, int toDirFd, const QByteArray &to, const QString &) {
    return ::renameat(fromDirFd, from.constData(), toDirFd, to.constData()) == 0 ? 0 : errno;
}

int FileOps::syncFolder(int dirFd, const QString &) { return ::fsync(dirFd) == 0 ? 0 : errno; }

int FileOps::unlink(int dirFd, const QByteArray &name, const QString &) {
    // With flags 0 unlinkat removes only non-directories; a folder's name yields an errno.
    return ::unlinkat(dirFd, name.constData(), 0) == 0 ? 0 : errno;
}

// Length 0 means up to the end of the file. The call is only advice, so its result is dropped.
void FileOps::dropCache(int fd, const QString &) { ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); }

} // namespace mv::durable
