#include "app/core/no_replace.h"

#include "app/core/log.h"

#include <QRandomGenerator>
#include <QString>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv::durable {
namespace {

bool flagNotTaken(int code) { return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP || code == ENOTSUP; }

// Hard links are missing on FAT, exFAT and some network and FUSE file systems.
bool linkNotTaken(int code) {
    return code == EPERM || code == ENOSYS || code == EOPNOTSUPP || code == ENOTSUP || code == EMLINK ||
           code == EXDEV;
}

void warnNoAtomicClaim() {
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        Log::w(QStringLiteral("local"),
               QStringLiteral("this file system can neither rename without replacing nor link files: a name is "
                              "checked just before the rename, and another program writing the same name at that "
                              "moment could be replaced"));
}

bool endsWithSuffix(const char *name) {
    const size_t length = std::strlen(name);
    const size_t suffix = sizeof(kPartialSuffix) - 1;
    return length > suffix && std::memcmp(name + length - suffix, kPartialSuffix, suffix) == 0;
}

} // namespace

PlaceOutcome placeWithoutReplacing(int dirFd, const QByteArray &from, const QByteArray &to) {
    return placeWithoutReplacing(dirFd, from, dirFd, to);
}

PlaceOutcome placeWithoutReplacing(int fromDirFd, const QByteArray &from, int toDirFd, const QByteArray &to) {
    if (::renameat2(fromDirFd, from.constData(), toDirFd, to.constData(), RENAME_NOREPLACE) == 0)
        return {Placement::placed, 0};
    int code = errno;
    if (code == EEXIST)
        return {Placement::taken, code};
    if (!flagNotTaken(code))
        return {Placement::failed, code};

    if (::linkat(fromDirFd, from.constData(), toDirFd, to.constData(), 0) == 0) {
        // Both names show the complete file now; dropping the partial one cannot fail
        // in a way that loses anything.
        ::unlinkat(fromDirFd, from.constData(), 0);
        return {Placement::placed, 0};
    }
    code = errno;
    if (code == EEXIST)
        return {Placement::taken, code};
    if (!linkNotTaken(code))
        return {Placement::failed, code};

    warnNoAtomicClaim();
    struct stat st {};
    if (::fstatat(toDirFd, to.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return {Placement::taken, EEXIST};
    if (errno != ENOENT)
        return {Placement::failed, errno};
    if (::renameat(fromDirFd, from.constData(), toDirFd, to.constData()) == 0)
        return {Placement::placed, 0};
    return {Placement::failed, errno};
}

int createUnnamed(int dirFd) { return ::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666); }

bool unnamedNotOffered(int code) {
    // EISDIR: a kernel without O_TMPFILE opens the folder itself (O_TMPFILE holds
    // O_DIRECTORY) and refuses to write it.
    return code == EOPNOTSUPP || code == ENOTSUP || code == EISDIR || code == EINVAL || code == ENOSYS;
}

PlaceOutcome linkUnnamed(int fd, int toDirFd, const QByteArray &to) {
    // Through the descriptor: the kernel allows it with CAP_DAC_READ_SEARCH, or (since
    // 6.10) to the credentials that opened the file; otherwise it answers ENOENT.
    if (::linkat(fd, "", toDirFd, to.constData(), AT_EMPTY_PATH) == 0)
        return {Placement::placed, 0};
    int code = errno;
    if (code == EEXIST)
        return {Placement::taken, code};
    if (code == ENOENT) {
        char self[32];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        if (::linkat(AT_FDCWD, self, toDirFd, to.constData(), AT_SYMLINK_FOLLOW) == 0)
            return {Placement::placed, 0};
        code = errno;
        if (code == EEXIST)
            return {Placement::taken, code};
    }
    return {Placement::failed, code};
}

bool linkNotOffered(int code) { return code == ENOENT || linkNotTaken(code); }

QByteArray partialName(const QByteArray &name, quint32 random, int nameMax) {
    const QByteArray suffix = QByteArray(".") + QByteArray::number(random, 16).rightJustified(8, '0') +
                              QByteArray(kPartialSuffix);
    qsizetype room = nameMax - 1 - suffix.size();
    QByteArray kept = name;
    if (kept.size() > room) {
        kept.truncate(std::max<qsizetype>(room, 0));
        // Do not leave half of a UTF-8 sequence at the end.
        while (!kept.isEmpty() && (uchar(kept.back()) & 0xC0) == 0x80)
            kept.chop(1);
        if (!kept.isEmpty() && (uchar(kept.back()) & 0x80))
            kept.chop(1);
    }
    return QByteArray(".") + kept + suffix;
}

int createLockedPartial(int dirFd, const QByteArray &name, int nameMax, QByteArray *partialOut) {
    return createLockedFile(
        dirFd, [&](quint32 random) { return partialName(name, random, nameMax); }, partialOut);
}

int createLockedFile(int dirFd, const std::function<QByteArray(quint32)> &makeName, QByteArray *nameOut) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QByteArray partial = makeName(QRandomGenerator::global()->generate());
        const int fd = ::openat(dirFd, partial.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        // A cleaner may have caught the file between its creation and our lock (it
        // locks, then removes): then the lock fails, or the name no longer leads to
        // our file. Either way start again under another name.
        struct stat mine {};
        struct stat named {};
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &mine) == 0 &&
            ::fstatat(dirFd, partial.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 && mine.st_ino == named.st_ino &&
            mine.st_dev == named.st_dev) {
            *nameOut = partial;
            return fd;
        }
        ::close(fd);
    }
    errno = EEXIST;
    return -1;
}

int removeAbandonedPartials(int dirFd) {
    return removeAbandoned(dirFd, [](const char *name) { return name[0] == '.' && endsWithSuffix(name); });
}

int removeAbandoned(int dirFd, const std::function<bool(const char *)> &isOurs) {
    const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0)
        return 0;
    DIR *dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return 0;
    }
    int removed = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (!isOurs(entry->d_name))
            continue;
        const int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat opened {};
        struct stat named {};
        // Held by a live writer (this process or another): leave it.
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == opened.st_ino &&
            named.st_dev == opened.st_dev && ::unlinkat(dirFd, entry->d_name, 0) == 0)
            ++removed;
        ::close(fd); // releases the lock
    }
    ::closedir(dir);
    return removed;
}

} // namespace mv::durable
