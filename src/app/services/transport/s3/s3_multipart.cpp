/*
 * Sends one file to S3 in numbered parts and has the service join them. sendMultipart runs
 * attempt, which either adopts the state saved in a resume token or asks for a new upload id,
 * queues the missing parts and lets several partWorker coroutines drain that queue through
 * sendPart. The workers share one Run, and a finished part is recorded in its state before a new
 * token is handed out. The completion call goes out after the workers have ended without a stored
 * failure. When a resumed upload turns out to be gone, one second attempt starts from nothing.
 */
#include "app/services/transport/s3/s3_multipart.h"

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/services/transport/s3/s3_error.h"
#include "app/services/transport/s3/s3_resume.h"
#include "app/services/transport/s3/s3_transport.h"

#include <algorithm>
#include <deque>
#include <map>
#include <vector>

namespace mv::s3 {
namespace {

const QString kTag = QStringLiteral("s3");
constexpr std::chrono::minutes kCompletionWait{10};

// A resumed upload's part answered 404: the saved upload id is gone.
class GoneUploadError : public S3RefusedError {
public:
    using S3RefusedError::S3RefusedError;
};

// A 404 on a resumed part arrives as GoneUploadError. Other failures, such as a refused
// completion, count when their message carries S3's NoSuchUpload code.
bool isGone(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const GoneUploadError &) {
        return true;
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what()).contains(QLatin1String("NoSuchUpload"));
    } catch (...) {
    }
    return false;
}

// The state of one attempt, shared by its part workers.
struct Run {
    std::shared_ptr<S3Client> client;
    QString file;
    qint64 total = 0;
    qint64 partSize = 0;
    bool resumed = false;
    S3MultipartState state;
    // Numbers of the parts nobody has taken yet, lowest first.
    std::deque<int> pending;
    std::map<int, qint64> inFlight; // part number → body bytes sent
    // Body bytes of the parts listed in `state`, those taken over from a token included; report()
    // adds what is in flight.
    qint64 finishedBytes = 0;
    // Kept while the workers go on and rethrown by attempt once they have all ended.
    std::exception_ptr firstError;
    // Tells the workers to take no further part, since the upload id no longer works.
    bool gone = false;
    std::function<QCoro::Task<>(std::optional<QString>)> onResumeToken;
    ProgressCallback onProgress;

    // Part numbers start at 1. With a total of 40 MiB and parts of 16 MiB, part 3 starts at 32 MiB
    // and is min(40, 48) - 32 = 8 MiB long.
    qint64 partOffset(int n) const { return partSize * (n - 1); }
    qint64 partLength(int n) const { return std::min(total, partSize * n) - partOffset(n); }
    void report() const {
        if (!onProgress)
            return;
        qint64 done = finishedBytes;
        for (const auto &entry : inFlight)
            done += entry.second;
        onProgress(std::min(done, total), total);
    }
    // The token is a snapshot of `state` at the call, so a finished part must be added first.
    QCoro::Task<> handOutToken() const { return handOutResumeToken(onResumeToken, state.toToken()); }
};

QString partName(int n) { return QStringLiteral("part %1").arg(n); }

S3Call initiateCall(const QString &key, const UploadRequest &request) {
    S3Call call;
    call.method = "POST";
    call.key = key;
    // A POST with the bare `uploads` query asks for a new upload id; the object itself appears
    // only after the completion call.
    call.query = {{QStringLiteral("uploads"), QString()}};
    // The content type and digest go with this call because neither the part calls nor the
    // completion call carries them.
    addObjectMeta(call, request);
    // An empty body, said so: without a Content-Length a server waits for one.
    call.body = HttpBody::bytes(QByteArray());
    return call;
}

S3Call partCall(const std::shared_ptr<Run> &run, int n) {
    S3Call call;
    call.method = "PUT";
    call.key = run->state.key;
    call.query = {{QStringLiteral("partNumber"), QString::number(n)}, {QStringLiteral("uploadId"), run->state.uploadId}};
    call.body = HttpBody::fileRange(run->file, run->partOffset(n), run->partLength(n));
    // Holding `run` by value keeps it alive as long as the request may report. A report that comes
    // after sendPart removed the entry is dropped, or the part would count twice, here and in
    // finishedBytes.
    call.onUploadProgress = [run, n](qint64 sent, qint64) {
        const auto it = run->inFlight.find(n);
        if (it == run->inFlight.end())
            return;
        it->second = sent;
        run->report();
    };
    return call;
}

QByteArray completionBody(const S3MultipartState &state) {
    std::vector<std::pair<int, QString>> parts = state.parts;
    // Parts finish in whatever order the workers manage, but S3 wants them listed by ascending
    // number. The copy leaves the state's own order alone.
    std::sort(parts.begin(), parts.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    QString xml = QStringLiteral("<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">");
    for (const auto &[number, etag] : parts) {
        // Puts back the quotes that sendPart took off the ETag.
        xml += QStringLiteral("<Part><PartNumber>%1</PartNumber><ETag>\"%2\"</ETag></Part>")
                   .arg(number)
                   .arg(etag.toHtmlEscaped());
    }
    xml += QStringLiteral("</CompleteMultipartUpload>");
    return xml.toUtf8();
}

S3Call completionCall(const S3MultipartState &state) {
    S3Call call;
    call.method = "POST";
    call.key = state.key;
    call.query = {{QStringLiteral("uploadId"), state.uploadId}};
    call.headers = {{"Content-Type", "application/xml"}};
    call.body = HttpBody::bytes(completionBody(state));
    // Joining the parts of a large object can take a service minutes, and not every
    // service keeps the connection busy meanwhile.
    call.idleTimeout = kCompletionWait;
    return call;
}

QCoro::Task<> sendPart(std::shared_ptr<Run> run, int n) {
    run->inFlight[n] = 0;
    QCoro::Task<HttpResponse> sending = run->client->send(partCall(run, n));
    const HttpResponse response = co_await sending;
    run->inFlight.erase(n);
    const QString where = run->client->describe(run->state.key);
    // Only a saved upload id can be stale in this sense; a 404 for a newly made one goes to
    // checkS3 as an ordinary failure.
    if (run->resumed && response.status == 404) {
        run->gone = true;
        throw GoneUploadError(partName(n), response.status, s3ErrorCode(response.body), where);
    }
    checkS3(response, partName(n), where);
    QString etag = QString::fromLatin1(response.header("etag"));
    etag.remove(QLatin1Char('"'));
    run->state.parts.emplace_back(n, etag);
    // The bytes left inFlight above and join finishedBytes here with no suspension in between, so
    // another worker on the same thread cannot report progress that lacks them.
    run->finishedBytes += run->partLength(n);
    QCoro::Task<> keepingToken = run->handOutToken();
    co_await std::move(keepingToken);
    run->report();
}

// Takes parts off the shared list until it is empty. A failure is kept (the first
// one wins) and does not stop the worker: every other part still gets its chance,
// unless the upload is gone or the client was closed.
QCoro::Task<> partWorker(std::shared_ptr<Run> run) {
    while (!run->pending.empty() && !run->gone) {
        if (run->client->isClosed()) {
            // An error has to be stored before leaving: with parts still queued and none stored,
            // attempt would go on to complete an upload that lacks them.
            if (!run->firstError)
                run->firstError = std::make_exception_ptr(
                    HttpError(HttpError::Kind::Cancelled, QStringLiteral("cancelled"), run->client->describe(run->state.key)));
            break;
        }
        const int n = run->pending.front();
        // Taken off before the first suspension, so a worker that runs meanwhile gets the next
        // number and not this one.
        run->pending.pop_front();
        try {
            QCoro::Task<> sending = sendPart(run, n);
            co_await sending;
        } catch (...) {
            // sendPart may throw before it reaches its own erase; the leftover entry would keep
            // counting as progress.
            run->inFlight.erase(n);
            if (!run->firstError)
                run->firstError = std::current_exception();
        }
    }
}

// With `fresh` the saved token is ignored. `*resumed` is written once the upload id is settled, so
// the caller can read it even when a later step throws; a failure before that leaves it as it was.
QCoro::Task<> attempt(const MultipartUpload &upload, bool fresh, bool *resumed) {
    const qint64 total = upload.total;
    const qint64 partSize = S3Transport::partSizeFor(total, upload.smallestPart);
    // Rounds up, so a last short part counts: 40 MiB in 16 MiB parts gives 3.
    const int count = static_cast<int>((total + partSize - 1) / partSize);
    auto run = std::make_shared<Run>();
    run->client = upload.client;
    run->file = upload.request.file;
    run->total = total;
    run->partSize = partSize;
    run->onResumeToken = upload.request.onResumeToken;
    run->onProgress = upload.onProgress;

    std::optional<S3MultipartState> saved;
    if (!fresh)
        saved = S3MultipartState::fromToken(upload.request.resumeToken);
    // Part offsets follow from the part size, so finished parts can be reused only when size, part
    // size and key all match; otherwise a new upload is started.
    if (saved && saved->size == total && saved->partSize == partSize && saved->key == upload.key) {
        run->resumed = true;
        run->state.key = saved->key;
        run->state.size = total;
        run->state.partSize = partSize;
        run->state.uploadId = saved->uploadId;
        for (const auto &part : saved->parts) {
            // Numbers outside 1 to `count` and repeated ones are dropped, which keeps them out of
            // both the byte count and the completion list.
            if (part.first >= 1 && part.first <= count && !run->state.hasPart(part.first)) {
                run->state.parts.push_back(part);
                run->finishedBytes += run->partLength(part.first);
            }
        }
    } else {
        QCoro::Task<HttpResponse> starting = upload.client->send(initiateCall(upload.key, upload.request));
        const HttpResponse started = co_await starting;
        checkS3(started, QStringLiteral("upload"), upload.client->describe(upload.key));
        const QString uploadId = xmlElementText(started.body, QStringLiteral("UploadId")).trimmed();
        if (uploadId.isEmpty())
            throw FormatError(QStringLiteral("the service answered no upload id"), QString::fromUtf8(started.body.left(200)));
        run->state.key = upload.key;
        run->state.size = total;
        run->state.partSize = partSize;
        run->state.uploadId = uploadId;
    }
    *resumed = run->resumed;
    // Handed out before the first part is sent, so an interruption this early still leaves the
    // upload id with the caller.
    QCoro::Task<> keepingToken = run->handOutToken();
    co_await std::move(keepingToken);
    if (!run->state.parts.empty()) {
        // The part number logged is a count of finished parts plus one: with parts 1 and 4 of 5
        // done it says part 3, although part 2 is sent next.
        Log::i(kTag, QStringLiteral("resuming %1 at part %2 of %3")
                         .arg(upload.key)
                         .arg(run->state.parts.size() + 1)
                         .arg(count));
        run->report();
    }
    for (int n = 1; n <= count; ++n) {
        if (!run->state.hasPart(n))
            run->pending.push_back(n);
    }

    // Two missing parts get two workers even if four are allowed. The inner max keeps the upper
    // bound at 1 or more, as std::clamp needs; with nothing missing the single worker ends at
    // once.
    const int workers = std::clamp(static_cast<int>(run->pending.size()), 1, std::max(1, upload.parallelParts));
    std::vector<QCoro::Task<>> running;
    running.reserve(workers);
    for (int i = 0; i < workers; ++i)
        running.push_back(partWorker(run));
    // QCoro tasks start when they are created, so the workers already run side by side and this
    // loop merely waits for them. Looking at firstError before all have ended would cut off parts
    // that could still reach the token.
    for (QCoro::Task<> &worker : running) {
        QCoro::Task<> waiting = std::move(worker);
        co_await waiting;
    }
    if (run->firstError)
        std::rethrow_exception(run->firstError);

    QCoro::Task<HttpResponse> completing = upload.client->send(completionCall(run->state));
    const HttpResponse completed = co_await completing;
    const QString where = upload.client->describe(upload.key);
    checkS3(completed, QStringLiteral("upload"), where);
    // S3 reports a completion that failed after its 200 went out in the body.
    if (xmlRootName(completed.body) == QLatin1String("Error"))
        throw S3RefusedError(QStringLiteral("upload"), completed.status, s3ErrorCode(completed.body), where);
    // Withdraws the token, because the upload id is used up once the parts are joined.
    QCoro::Task<> droppingToken = handOutResumeToken(upload.request.onResumeToken, std::nullopt);
    co_await std::move(droppingToken);
}

} // namespace

void addObjectMeta(S3Call &call, const UploadRequest &request) {
    if (!request.contentType.isEmpty())
        call.headers.append({"Content-Type", request.contentType.toUtf8()});
    if (request.blake3Hex && !request.blake3Hex->isEmpty())
        call.amzHeaders.append({"x-amz-meta-blake3", request.blake3Hex->toUtf8()});
}

// `upload` is taken by value so that it lives in this coroutine's frame, as attempt keeps a
// reference to it across suspensions.
QCoro::Task<> sendMultipart(MultipartUpload upload) {
    bool resumed = false;
    std::exception_ptr error;
    try {
        QCoro::Task<> first = attempt(upload, false, &resumed);
        co_await first;
        co_return;
    } catch (...) {
        // Carried out of the handler because C++ does not allow co_await inside a catch block.
        error = std::current_exception();
    }
    if (!resumed || !isGone(error))
        std::rethrow_exception(error);
    Log::i(kTag, QStringLiteral("%1: the saved upload is gone, starting again").arg(upload.key));
    // Withdraws the dead token first; if asking for a new upload fails, it would otherwise be the
    // last one handed out.
    if (upload.request.onResumeToken)
        upload.request.onResumeToken(std::nullopt);
    QCoro::Task<> again = attempt(upload, true, &resumed);
    co_await again;
}

} // namespace mv::s3
