// Resumable uploads: a session opened through the API, then chunks sent to the
// session's own address, which carries no token.
#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/services/transport/cloud/json_fields.h"
#include "app/services/transport/cloud/local_file.h"
#include "app/services/transport/cloud/service_wait.h"
#include "app/services/transport/drive/drive_api.h"
#include "app/services/transport/drive/drive_state.h"
#include "app/services/transport/drive/drive_transport.h"
#include "app/services/transport/http/file_range_device.h"
#include "app/services/transport/http/url_text.h"

namespace mv::drive {
namespace {

// Sends one local file to Drive and gives back the id Drive stored it under. uploadFile first
// tries the session named by the request's resume token; startSession opens a new one when there
// is none that fits. Its loop then sends chunks, taking the next offset from Drive's answer and
// not from what was sent. Refusals that mean "not now" go through waitedOut, which counts on the
// same CallWaits as the loop. The resume token is handed out before the first chunk and withdrawn
// once a file id is known. The helpers throw, and uploadFile turns a std::exception into an Err.
const QString kDriveUploadTag = QStringLiteral("drive");
using UploadQuery = QList<std::pair<QString, QString>>;

// Three answers in a row that take nothing more: Drive is not going to.
constexpr int kStalledAnswers = 3;

// The fields named here shape the answer that ends the upload, so "id" has to stay among them:
// fileIdOf reads it there.
UploadQuery sessionQuery(const DriveState &s) {
    return UploadQuery{{QStringLiteral("uploadType"), QStringLiteral("resumable")},
                 {QStringLiteral("fields"), QStringLiteral("id,size,md5Checksum,sha256Checksum")}} +
           allDrivesFlag(s);
}

// A missing name leaves out the folder too. startSession relies on this when it replaces the
// content of an existing file, which then keeps its name and place. The BLAKE3 hash goes along in
// both cases, and with neither part the body is an empty JSON object.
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
    // Content-Type describes the JSON of this request; the X-Upload headers describe the file that
    // follows in the chunks. The length is therefore the file's, not that of the metadata.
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
    // The last position in Content-Range is inclusive, hence end − 1. A file of 10000000 bytes
    // goes out as "bytes 0-8388607/10000000" and then "bytes 8388608-9999999/10000000".
    return {{"Content-Range", "bytes " + QByteArray::number(offset) + '-' + QByteArray::number(end - 1) + '/' +
                                  QByteArray::number(size)}};
}

// The header value is already percent-encoded, so it is parsed as such and not encoded again. An
// absolute address stays as it is; a relative one is completed with the API's host.
QUrl sessionUrl(const DriveState &s, const QByteArray &location) {
    return s.apiBase.resolved(QUrl::fromEncoded(location.trimmed(), QUrl::StrictMode));
}

// The client counts the bytes of a single request, so the chunk's offset is added to get the
// position in the file: 1000 bytes into a chunk at 8388608 are reported as 8389608. Without a
// callback the option stays unset.
HttpRequestOptions progressFrom(const ProgressCallback &onProgress, qint64 offset, qint64 size) {
    HttpRequestOptions options;
    if (onProgress)
        options.onUploadProgress = [onProgress, offset, size](qint64 sent, qint64) { onProgress(offset + sent, size); };
    return options;
}

// Serves the file found before the upload as well as the answer at its end. An empty id counts as
// none: put into the PATCH route, it would no longer name a file.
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
    // A name means a new file. It is reset below when the file exists, which makes sessionMetadata
    // leave out both the name and the parents.
    std::optional<QString> name = parts.second;
    if (existing) {
        method = "PATCH";
        route += QLatin1Char('/') + fileIdOf(*existing);
        name.reset();
    }
    const QUrl url = withQuery(s->apiBase, route, sessionQuery(*s));
    // A session opened twice costs nothing: the unused one expires.
    QCoro::Task<HttpResponse> opening =
        apiRequest(s, method, url, sessionHeaders(size, request.contentType),
                   HttpBody::bytes(sessionMetadata(request.blake3Hex, name, parent.value_or(QString()))),
                   Repeat::afterServerErrorsToo);
    const HttpResponse response = co_await opening;
    answerObject(response); // raises what Drive refused
    // The session's address comes in the Location header, not in the body. Without it there is
    // nowhere to send the chunks, so an accepted request that lacks it is still an error.
    const QByteArray location = response.header("location");
    if (location.trimmed().isEmpty())
        throw DriveError(QStringLiteral("Drive didn’t open an upload session"), response.status);
    // The size travels with the address in the resume token, so that a later run can tell whether
    // the file still has the length the session was opened for.
    co_return DriveSession{sessionUrl(*s, location).toString(QUrl::FullyEncoded), size};
}

// Carries both the chunks and the questions about the session's state; they differ only in headers
// and body. It goes straight to the client instead of through apiRequest, so a refusal comes back
// to the caller, who passes it to waitedOut.
QCoro::Task<HttpResponse> sessionRequest(State s, QUrl url, HttpHeaders headers, HttpBody body,
                                         HttpRequestOptions options) {
    QCoro::Task<HttpResponse> sending = s->client.send("PUT", std::move(url), std::move(headers), std::move(body),
                                                       std::move(options));
    HttpResponse response = co_await sending;
    co_return response;
}

// `answer` to a request of the session, or, while answers mean "not now", the answer
// to asking the session where it stands after waiting as Drive asks. Past the
// bound of waits, a DriveError says why.
QCoro::Task<HttpResponse> waitedOut(State s, QUrl url, qint64 size, CallWaits *waits, HttpResponse answer) {
    // A refused chunk is not repeated here. Its bytes were moved into the request, and Drive may
    // have kept some of them, so the session is asked for its state and the caller goes on from
    // there. That answer can be a refusal too, which is why this is a loop. `waits` belongs to the
    // caller and has to outlive the task.
    for (;;) {
        // The same test as in uploadFile's loop, so an answer counted as refused there is waited
        // on at least once here.
        const std::optional<QString> busy = notNow(answer, true);
        if (!busy)
            co_return answer;
        QCoro::Task<bool> waiting = waits->after(answer, url.toString());
        const bool waited = co_await waiting;
        if (!waited)
            throw DriveError(waits->giveUp(*busy), answer.status);
        QCoro::Task<HttpResponse> asking =
            sessionRequest(s, url, stateHeaders(size), HttpBody::bytes(QByteArray()), HttpRequestOptions());
        answer = co_await asking;
    }
}

} // namespace

QCoro::Task<Result<QString>> uploadFile(State s, UploadRequest request, QString path, ProgressCallback onProgress) {
    try {
        // Measured once: the ranges, the headers and the progress below all count on this one
        // size.
        const qint64 size = sendableFileSize(request.file);
        std::optional<DriveSession> session = DriveSession::fromToken(request.resumeToken);
        // Each Content-Range names the total size, so a session opened for another length can't
        // take this file. It is dropped and a new one opened.
        if (session && session->size != size)
            session.reset();
        qint64 offset = 0;
        // The waits of the request under way; a chunk that Drive takes starts a new count.
        CallWaits waits(s->waits, kDriveUploadTag);
        if (session) {
            const QUrl uri(session->uri, QUrl::StrictMode);
            QCoro::Task<HttpResponse> asking =
                sessionRequest(s, uri, stateHeaders(size), HttpBody::bytes(QByteArray()), HttpRequestOptions());
            HttpResponse asked = co_await asking;
            QCoro::Task<HttpResponse> settling = waitedOut(s, uri, size, &waits, std::move(asked));
            const HttpResponse state = co_await settling;
            // Waits spent on the question don't count against the first chunk.
            waits.reset();
            // Drive already has the whole file: an earlier run sent the last byte but didn't get
            // as far as withdrawing the token. Nothing is sent again.
            if (state.status == 200 || state.status == 201) {
                const QString id = fileIdOf(answerObject(state));
                QCoro::Task<> droppingToken = handOutResumeToken(request.onResumeToken, std::nullopt);
                co_await std::move(droppingToken);
                Log::d(kDriveUploadTag, QStringLiteral("uploaded %1").arg(path));
                co_return Ok{id};
            }
            // 308 is Drive's "not complete yet"; the upload goes on after the bytes it reports.
            if (state.status == 308) {
                offset = rangeEnd(state);
                Log::i(kDriveUploadTag, QStringLiteral("resuming %1 at %2 KiB").arg(path, QString::number(offset / 1024)));
            } else {
                // With any other status, such as 404 for an expired session, the upload starts
                // over in a new session instead of failing.
                session.reset();
            }
        }
        if (!session) {
            QCoro::Task<DriveSession> opening = startSession(s, request, path, size);
            session = co_await opening;
            offset = 0;
        }
        // Has to come before the first chunk, so that an upload cut off at any later point can be
        // resumed. A session taken up again hands out its token once more.
        QCoro::Task<> keepingToken = handOutResumeToken(request.onResumeToken, session->toToken());
        co_await std::move(keepingToken);
        const QUrl url(session->uri, QUrl::StrictMode);
        HttpResponse last;
        int stalled = 0;
        for (;;) {
            if (offset > size)
                throw DriveError(QStringLiteral("Drive holds more of the upload than the file has"), 308);
            // With chunks of 8 MiB a file of 20 MiB is sent up to 8, 16 and 20 MiB. Only the chunk
            // that ends the file may be shorter, as Drive wants the others in multiples of 256
            // KiB.
            const qint64 end = std::min(offset + s->chunkSize, size);
            QByteArray chunk;
            if (end > offset) {
                // Only one chunk is held in memory at a time.
                QCoro::Task<QByteArray> reading = readFileRange(request.file, offset, end - offset);
                chunk = co_await reading;
            }
            QCoro::Task<HttpResponse> sending = sessionRequest(s, url, chunkHeaders(offset, end, size),
                                                               HttpBody::bytes(std::move(chunk)),
                                                               progressFrom(onProgress, offset, size));
            last = co_await sending;
            // Refused for now: once the wait is over, Drive's own word on what it holds
            // says where to go on (it may have taken the chunk before it failed).
            const bool refused = notNow(last, true).has_value();
            if (refused) {
                QCoro::Task<HttpResponse> settling = waitedOut(s, url, size, &waits, std::move(last));
                last = co_await settling;
            }
            // Either the finished file or a final refusal; answerObject below tells them apart and
            // throws for the second.
            if (last.status != 308)
                break;
            // Drive may keep less than was sent. If it reports 4 MiB after a chunk of 8 MiB from
            // the start, the next chunk begins at 4 MiB and the rest is read and sent again.
            const qint64 next = rangeEnd(last);
            if (next > offset) {
                stalled = 0;
                waits.reset();
            } else if (!refused && ++stalled >= kStalledAnswers) {
                throw DriveError(QStringLiteral("Drive stopped accepting data"), 308);
            }
            offset = next;
            if (onProgress)
                onProgress(offset, size);
        }
        const QString id = fileIdOf(answerObject(last));
        // The loop reports an offset only after a 308, so the end of the file is reported here.
        if (onProgress)
            onProgress(size, size);
        // Withdrawn only now that the id is known. A failure before this point leaves the token
        // with its holder for another try.
        QCoro::Task<> droppingToken = handOutResumeToken(request.onResumeToken, std::nullopt);
        co_await std::move(droppingToken);
        Log::d(kDriveUploadTag, QStringLiteral("uploaded %1").arg(path));
        co_return Ok{id};
    } catch (const std::exception &e) {
        // The exception goes along with the text, so the caller can still tell its type.
        co_return Err{QStringLiteral("Google Drive upload failed: ") + QString::fromUtf8(e.what()),
                      std::current_exception()};
    }
}

} // namespace mv::drive
