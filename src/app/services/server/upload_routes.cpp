#include "app/services/server/upload_routes.h"

#include "app/core/log.h"
#include "app/services/transport/remote_path.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv::server {
namespace {

const QString kTag = QStringLiteral("server");
constexpr char kPlainPrefix[] = "plain-";
constexpr char kPlainSuffix[] = ".part";

QString osText(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

http::Response badRequest() { return http::Response::text(400, QStringLiteral("Bad Request")); }

http::Response receivedSoFar(int status, qint64 length) { return http::Response::json(status, Json{{"received", length}}); }

bool validUploadId(const QString &id) {
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9-]{8,64}$"));
    return pattern.match(id).hasMatch();
}

// A count in decimal digits only; none for anything else ("12abc", "-1", "+3", " 4").
std::optional<qint64> parseCount(const std::optional<QString> &text) {
    if (!text || text->isEmpty() || text->size() > 18)
        return std::nullopt;
    for (const QChar c : *text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    return text->toLongLong();
}

qint64 lengthOf(int dirFd, const QByteArray &name) {
    struct stat st {};
    return ::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? qint64(st.st_size) : 0;
}

// Removes a partial file on every way out unless the upload kept it.
class PartialGuard {
public:
    PartialGuard(int dirFd, QByteArray name) : m_dirFd(dirFd), m_name(std::move(name)) {}
    ~PartialGuard() {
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

// One POST /api/upload, from its query to its answer.
class Upload {
public:
    Upload(const UploadPlace &place, const http::Request &request) : m_place(place), m_request(request) {}

    // The answer that needs no body, if any; sets up what the body needs otherwise.
    std::optional<http::Response> refusal() {
        const std::optional<QString> path = m_request.queryValue(u"path");
        if (!path || path->isEmpty())
            return http::Response::text(400, QStringLiteral("missing path"));
        if (holdsRefusedCharacter(*path))
            return badRequest();
        m_path = safeInboxPath(*path);
        if (m_place.root.folderEscapes(folderOf(m_path)))
            return badRequest();
        m_id = m_request.queryValue(u"uploadId");
        if (!m_id)
            return std::nullopt;
        if (!validUploadId(*m_id))
            return badRequest();
        m_total = parseCount(m_request.queryValue(u"total"));
        const std::optional<QString> offsetText = m_request.queryValue(u"offset");
        m_offset = parseCount(offsetText).value_or(0);
        if (!openPartials())
            return failed(QStringLiteral("could not open the folder of partial uploads: %1").arg(osText(errno)));
        const qint64 have = lengthOf(m_partials.get(), partialName());
        if (m_offset != have || m_place.locks->busy(*m_id))
            return receivedSoFar(409, have);
        return std::nullopt;
    }

    http::Response run(http::RequestBody &body) {
        if (std::optional<http::Response> refused = refusal())
            return *refused;
        if (!m_id)
            return plain(body);
        // One request per upload at a time: two appending at once would interleave.
        IdLease lease(*m_place.locks, *m_id);
        if (!lease.held())
            return receivedSoFar(409, lengthOf(m_partials.get(), partialName()));
        // Checked again under the lease: a request that just finished may have moved it.
        const qint64 have = lengthOf(m_partials.get(), partialName());
        if (m_offset != have)
            return receivedSoFar(409, have);
        return resumable(body);
    }

private:
    QByteArray partialName() const { return QFile::encodeName(*m_id); }

    bool openPartials() {
        if (m_partials.valid())
            return true;
        m_partials.reset(::open(QFile::encodeName(m_place.partialsFolder).constData(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return m_partials.valid();
    }

    http::Response failed(const QString &error) {
        Log::e(kTag, QStringLiteral("receive of %1 failed: %2").arg(printablePath(m_path), error));
        return http::Response::text(500, error);
    }

    // The folder that receives the file, made as needed; none with the answer set.
    std::optional<UniqueFd> targetFolder(http::Response *answer) {
        bool escaped = false;
        UniqueFd dir(m_place.root.openFolder(folderOf(m_path), &escaped));
        if (escaped) {
            *answer = badRequest();
            return std::nullopt;
        }
        if (!dir.valid()) {
            *answer = failed(QStringLiteral("could not create the folder %1: %2")
                                 .arg(printablePath(folderOf(m_path)), osText(errno)));
            return std::nullopt;
        }
        return dir;
    }

    http::Response plain(http::RequestBody &body) {
        http::Response answer;
        std::optional<UniqueFd> dir = targetFolder(&answer);
        if (!dir)
            return answer;
        if (!openPartials())
            return failed(QStringLiteral("could not open the folder of partial uploads: %1").arg(osText(errno)));
        // The bytes go under a name outside the upload-id pattern and reach the inbox
        // only once complete: a crash never leaves a truncated file that looks received.
        QByteArray name;
        UniqueFd out(durable::createLockedFile(
            m_partials.get(),
            [](quint32 random) {
                return QByteArray(kPlainPrefix) + QByteArray::number(random, 16).rightJustified(8, '0') +
                       QByteArray(kPlainSuffix);
            },
            &name));
        if (!out.valid())
            return failed(QStringLiteral("could not create a file: %1").arg(osText(errno)));
        PartialGuard guard(m_partials.get(), name);

        BodyFile file(out.get());
        const http::RequestBody::End end = body.read(file.sink());
        if (end == http::RequestBody::End::cut)
            return failed(body.cutReason());
        if (!file.flush() || end != http::RequestBody::End::complete)
            return failed(QStringLiteral("could not write: %1").arg(osText(file.error() ? file.error() : EIO)));
        if (const int code = m_place.ops->syncData(out.get()); code != 0)
            return failed(QStringLiteral("could not write: %1").arg(osText(code)));

        int code = 0;
        const QString landed =
            claimFreeName(*m_place.ops, *m_place.locks, m_partials.get(), name, dir->get(), lastPartOf(m_path), &code);
        if (landed.isEmpty())
            return failed(QStringLiteral("could not name the file: %1").arg(osText(code)));
        guard.keep();
        return received(landed, file.written());
    }

    http::Response resumable(http::RequestBody &body) {
        const QByteArray name = partialName();
        UniqueFd out(::openat(m_partials.get(), name.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
        if (!out.valid())
            return failed(QStringLiteral("could not open the partial file: %1").arg(osText(errno)));
        BodyFile file(out.get(), m_offset);
        const http::RequestBody::End end = body.read(file.sink());
        const bool flushed = file.flush();
        // What the next request resumes from is what survives a crash.
        const int syncCode = m_place.ops->syncData(out.get());
        struct stat st {};
        const qint64 now = ::fstat(out.get(), &st) == 0 ? qint64(st.st_size) : m_offset + file.written();
        out.reset();

        if (end == http::RequestBody::End::cut) {
            Log::w(kTag, QStringLiteral("upload of %1 paused at %2 bytes: %3")
                             .arg(printablePath(m_path))
                             .arg(now)
                             .arg(body.cutReason()));
            return receivedSoFar(202, now);
        }
        if (!flushed || end != http::RequestBody::End::complete)
            return failed(QStringLiteral("could not write: %1").arg(osText(file.error() ? file.error() : EIO)));
        if (syncCode != 0)
            return failed(QStringLiteral("could not write: %1").arg(osText(syncCode)));
        if (!m_total || now < *m_total)
            return receivedSoFar(202, now);

        http::Response answer;
        std::optional<UniqueFd> dir = targetFolder(&answer);
        if (!dir)
            return answer;
        int code = 0;
        const QString landed =
            claimFreeName(*m_place.ops, *m_place.locks, m_partials.get(), name, dir->get(), lastPartOf(m_path), &code);
        if (landed.isEmpty()) {
            Log::e(kTag, QStringLiteral("upload of %1 could not be completed: %2").arg(printablePath(m_path), osText(code)));
            return http::Response::text(500, QStringLiteral("Internal Server Error"));
        }
        return received(landed, now);
    }

    // Records the landed file and answers 201.
    http::Response received(const QString &name, qint64 size) {
        const QString folder = folderOf(m_path);
        const QString relative = folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
        const std::optional<QByteArray> sender = m_request.header("x-velle-name");
        m_place.inbox->record(ReceivedFile{relative, m_place.inboxFolder + QLatin1Char('/') + relative, size,
                                           QDateTime::currentDateTime(),
                                           sender ? QString::fromUtf8(*sender) : QStringLiteral("a device")});
        Log::i(kTag, QStringLiteral("received %1 (%2 KB)").arg(printablePath(relative), QString::number(size / 1024)));
        return http::Response::json(201, Json{{"path", relative.toStdString()}, {"size", size}});
    }

    const UploadPlace &m_place;
    const http::Request &m_request;
    QString m_path;
    std::optional<QString> m_id;
    std::optional<qint64> m_total;
    qint64 m_offset = 0;
    UniqueFd m_partials;
};

http::Response uploadStatus(const UploadPlace &place, const http::Request &request) {
    const std::optional<QString> id = request.queryValue(u"uploadId");
    if (!id || !validUploadId(*id))
        return badRequest();
    UniqueFd dir(::open(QFile::encodeName(place.partialsFolder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return receivedSoFar(200, dir.valid() ? lengthOf(dir.get(), QFile::encodeName(*id)) : 0);
}

} // namespace

void addUploadRoutes(http::Router &router, std::shared_ptr<const UploadPlace> place) {
    router.get(QStringLiteral("/api/upload/status"), [place](const http::Request &request, http::RequestBody &) {
        return uploadStatus(*place, request);
    });
    router.post(
        QStringLiteral("/api/upload"),
        [place](const http::Request &request, http::RequestBody &body) { return Upload(*place, request).run(body); },
        [place](const http::Request &request) {
            Upload upload(*place, request);
            return upload.refusal();
        });
}

void removeAbandonedPlainUploads(const QString &partialsFolder) {
    UniqueFd dir(::open(QFile::encodeName(partialsFolder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        return;
    durable::removeAbandoned(dir.get(), [](const char *name) {
        const size_t length = std::strlen(name);
        const size_t prefix = sizeof(kPlainPrefix) - 1;
        const size_t suffix = sizeof(kPlainSuffix) - 1;
        return length > prefix + suffix && std::strncmp(name, kPlainPrefix, prefix) == 0 &&
               std::strcmp(name + length - suffix, kPlainSuffix) == 0;
    });
}

} // namespace mv::server
