// The copy of the phone's photo database, made again only when the phone's files changed.

#include "host/iphone/media_requests.h"

#include "clock/clock.h"
#include "host/iphone/afc_connection.h"
#include "host/iphone/device_error.h"
#include "host/iphone/iphone.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace mv::host::iphone {
namespace {

const char *const kUnreadable = "The phone's photo index isn't readable over this connection.";
const char *const kPhoneFiles[] = {"Photos.sqlite", "Photos.sqlite-wal", "Photos.sqlite-shm"};
constexpr std::int64_t kIndexProgressGapMs = 100;
// A stamp is three short lines.
constexpr qint64 kMaxStampBytes = 64 * 1024;

std::string cantWrite(const QString &path, int error) {
    return "Can't write to " + path.toStdString() + ": " + std::strerror(error) + ".";
}

// A file opened for writing, closed on every way out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

// The partials of one copy, none left behind however the copy ends (one already moved
// into place no longer exists under its partial name).
struct Partials {
    std::vector<QString> paths;
    ~Partials() {
        for (const QString &path : paths)
            QFile::remove(path);
    }
};

int createEmpty(const QString &path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw DeviceError(cantWrite(path, errno));
    return fd;
}

} // namespace

Value MediaRequests::photosIndex(IPhone &phone, AFCConnection &control) {
    // 1. The folder, named by a udid that can name one.
    const QString folder = photosFolder(phone.udid());
    if (folder.isEmpty())
        throw DeviceError(kUnreadable);
    if (!QDir().mkpath(folder))
        throw DeviceError("Can't make " + folder.toStdString() + ".");
    const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    QFile::setPermissions(m_filesFolder, ownerOnly);
    QFile::setPermissions(folder, ownerOnly);
    const QString local = folder + QStringLiteral("/Photos.sqlite");

    // 2.-3. What the phone has now.
    struct Present {
        std::string name;
        std::int64_t size;
    };
    std::vector<Present> present;
    std::vector<std::string> lines;
    for (const char *name : kPhoneFiles) {
        std::map<std::string, std::string> info;
        try {
            info = control.info(std::string("/PhotoData/") + name);
        } catch (const AFCError &) {
            continue;
        }
        auto size = info.find("st_size");
        const std::optional<std::int64_t> bytes =
            size == info.end() ? std::nullopt : decimalInt64(size->second);
        if (!bytes || *bytes < 0)
            continue;
        auto mtime = info.find("st_mtime");
        present.push_back({name, *bytes});
        lines.push_back(std::string(name) + ":" + std::to_string(*bytes) + ":" +
                        (mtime == info.end() ? std::string() : mtime->second));
    }
    if (present.empty() || present.front().name != kPhoneFiles[0])
        throw DeviceError(kUnreadable);

    // 4. Unchanged since the last complete copy: nothing to do.
    std::string stamp;
    for (const std::string &line : lines)
        stamp += (stamp.empty() ? "" : "\n") + line;
    const QString stampPath = folder + QStringLiteral("/stamp");
    {
        QFile old(stampPath);
        if (old.open(QIODevice::ReadOnly) && old.size() <= kMaxStampBytes && old.readAll().toStdString() == stamp &&
            QFile::exists(local))
            return ValueMap{{"path", local}, {"copied", false}};
    }

    // 5.-6. Each present file into its partial, synced.
    std::int64_t total = 0;
    for (const Present &p : present)
        total += p.size;
    const std::int64_t start = m_clock.monotonicMs();
    std::int64_t lastEvent = start;
    emitScan(phone, "indexing", 0, total);
    std::int64_t running = 0;
    std::vector<std::pair<QString, QString>> moves;
    Partials partials;
    for (const Present &p : present) {
        const QString target = folder + QLatin1Char('/') + QString::fromStdString(p.name);
        const QString partial = target + QStringLiteral(".partial");
        Fd out{createEmpty(partial)};
        partials.paths.push_back(partial);
        std::optional<std::string> failure;
        std::int64_t copied = 0;
        const bool whole = control.stream("/PhotoData/" + p.name, [&](char *data, std::size_t size) {
            // The database may grow while it is copied, but not without end.
            copied += static_cast<std::int64_t>(size);
            if (copied > p.size + kMaxPastDeclaredSize) {
                failure = kUnreadable;
                return false;
            }
            if (!m_writes->write(out.fd, data, size, partial)) {
                failure = cantWrite(partial, errno);
                return false;
            }
            running += static_cast<std::int64_t>(size);
            const std::int64_t now = m_clock.monotonicMs();
            if (now - lastEvent > kIndexProgressGapMs) {
                lastEvent = now;
                emitScan(phone, "indexing", running, total);
            }
            return true;
        });
        if (!whole)
            throw DeviceError(failure.value_or(kUnreadable));
        // A torn copy must never sit under a current stamp after a power cut.
        if (!m_writes->syncData(out.fd, partial))
            throw DeviceError(cantWrite(partial, errno));
        if (::close(out.release()) != 0)
            throw DeviceError(cantWrite(partial, errno));
        moves.emplace_back(partial, target);
    }

    // 7.-8. The old copy goes, the new one takes its names.
    for (const char *name : kPhoneFiles)
        QFile::remove(folder + QLatin1Char('/') + QString::fromLatin1(name));
    for (const auto &[from, to] : moves) {
        if (!m_writes->rename(from, to))
            throw DeviceError("Can't move " + from.toStdString() + ": " + std::strerror(errno) + ".");
    }
    if (!m_writes->syncFolder(folder))
        throw DeviceError(cantWrite(folder, errno));

    // 9. The stamp, atomically and durably.
    const QString stampPartial = stampPath + QStringLiteral(".partial");
    {
        Fd out{createEmpty(stampPartial)};
        std::string text = stamp;
        if (!m_writes->write(out.fd, text.data(), text.size(), stampPartial) ||
            !m_writes->syncData(out.fd, stampPartial) || ::close(out.release()) != 0)
            throw DeviceError(cantWrite(stampPath, errno));
    }
    if (!m_writes->rename(stampPartial, stampPath) || !m_writes->syncFolder(folder))
        throw DeviceError(cantWrite(stampPath, errno));

    // 10.
    const std::int64_t ms = m_clock.monotonicMs() - start;
    logLine("Murnavelle iPhone: copied the photo index, " + std::to_string(total) + " bytes in " + std::to_string(ms) +
            " ms");
    return ValueMap{{"path", local},
                    {"copied", true},
                    {"bytes", static_cast<long long>(total)},
                    {"ms", static_cast<long long>(ms)}};
}

} // namespace mv::host::iphone
