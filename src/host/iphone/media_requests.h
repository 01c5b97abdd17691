#pragma once

#include "host/iphone/phone_requests.h"
#include "host/iphone/stat_cache.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mv {
class Clock;
}

namespace mv::host::iphone {

// Where the link's files reach the disk. Tests replace it to see the order of syncs
// and renames and to alter written bytes; the plain one calls the system.
class FileWrites {
public:
    virtual ~FileWrites() = default;
    // Writes the whole chunk (`data` may be changed on the way); false with errno set.
    virtual bool write(int fd, char *data, std::size_t size, const QString &path);
    virtual bool syncData(int fd, const QString &path);
    virtual bool rename(const QString &from, const QString &to);
    virtual bool syncFolder(const QString &folder);
};

// ---- the rules of listings, shared with tests ----

// Whether a phone's name can be one path segment: not empty, ".", ".." nor holding "/".
bool isUsableName(const std::string &name);
// A phone's name as it travels to App: valid UTF-8 as its text; any other name with each
// byte outside a valid UTF-8 sequence as U+FFFD and the byte in two hex digits ("\xff" "A"
// is "\uFFFD" "FFA") and a U+FFFD of its own doubled, so it comes back to the same bytes.
// A UTF-8 name reads as an escaped one only when it holds U+FFFD, text lost before.
// People see the name decoded instead (`photolib::readableName`).
QString nameId(const std::string &bytes);
// The phone's bytes of a path made of such ids, one segment at a time: a segment that is
// exactly the escaped form of a name that is not UTF-8 is that name, any other its text.
std::string phoneBytes(QStringView path);
// The text after the last "." when that dot is neither first nor last; else empty.
QString pathExtension(const QString &name);
// The first run of Unicode number characters read as an ASCII int64; else 0.
std::int64_t fileNumber(const QString &name);
// The sizing workers wanted for `pending` files: one per 40, at least 1, at most 8.
int sizingWorkers(int pending);
// A decimal integer: an optional sign and ASCII digits, in the int64 range.
std::optional<std::int64_t> decimalInt64(const std::string &text);
// How far a file copied from the phone may run past the size the phone gave (0 when
// it gave none): a file that never ends must never fill the disk.
inline constexpr std::int64_t kMaxPastDeclaredSize = 256LL * 1024 * 1024;
// The size and date of a file from its AFC information; none without a usable size.
std::optional<StatCache::Entry> statEntry(const std::map<std::string, std::string> &info);

// The bodies of "iphone.children", "iphone.media", "iphone.photosIndex",
// "iphone.thumbnail" and "iphone.download".
class MediaRequests : public PhoneRequests {
public:
    struct Options {
        // "iphone-files"; empty: the one in the application data folder.
        QString filesFolder;
        std::shared_ptr<FileWrites> writes;
    };

    // The folder "iphone-files" in the application data folder.
    static QString defaultFilesFolder();

    MediaRequests(Clock &clock, Options options);
    explicit MediaRequests(Clock &clock) : MediaRequests(clock, Options{}) {}
    ~MediaRequests() override;

    void attach(const RequestServices &services) override;
    Value children(IPhone &phone, AFCConnection &control, const QString &path) override;
    Value media(IPhone &phone, AFCConnection &control) override;
    Value photosIndex(IPhone &phone, AFCConnection &control) override;
    Value thumbnail(IPhone &phone, const QString &path, int px) override;
    void download(IPhone &phone, const DownloadRequest &request, DownloadServices services) override;

    // The stat cache of a phone, made on first use.
    std::shared_ptr<StatCache> stats(const std::string &udid);
    // The folder of a phone's photo-index copy; empty when the udid cannot name one.
    QString photosFolder(const std::string &udid) const;

    // The phone's thumbnail when it has one, else one made from the file; none when
    // neither serves. AFC errors of the file itself are thrown.
    static std::optional<QByteArray> phoneThumbnail(AFCConnection &connection, const QString &path, int px);
    // A JPEG of the picture, its longer side at most `px`, upright; none when it
    // does not decode.
    static std::optional<QByteArray> jpegThumbnail(const QByteArray &bytes, int px, const QString &name = {});

    // An entry of a reply while it is built.
    struct Entry {
        QString path;
        QString name;
        bool dir = false;
        std::optional<std::int64_t> count;
        std::optional<StatCache::Entry> stat;
    };

private:
    struct Pass;
    std::vector<Entry> listChildren(const QString &path, IPhone &phone, AFCConnection &connection);
    std::vector<Entry> scanMedia(IPhone &phone, AFCConnection &connection);
    void sizeEntries(std::vector<Entry> &entries, IPhone &phone, AFCConnection &connection);
    void sizingWorker(Pass &pass, int k);
    // Lists `folder` (absolute); drops unusable names with one log line; tells the
    // cache which names a complete listing of `relative` holds.
    std::vector<std::string> listFolder(IPhone &phone, AFCConnection &connection, const std::string &folder,
                                        const std::optional<QString> &relative);
    void emitScan(IPhone &phone, const char *stage, std::optional<std::int64_t> done = std::nullopt,
                  std::optional<std::int64_t> total = std::nullopt);
    static Value toValue(const std::vector<Entry> &entries);

    void runDownload(AFCConnection &connection, const DownloadRequest &request, const DownloadServices &services);

    Clock &m_clock;
    QString m_filesFolder;
    std::shared_ptr<FileWrites> m_writes;
    RequestServices m_services;
    std::mutex m_statsLock;
    std::map<std::string, std::shared_ptr<StatCache>> m_stats;
};

} // namespace mv::host::iphone
