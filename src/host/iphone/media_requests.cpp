// The request bodies' shared parts: the phone files' folders and the file seam.

#include "host/iphone/media_requests.h"

#include "host/iphone/device_error.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace mv::host::iphone {

bool FileWrites::write(int fd, char *data, std::size_t size, const QString &) {
    while (size > 0) {
        // The system may take only part of the chunk, so the loop moves on by what was taken: 10
        // bytes with 4 accepted leaves 6 to send from data + 4. An empty chunk succeeds without a
        // call.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            // A signal before any byte was taken changes neither pointer nor size, so the same
            // bytes are tried again. Other errors leave errno for the caller's message.
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool FileWrites::syncData(int fd, const QString &) { return ::fdatasync(fd) == 0; }

bool FileWrites::rename(const QString &from, const QString &to) {
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// Syncing a file doesn't make its new name durable; the folder holding the name needs its own sync
// after a rename.
bool FileWrites::syncFolder(const QString &folder) {
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

QString MediaRequests::defaultFilesFolder() {
    // An empty location stays empty instead of becoming "/iphone-files" at the root; photosFolder
    // then answers empty too.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return data.isEmpty() ? QString() : data + QStringLiteral("/iphone-files");
}

MediaRequests::MediaRequests(Clock &clock, Options options)
    : m_clock(clock), m_filesFolder(options.filesFolder.isEmpty() ? defaultFilesFolder() : options.filesFolder),
      m_writes(options.writes ? options.writes : std::make_shared<FileWrites>()) {}

MediaRequests::~MediaRequests() = default;

void MediaRequests::attach(const RequestServices &services) { m_services = services; }

std::shared_ptr<StatCache> MediaRequests::stats(const std::string &udid) {
    std::lock_guard guard(m_statsLock);
    // The reference is to the map's own slot, null on first use, so the assignment below stores
    // the cache. The lock covers lookup and creation, so concurrent callers share one cache per
    // udid.
    std::shared_ptr<StatCache> &cache = m_stats[udid];
    if (!cache)
        cache = StatCache::forPhone(m_filesFolder, udid);
    return cache;
}

QString MediaRequests::photosFolder(const std::string &udid) const {
    if (!isValidUdid(udid) || m_filesFolder.isEmpty())
        return QString();
    return m_filesFolder + QLatin1Char('/') + QString::fromStdString(udid) + QStringLiteral("-photos");
}

} // namespace mv::host::iphone
