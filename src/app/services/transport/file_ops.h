#pragma once

// The calls that decide whether a written file survives a crash or a power cut, in
// one place: the receive server, the explorer copier, durable copies and the ingest
// make them through a FileOps, so tests can see their order and make one fail.

#include "app/core/no_replace.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace mv::durable {

// Each call answers what the system answered; none throws. The texts (`path`,
// `folder`) only name the file or folder for messages and tests: the descriptors
// are what is acted on.
class FileOps {
public:
    virtual ~FileOps() = default;

    // The plain system calls; shared, stateless.
    static std::shared_ptr<FileOps> real();

    // fdatasync of a written file: 0 or the errno.
    virtual int syncData(int fd, const QString &path);
    // fsync of a file whose own record changed after its data was synced (the link
    // count of a file just linked: some file systems write it only with the file):
    // 0 or the errno.
    virtual int syncFile(int fd, const QString &path);
    // Gives `from` (in `fromDirFd`) the name `to` in `toDirFd` without ever replacing
    // an entry (see placeWithoutReplacing in no_replace.h). The caller syncs `toDirFd`.
    virtual PlaceOutcome placeWithoutReplacing(int fromDirFd, const QByteArray &from, int toDirFd,
                                               const QByteArray &to, const QString &folder);
    // A new unnamed file in `dirFd` (createUnnamed in no_replace.h): 0 and the
    // descriptor in `fdOut`, or the errno.
    virtual int createUnnamed(int dirFd, const QString &folder, int *fdOut);
    // Gives the unnamed file `fd` the name `to` in `toDirFd` without ever replacing
    // an entry (linkUnnamed in no_replace.h). The caller syncs the file and `toDirFd`.
    virtual PlaceOutcome linkUnnamed(int fd, int toDirFd, const QByteArray &to, const QString &folder);
    // renameat: replaces whatever has the name `to`. 0 or the errno.
    virtual int renameOver(int fromDirFd, const QByteArray &from, int toDirFd, const QByteArray &to,
                           const QString &folder);
    // fsync of a folder whose entries changed: 0 or the errno.
    virtual int syncFolder(int dirFd, const QString &folder);
    // unlinkat of a file: 0 or the errno.
    virtual int unlink(int dirFd, const QByteArray &name, const QString &folder);
    // Drops the file's cached pages (POSIX_FADV_DONTNEED) once its data is synced, so
    // a later read comes from the drive, not from memory.
    virtual void dropCache(int fd, const QString &path);
};

} // namespace mv::durable
