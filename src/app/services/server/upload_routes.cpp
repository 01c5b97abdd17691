/*
 * Receives files into the inbox, either in one request or in several that resume under an upload
 * id. The path, id and offset are checked before the body, and then a receiver appends the pieces
 * to a file in the partials folder. At the end the data is synced, claimed under a free name in
 * the target folder and recorded. A plain upload that fails loses its partial file, while a
 * resumable one keeps it for the next request.
 */
#include "app/services/server/upload_routes.h"

#include "app/core/log.h"
#include "app/services/transport/remote_path.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv::server {
namespace {

const QString kUploadRoutesTag = QStringLiteral("server");
constexpr char kPlainPrefix[] = "plain-";
// The dot is not a character validUploadId() admits, so a plain partial cannot share a name with a
// resumable one, and the clean-up at the end can tell them apart.
constexpr char kPlainSuffix[] = ".part";

QString osText(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

http::Response uploadBadRequest() { return http::Response::text(400, QStringLiteral("Bad Request")); }

// Used with 200, 202 and 409 alike, so each of these tells the client the length of the partial
// file and thus where to go on.
http::Response receivedSoFar(int status, qint64 length) { return http::Response::json(status, Json{{"received", length}}); }

// An accepted id becomes a file name in the partials folder as it stands. The pattern admits
// neither slash nor dot, so it cannot lead to another folder.
bool validUploadId(const QString &id) {
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9-]{8,64}$"));
    return pattern.match(id).hasMatch();
}

// A count in decimal digits only; none for anything else ("12abc", "-1", "+3", " 4").
std::optional<qint64> parseCount(const std::optional<QString> &text) {
    // Eighteen digits at most: even 999999999999999999 fits a qint64, so the conversion below
    // cannot overflow.
    if (!text || text->isEmpty() || text->size() > 18)
        return std::nullopt;
    for (const QChar c : *text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    return text->toLongLong();
}

// A missing file has length 0, which is what lets the first request of an upload start at offset
// 0. A symbolic link is measured itself, not followed.
qint64 lengthOf(int dirFd, const QByteArray &name) {
    struct stat st {};
    return ::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? qint64(st.st_size) : 0;
}

// Removes a partial file on every way out unless the upload kept it.
class PartialGuard {
public:
    // The descriptor is borrowed, so it must stay open until the guard is destroyed.
    PartialGuard(int dirFd, QByteArray name) : m_dirFd(dirFd), m_name(std::move(name)) {}
    ~PartialGuard() {
        // An empty name is the mark left by keep(): nothing is to be removed.
        if (!m_name.isEmpty())
            ::unlinkat(m_dirFd, m_name.constData(), 0);
    }
    PartialGuard(const PartialGuard &) = delete;
    PartialGuard &operator=(const PartialGuard &) = delete;
    void keep() { m_name.clear(); }

private:
    int m_dirFd;
    QByteArray m_name;
};

// Bytes a numbered name adds to a name: " (999)".
constexpr qsizetype kNumberRoom = 6;

http::Response failedUpload(const QString &path, const QString &error) {
    Log::e(kUploadRoutesTag, QStringLiteral("receive of %1 failed: %2").arg(printablePath(path), error));
    return http::Response::text(500, error);
}

// The folder that receives the file, made as needed; none with the answer set.
std::optional<UniqueFd> targetFolder(const InboxRoot &root, const QString &path, http::Response *answer) {
    bool escaped = false;
    UniqueFd dir(root.openFolder(folderOf(path), &escaped));
    // Tested before validity because an escaping path is the request's fault and gets 400; other
    // failures to open the folder get 500.
    if (escaped) {
        *answer = uploadBadRequest();
        return std::nullopt;
    }
    if (!dir.valid()) {
        *answer = failedUpload(path, QStringLiteral("could not create the folder %1: %2")
                                         .arg(printablePath(folderOf(path)), osText(errno)));
        return std::nullopt;
    }
    return dir;
}

// Records the landed file and answers 201.
http::Response received(const UploadPlace &place, const http::Request &request, const QString &path,
                        const QString &name, qint64 size) {
    const QString folder = folderOf(path);
    // Built from the name the file landed under, which need not be the one asked for. Folder
    // "trip" and name "a.jpg" give "trip/a.jpg"; without a folder it is just "a.jpg".
    const QString relative = folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
    const std::optional<QByteArray> sender = request.header("x-velle-name");
    place.inbox->record(ReceivedFile{relative, place.inbox->folder() + QLatin1Char('/') + relative, size,
                                     QDateTime::currentDateTime(),
                                     sender ? QString::fromUtf8(*sender) : QStringLiteral("a device")});
    // Whole kilobytes, rounded down: 1500 bytes are logged as 1 KB, and less than 1024 as 0.
    Log::i(kUploadRoutesTag, QStringLiteral("received %1 (%2 KB)").arg(printablePath(relative), QString::number(size / 1024)));
    return http::Response::json(201, Json{{"path", relative.toStdString()}, {"size", size}});
}

// The body of a plain upload: written under a name outside the upload-id pattern,
// it reaches the inbox only once complete, so a crash never leaves a truncated file
// that looks received.
class PlainReceiver : public http::BodyReceiver {
public:
    // Members are initialized in the order they are declared, and this list depends on it: m_guard
    // copies `name` before m_name moves it away, and m_partials and m_out own their descriptors
    // before others borrow them.
    PlainReceiver(std::shared_ptr<const UploadPlace> place, http::Request request, QString path, InboxRoot root,
                  UniqueFd partials, QByteArray name, UniqueFd out)
        : m_place(std::move(place)), m_request(std::move(request)), m_path(std::move(path)), m_root(std::move(root)),
          m_partials(std::move(partials)), m_guard(m_partials.get(), name), m_name(std::move(name)),
          m_out(std::move(out)), m_file(m_out.get()), m_sink(m_file.sink()) {}

    bool take(QByteArrayView piece) override { return m_sink(piece); }

    http::Response finish(http::RequestBody::End end, const QString &cutReason) override {
        // A plain upload cannot be resumed, so a cut one is a failure, and the guard removes the
        // partial file along with the receiver.
        if (end == http::RequestBody::End::cut) {
            m_file.drop();
            return failedUpload(m_path, cutReason);
        }
        // EIO stands in when the body ended badly but the file has no error of its own to report.
        if (!m_file.flush() || end != http::RequestBody::End::complete)
            return failedUpload(m_path, QStringLiteral("could not write: %1")
                                            .arg(osText(m_file.error() ? m_file.error() : EIO)));
        // Synced before the file gets its final name. The other way round, a crash could leave a
        // finished name on unfinished data.
        if (const int code = m_place->ops->syncData(m_out.get(), m_path); code != 0)
            return failedUpload(m_path, QStringLiteral("could not write: %1").arg(osText(code)));
        http::Response answer;
        // The folder is looked up again: it may have been deleted while the body came.
        std::optional<UniqueFd> dir = targetFolder(m_root, m_path, &answer);
        if (!dir)
            return answer;
        int code = 0;
        // An empty result means no name could be claimed, with the reason in `code`. Otherwise it
        // is the name actually taken, which is the one to record.
        const QString landed = claimFreeName(*m_place->ops, *m_place->locks, m_partials.get(), m_name, dir->get(),
                                             lastPartOf(m_path), &code);
        if (landed.isEmpty())
            return failedUpload(m_path, QStringLiteral("could not name the file: %1").arg(osText(code)));
        // Only now is the guard disarmed; each return above leaves the partial file to be deleted.
        m_guard.keep();
        return received(*m_place, m_request, m_path, landed, m_file.written());
    }

private:
    std::shared_ptr<const UploadPlace> m_place;
    http::Request m_request;
    QString m_path;
    InboxRoot m_root;
    UniqueFd m_partials;
    PartialGuard m_guard; // after the folder it names: it goes first
    QByteArray m_name;
    UniqueFd m_out;
    BodyFile m_file;
    http::RequestBody::Sink m_sink;
};

// The body of a resumable upload, appended to its partial file; the upload id is
// held until the request ends.
class ResumableReceiver : public http::BodyReceiver {
public:
    ResumableReceiver(std::shared_ptr<const UploadPlace> place, http::Request request, QString path, InboxRoot root,
                      const QString &id, std::optional<qint64> total, qint64 offset, UniqueFd partials)
        : m_place(std::move(place)), m_request(std::move(request)), m_path(std::move(path)), m_root(std::move(root)),
          m_lease(*m_place->locks, id), m_name(QFile::encodeName(id)), m_total(total), m_offset(offset),
          m_partials(std::move(partials)) {}

    // Takes the upload up: a refusal when another request holds it or the offset is
    // not where the partial file ends, else none and the partial file open.
    std::optional<http::Response> begin() {
        // Checked under the lease: a request that just finished may have moved the partial.
        if (!m_lease.held() || m_offset != lengthOf(m_partials.get(), m_name))
            return receivedSoFar(409, lengthOf(m_partials.get(), m_name));
        // O_CREAT serves the first request. O_APPEND writes at the end, which the check above
        // found to be m_offset, and truncating would lose what earlier requests sent. With 600
        // bytes present, offset 600 is taken up, but offset 1000 gets 409 and the number 600.
        m_out.reset(::openat(m_partials.get(), m_name.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
        if (!m_out.valid())
            return failedUpload(m_path, QStringLiteral("could not open the partial file: %1").arg(osText(errno)));
        // The file and sink exist only from here, so take() and finish() may be used only after
        // begin() has returned none.
        m_file.emplace(m_out.get(), m_offset);
        m_sink = m_file->sink();
        return std::nullopt;
    }

    bool take(QByteArrayView piece) override { return m_sink(piece); }

    http::Response finish(http::RequestBody::End end, const QString &cutReason) override {
        // The result is kept for later, since even a request that was cut must sync and measure
        // what did arrive.
        const bool flushed = m_file->flush();
        // What the next request resumes from is what survives a crash.
        const int syncCode = m_place->ops->syncData(m_out.get(), m_path);
        struct stat st {};
        // The file's own length is preferred, as it shows what was really written; the sum is used
        // only when fstat fails.
        const qint64 now = ::fstat(m_out.get(), &st) == 0 ? qint64(st.st_size) : m_offset + m_file->written();
        m_out.reset();

        // A cut is a pause here, not a failure. If 500 bytes arrived after offset 1000, the answer
        // is 202 with 1500, and the next request continues from there.
        if (end == http::RequestBody::End::cut) {
            Log::w(kUploadRoutesTag, QStringLiteral("upload of %1 paused at %2 bytes: %3").arg(printablePath(m_path)).arg(now).arg(cutReason));
            return receivedSoFar(202, now);
        }
        // The partial file stays after this failure and those below, so the upload can be taken up
        // again at its current length.
        if (!flushed || end != http::RequestBody::End::complete)
            return failedUpload(m_path, QStringLiteral("could not write: %1")
                                            .arg(osText(m_file->error() ? m_file->error() : EIO)));
        if (syncCode != 0)
            return failedUpload(m_path, QStringLiteral("could not write: %1").arg(osText(syncCode)));
        // Without a total there is nothing to measure completion by, so the answer stays 202. With
        // a total of 5000, 3000 bytes give 202 and 5000 go on to be named.
        if (!m_total || now < *m_total)
            return receivedSoFar(202, now);

        http::Response answer;
        // Unlike a plain upload, a resumable one has its target folder made only now, when all
        // bytes are there.
        std::optional<UniqueFd> dir = targetFolder(m_root, m_path, &answer);
        if (!dir)
            return answer;
        int code = 0;
        const QString landed = claimFreeName(*m_place->ops, *m_place->locks, m_partials.get(), m_name, dir->get(),
                                             lastPartOf(m_path), &code);
        if (landed.isEmpty()) {
            Log::e(kUploadRoutesTag, QStringLiteral("upload of %1 could not be completed: %2").arg(printablePath(m_path), osText(code)));
            return http::Response::text(500, QStringLiteral("Internal Server Error"));
        }
        // The size is that of the whole file, not just the part this request brought.
        return received(*m_place, m_request, m_path, landed, now);
    }

private:
    std::shared_ptr<const UploadPlace> m_place;
    http::Request m_request;
    QString m_path;
    InboxRoot m_root;
    // Declared after m_place, whose locks it uses, and before the descriptors. Members are
    // destroyed in reverse, so the id is released only once the files are closed.
    IdLease m_lease;
    QByteArray m_name;
    std::optional<qint64> m_total;
    qint64 m_offset;
    UniqueFd m_partials;
    UniqueFd m_out;
    std::optional<BodyFile> m_file;
    http::RequestBody::Sink m_sink;
};

// One POST /api/upload up to its body: the refusals, then the receiver.
http::Opening openUpload(const std::shared_ptr<const UploadPlace> &place, const http::Request &request) {
    const std::optional<QString> clientPath = request.queryValue(u"path");
    if (!clientPath || clientPath->isEmpty())
        return http::Opening::answered(http::Response::text(400, QStringLiteral("missing path")));
    if (holdsRefusedCharacter(*clientPath))
        return http::Opening::answered(uploadBadRequest());
    // The refusal above looks at the text as the client sent it; from here on only the converted
    // path is used.
    const QString path = safeInboxPath(*clientPath);
    // Made again when it was deleted.
    const InboxRoot root = place->inbox->root();
    // Checked before any target folder is made, so a path that is too long leaves no folders
    // behind.
    if (const std::optional<QString> tooLong = pathBeyondLimits(root, path))
        return http::Opening::answered(http::Response::text(400, *tooLong));
    // An early look only. targetFolder() tests again when it opens the folder, as the folders may
    // change in the meantime.
    if (root.folderEscapes(folderOf(path)))
        return http::Opening::answered(uploadBadRequest());

    const std::optional<QString> id = request.queryValue(u"uploadId");
    std::optional<qint64> total;
    qint64 offset = 0;
    // The presence of an id selects the resumable kind. A malformed one is refused rather than
    // treated as a plain upload, and without an id `total` and `offset` are not read.
    if (id) {
        if (!validUploadId(*id))
            return http::Opening::answered(uploadBadRequest());
        total = parseCount(request.queryValue(u"total"));
        // A missing offset means 0, while one that is not a plain count is refused.
        if (const std::optional<QString> offsetText = request.queryValue(u"offset")) {
            const std::optional<qint64> parsed = parseCount(offsetText);
            if (!parsed)
                return http::Opening::answered(uploadBadRequest());
            offset = *parsed;
        }
    }
    // Partial files are reached through this descriptor, so they stay in the same folder even if
    // its path is renamed during the upload.
    UniqueFd partials(::open(QFile::encodeName(place->inbox->partialsFolder()).constData(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!partials.valid())
        return http::Opening::answered(
            failedUpload(path, QStringLiteral("could not open the folder of partial uploads: %1").arg(osText(errno))));

    if (!id) {
        http::Response answer;
        // The target's folders are made before the body, so a refusal comes first.
        if (!targetFolder(root, path, &answer))
            return http::Opening::answered(answer);
        QByteArray name;
        UniqueFd out(durable::createLockedFile(
            partials.get(),
            [](quint32 random) {
                // A quint32 has at most eight hex digits, so the names have a fixed width: 0x2a
                // gives "plain-0000002a.part".
                return QByteArray(kPlainPrefix) + QByteArray::number(random, 16).rightJustified(8, '0') +
                       QByteArray(kPlainSuffix);
            },
            &name));
        if (!out.valid())
            return http::Opening::answered(
                failedUpload(path, QStringLiteral("could not create a file: %1").arg(osText(errno))));
        return http::Opening{std::nullopt,
                             std::make_shared<PlainReceiver>(place, request, path, root, std::move(partials),
                                                             std::move(name), std::move(out))};
    }

    // The constructor asks for the lease, and begin() then checks it together with the length. On
    // refusal the receiver is dropped, which gives the id back.
    auto receiver =
        std::make_shared<ResumableReceiver>(place, request, path, root, *id, total, offset, std::move(partials));
    if (std::optional<http::Response> refused = receiver->begin())
        return http::Opening::answered(*refused);
    return http::Opening{std::nullopt, receiver};
}

http::Response uploadStatus(const UploadPlace &place, const http::Request &request) {
    const std::optional<QString> id = request.queryValue(u"uploadId");
    if (!id || !validUploadId(*id))
        return uploadBadRequest();
    UniqueFd dir(::open(QFile::encodeName(place.inbox->partialsFolder()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // An unknown id gets 200 with 0, the same as an upload not yet begun. No lease is taken, so
    // the length may grow while another request writes; begin() has the final word.
    return receivedSoFar(200, dir.valid() ? lengthOf(dir.get(), QFile::encodeName(*id)) : 0);
}

} // namespace

std::optional<QString> pathBeyondLimits(const InboxRoot &root, const QString &relative) {
    // Asks the file system that holds the inbox for its limit; without a usable answer NAME_MAX
    // applies.
    long nameMax = ::pathconf(root.realPath().constData(), _PC_NAME_MAX);
    if (nameMax <= 0)
        nameMax = NAME_MAX;
    qsizetype whole = root.realPath().size();
    for (const QString &part : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        // The limits count encoded bytes, not characters, so a name with accented letters reaches
        // them sooner.
        const qsizetype bytes = QFile::encodeName(part).size();
        if (bytes > nameMax)
            return QStringLiteral("path too long: a folder or file name may have at most %1 bytes").arg(nameMax);
        // One byte for the slash before each part: a root of 20 bytes and "a/bcd" make 20 + 2 + 4
        // = 26.
        whole += 1 + bytes;
    }
    // PATH_MAX includes the closing null, hence >=. With 4096 and a root of 20 bytes, the longest
    // whole path is 4089, since 4089 + 6 is 4095. That leaves 4068 for the relative path, the
    // number given in the message.
    if (whole + kNumberRoom >= PATH_MAX)
        return QStringLiteral("path too long: the inbox can hold paths of at most %1 bytes")
            .arg(PATH_MAX - 1 - kNumberRoom - root.realPath().size() - 1);
    return std::nullopt;
}

void addUploadRoutes(http::Router &router, std::shared_ptr<const UploadPlace> place) {
    // Both handlers hold their own shared pointer, so `place` lives as long as the routes do.
    router.get(QStringLiteral("/api/upload/status"), [place](const http::Request &request, http::RequestBody &) {
        return uploadStatus(*place, request);
    });
    router.post(QStringLiteral("/api/upload"), [place](const http::Request &request) { return openUpload(place, request); });
}

void removeAbandonedPlainUploads(const QString &partialsFolder) {
    UniqueFd dir(::open(QFile::encodeName(partialsFolder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that cannot be opened is passed over silently.
    if (!dir.valid())
        return;
    durable::removeAbandoned(dir.get(), [](const char *name) {
        const size_t length = std::strlen(name);
        const size_t prefix = sizeof(kPlainPrefix) - 1;
        const size_t suffix = sizeof(kPlainSuffix) - 1;
        // The length test comes first so that the suffix comparison cannot start before the name
        // does. It also demands something between the two: "plain-.part" has just 6 + 5 = 11 bytes
        // and is not matched. Resumable partials do not match either and are kept.
        return length > prefix + suffix && std::strncmp(name, kPlainPrefix, prefix) == 0 &&
               std::strcmp(name + length - suffix, kPlainSuffix) == 0;
    });
}

} // namespace mv::server
