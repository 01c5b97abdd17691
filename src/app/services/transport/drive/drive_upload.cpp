// Resumable uploads: a session opened through the API, then chunks sent to the
// session's own address, which carries no token.
#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/services/transport/cloud/json_fields.h"
#include "app/services/transport/cloud/local_file.h"
#include "app/services/transport/drive/drive_api.h"
#include "app/services/transport/drive/drive_state.h"
#include "app/services/transport/drive/drive_transport.h"
#include "app/services/transport/http/file_range_device.h"
#include "app/services/transport/http/url_text.h"

namespace mv::drive {
namespace {

const QString kTag = QStringLiteral("drive");
using Query = QList<std::pair<QString, QString>>;

// Three answers in a row that take nothing more: Drive is not going to.
constexpr int kStalledAnswers = 3;

Query sessionQuery(const DriveState &s) {
    return Query{{QStringLiteral("uploadType"), QStringLiteral("resumable")},
                 {QStringLiteral("fields"), QStringLiteral("id,size,md5Checksum,sha256Checksum")}} +
           allDrivesFlag(s);
}

QByteArray sessionMetadata(const std::optional<QString> &blake3Hex, const std::optional<QString> &name,
                           const QString &parent) {
    Json body = Json::object();
    if (name) {
        body["name"] = json::text(*name);
        body["parents"] = Json::array({json::text(parent)});
    }
    if (blake3Hex) {
        Json properties = Json::object();
        properties["blake3"] = json::text(*blake3Hex);
        body["appProperties"] = properties;
    }
    return QByteArray::fromStdString(body.dump());
}

HttpHeaders sessionHeaders(qint64 size, const QString &contentType) {
    HttpHeaders headers{{"Content-Type", "application/json; charset=UTF-8"},
                        {"X-Upload-Content-Length", QByteArray::number(size)}};
    if (!contentType.isEmpty())
        headers.append({"X-Upload-Content-Type", contentType.toUtf8()});
    return headers;
}

HttpHeaders stateHeaders(qint64 size) { return {{"Content-Range", "bytes */" + QByteArray::number(size)}}; }

// bytes <offset>-<end − 1>/<size>, or bytes */<size> for a chunk without bytes (an
// empty file, or one Drive already holds whole).
HttpHeaders chunkHeaders(qint64 offset, qint64 end, qint64 size) {
    if (end <= offset)
        return stateHeaders(size);
    return {{"Content-Range", "bytes " + QByteArray::number(offset) + '-' + QByteArray::number(end - 1) + '/' +
                                  QByteArray::number(size)}};
}

QUrl sessionUrl(const DriveState &s, const QByteArray &location) {
    return s.apiBase.resolved(QUrl::fromEncoded(location.trimmed(), QUrl::StrictMode));
}

HttpRequestOptions progressFrom(const ProgressCallback &onProgress, qint64 offset, qint64 size) {
    HttpRequestOptions options;
    if (onProgress)
        options.onUploadProgress = [onProgress, offset, size](qint64 sent, qint64) { onProgress(offset + sent, size); };
    return options;
}

QString fileIdOf(const Json &answer) {
    const std::optional<QString> id = jsonfield::text(answer, "id");
    if (!id || id->isEmpty())
        throw FormatError(QStringLiteral("Drive answered without a file id"), QString::fromStdString(answer.dump()));
    return *id;
}

// Opens a session for `path`: over the file of that name when there is one (its
// content is replaced, its name and folder stay), else for a new file.
QCoro::Task<DriveSession> startSession(State s, UploadRequest request, QString path, qint64 size) {
    const std::pair<QString, QString> parts = splitPath(path);
    QCoro::Task<std::optional<QString>> making = folderId(s, parts.first, true);
    const std::optional<QString> parent = co_await making;
    QCoro::Task<std::optional<Json>> finding = findChild(s, parent.value_or(QString()), parts.second, false);
    const std::optional<Json> existing = co_await finding;
    QByteArray method = "POST";
    QString route = QStringLiteral("/upload/drive/v3/files");
    std::optional<QString> name = parts.second;
    if (existing) {
        method = "PATCH";
        route += QLatin1Char('/') + fileIdOf(*existing);
        name.reset();
    }
    const QUrl url = withQuery(s->apiBase, route, sessionQuery(*s));
    QCoro::Task<HttpResponse> opening =
        apiRequest(s, method, url, sessionHeaders(size, request.contentType),
                   HttpBody::bytes(sessionMetadata(request.blake3Hex, name, parent.value_or(QString()))));
    const HttpResponse response = co_await opening;
    answerObject(response); // raises what Drive refused
    const QByteArray location = response.header("location");
    if (location.trimmed().isEmpty())
        throw DriveError(QStringLiteral("Drive didn’t open an upload session"), response.status);
    co_return DriveSession{sessionUrl(*s, location).toString(QUrl::FullyEncoded), size};
}

QCoro::Task<HttpResponse> sessionRequest(State s, QUrl url, HttpHeaders headers, HttpBody body,
                                         HttpRequestOptions options) {
    QCoro::Task<HttpResponse> sending = s->client.send("PUT", std::move(url), std::move(headers), std::move(body),
                                                       std::move(options));
    HttpResponse response = co_await sending;
    co_return response;
}

void handOut(const UploadRequest &request, const std::optional<QString> &token) {
    if (request.onResumeToken)
        request.onResumeToken(token);
}

} // namespace

QCoro::Task<Result<QString>> uploadFile(State s, UploadRequest request, QString path, ProgressCallback onProgress) {
    try {
        const qint64 size = sendableFileSize(request.file);
        std::optional<DriveSession> session = DriveSession::fromToken(request.resumeToken);
        if (session && session->size != size)
            session.reset();
        qint64 offset = 0;
        if (session) {
            QCoro::Task<HttpResponse> asking = sessionRequest(s, QUrl(session->uri, QUrl::StrictMode),
                                                              stateHeaders(size), HttpBody::bytes(QByteArray()),
                                                              HttpRequestOptions());
            const HttpResponse state = co_await asking;
            if (state.status == 200 || state.status == 201) {
                const QString id = fileIdOf(answerObject(state));
                handOut(request, std::nullopt);
                Log::d(kTag, QStringLiteral("uploaded %1").arg(path));
                co_return Ok{id};
            }
            if (state.status == 308) {
                offset = rangeEnd(state);
                Log::i(kTag, QStringLiteral("resuming %1 at %2 KiB").arg(path, QString::number(offset / 1024)));
            } else {
                session.reset();
            }
        }
        if (!session) {
            QCoro::Task<DriveSession> opening = startSession(s, request, path, size);
            session = co_await opening;
            offset = 0;
        }
        handOut(request, session->toToken());
        const QUrl url(session->uri, QUrl::StrictMode);
        HttpResponse last;
        int stalled = 0;
        for (;;) {
            if (offset > size)
                throw DriveError(QStringLiteral("Drive holds more of the upload than the file has"), 308);
            const qint64 end = std::min(offset + DriveTransport::kChunkSize, size);
            QByteArray chunk;
            if (end > offset) {
                QCoro::Task<QByteArray> reading = readFileRange(request.file, offset, end - offset);
                chunk = co_await reading;
            }
            QCoro::Task<HttpResponse> sending = sessionRequest(s, url, chunkHeaders(offset, end, size),
                                                               HttpBody::bytes(std::move(chunk)),
                                                               progressFrom(onProgress, offset, size));
            last = co_await sending;
            if (last.status != 308)
                break;
            const qint64 next = rangeEnd(last);
            if (next > offset) {
                stalled = 0;
            } else if (++stalled >= kStalledAnswers) {
                throw DriveError(QStringLiteral("Drive stopped accepting data"), 308);
            }
            offset = next;
            if (onProgress)
                onProgress(offset, size);
        }
        const QString id = fileIdOf(answerObject(last));
        if (onProgress)
            onProgress(size, size);
        handOut(request, std::nullopt);
        Log::d(kTag, QStringLiteral("uploaded %1").arg(path));
        co_return Ok{id};
    } catch (const std::exception &e) {
        co_return Err{QStringLiteral("Google Drive upload failed: ") + QString::fromUtf8(e.what()),
                      std::current_exception()};
    }
}

} // namespace mv::drive
