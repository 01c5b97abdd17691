// Downloads: one phone file copied to a path on this computer, hashed on the way.

#include "host/iphone/media_requests.h"

#include "blake3/blake3.h"
#include "clock/clock.h"
#include "host/iphone/afc_connection.h"
#include "host/iphone/device_error.h"
#include "host/iphone/iphone.h"
#include "host/iphone/work_queues.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace mv::host::iphone {
namespace {

constexpr std::int64_t kProgressGapMs = 100;

std::string osMessage(int error) { return std::strerror(error); }

std::string hex(const std::uint8_t *bytes, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        // High four bits first: 0xA7 gives 10 and 7, so "a7".
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

// The target of a download: removed again unless the copy succeeds.
class Target {
public:
    // The encoded name is worked out once, so create and the removal name the same file.
    explicit Target(QString path) : m_path(std::move(path)), m_name(QFile::encodeName(m_path)) {}
    // Removal depends on create having succeeded, so a failed open leaves whatever is at the path
    // alone.
    ~Target() {
        if (m_fd >= 0)
            ::close(m_fd);
        if (m_created && !m_kept)
            ::unlink(m_name.constData());
    }
    void create() {
        // A file already at the path is emptied and counts as this copy's own from then on: a
        // later failure removes it.
        m_fd = ::open(m_name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (m_fd < 0)
            throw DeviceError(cantWrite(errno));
        m_created = true;
    }
    int fd() const { return m_fd; }
    std::string cantWrite(int error) const {
        return "Can't write to " + m_path.toStdString() + ": " + osMessage(error) + ".";
    }
    // Closes it; the OS message of a failure.
    std::optional<std::string> close() {
        // The member is cleared before the call, so the destructor doesn't close the same number
        // again, even when this close reports an error.
        const int fd = m_fd;
        m_fd = -1;
        if (::close(fd) != 0)
            return cantWrite(errno);
        return std::nullopt;
    }
    void keep() { m_kept = true; }

private:
    QString m_path;
    QByteArray m_name;
    int m_fd = -1;
    bool m_created = false;
    bool m_kept = false;
};

} // namespace

// Must run on the phone's queue, as openAFC checks. The copy itself runs on the transfer pool over
// its own connection, which leaves the queue free for other requests. The job shares ownership of
// the connection and the services because both are needed after this call returns.
void MediaRequests::download(IPhone &phone, const DownloadRequest &request, DownloadServices services) {
    // The dedicated connection opens on the phone's queue; its failure is the reply.
    std::shared_ptr<AFCConnection> connection = phone.openAFC();
    auto shared = std::make_shared<DownloadServices>(std::move(services));
    // Taken from the shared copy, since the argument has just been moved from.
    WorkerPool &transfers = shared->transfers;
    const bool queued = transfers.post([this, connection, request, shared] {
        runDownload(*connection, request, *shared);
        connection->close();
    });
    // The job will not run, so the request gets its answer here.
    if (!queued)
        shared->fail("Cancelled");
}

void MediaRequests::runDownload(AFCConnection &connection, const DownloadRequest &request,
                                const DownloadServices &services) {
    const std::string relative = phoneBytes(request.path);
    const std::string phonePath = request.path.isEmpty() ? std::string("/DCIM") : "/DCIM/" + relative;
    // The name as people read it, for the sentences.
    const std::string shown = QString::fromStdString(relative).toStdString();
    const QString token = request.token;
    std::int64_t done = 0;
    std::int64_t total = 0;
    std::string digest;
    try {
        const std::map<std::string, std::string> info = connection.info(phonePath);
        // A missing, unreadable or negative size becomes 0, which means unknown from here on: the
        // final count check is skipped, and kMaxPastDeclaredSize limits the copy instead.
        if (auto it = info.find("st_size"); it != info.end())
            total = std::max<std::int64_t>(0, decimalInt64(it->second).value_or(0));

        Target target(request.target);
        target.create();
        blake3::Hasher hasher;
        std::optional<std::int64_t> lastEventMs;
        std::optional<std::string> failure;
        const bool whole = connection.stream(phonePath, [&](char *data, std::size_t size) {
            // Asked once per chunk and before the write, so a cancel takes effect when the next
            // chunk arrives.
            if (services.takeCancelled(token)) {
                failure = "Cancelled";
                return false;
            }
            hasher.update(data, size);
            if (!m_writes->write(target.fd(), data, size, request.target)) {
                failure = target.cantWrite(errno);
                return false;
            }
            done += static_cast<std::int64_t>(size);
            // More than the phone said it holds: the copy fails whatever follows, so a
            // phone that never ends a file never fills the disk.
            if (total >= 1 && done > total)
                return false;
            if (total < 1 && done > kMaxPastDeclaredSize) {
                failure = shown + ": the phone sent more than " +
                          std::to_string(kMaxPastDeclaredSize >> 20) + " MB of a file whose size it did not give.";
                return false;
            }
            const std::int64_t now = m_clock.monotonicMs();
            // The first chunk reports at once, later ones only when more than 100 ms have passed,
            // and the chunk that completes a known size reports regardless, so the progress
            // reaches its end.
            if (!lastEventMs || now - *lastEventMs > kProgressGapMs || done == total) {
                lastEventMs = now;
                services.emit(ValueMap{{"type", "download"},
                                       {"token", token},
                                       {"done", static_cast<long long>(done)},
                                       {"total", static_cast<long long>(total)}});
            }
            return true;
        });
        // A file that outgrows its declared size stops the stream without a text, and the count
        // check below reports it: two chunks of 600 bytes against a total of 1000 give "got 1200
        // of 1000 bytes". The same check catches a stream that ends early.
        if (!whole && failure)
            throw DeviceError(*failure);
        if (total >= 1 && done != total)
            throw DeviceError(shown + ": got " + std::to_string(done) + " of " +
                              std::to_string(total) + " bytes.");
        // Durably there before anyone is told it is.
        if (!m_writes->syncData(target.fd(), request.target))
            throw DeviceError(target.cantWrite(errno));
        // Closing can still report a write error, so the file is kept only after it succeeds.
        if (std::optional<std::string> error = target.close())
            throw DeviceError(*error);
        target.keep();
        std::uint8_t out[blake3::kOutLen];
        hasher.finalize(out);
        digest = hex(out, sizeof out);
    } catch (const std::exception &e) {
        // The target has already left its scope here, so an unfinished file is removed before the
        // failure is told.
        services.fail(e.what());
        return;
    }
    // The digest of what was written, for the landing check, before the reply.
    services.emit(ValueMap{{"type", "download"},
                           {"token", token},
                           {"done", static_cast<long long>(done)},
                           {"total", static_cast<long long>(total)},
                           {"blake3", QString::fromStdString(digest)}});
    services.reply(request.target);
}

} // namespace mv::host::iphone
