/*
 * Carries one HTTP request through either libcurl or Qt's network stack and turns whatever happens
 * into one answer or one exception. start() checks the address, opens a file body and picks the
 * engine; from then on signals and callbacks restart a timer, move body bytes to memory, a file or
 * the caller, and finally settle the result. Success calls finish() directly, while errors,
 * time-outs and cancellation reach it through fail(). m_done is set there and nowhere else, and
 * the handlers test it first, so the first outcome stands and late events change nothing. The
 * waiting coroutine is resumed later from the event loop.
 */
#include "app/services/transport/http/http_exchange.h"

#include "app/core/errors.h"
#include "app/services/transport/http/curl_library.h"
#include "app/core/run_in_pool.h"
#include "app/services/transport/http/curl_multi.h"
#include "app/services/transport/http/file_range_device.h"
#include "app/services/transport/http/url_text.h"

#include <QAuthenticator>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <cerrno>

namespace mv {
namespace {

// Used twice: as the limit on what the reply may hold unread, and as the largest piece taken from
// it in one read.
constexpr qint64 kReadBuffer = 1 << 20;
// Answers kept in memory are small (JSON, XML); anything bigger goes to a file.
constexpr qint64 kMemoryCap = 16 << 20;
constexpr int kExcerptChars = 200;

// Whole seconds read as seconds, the rest as milliseconds: 30000 gives "30 s", 1500 gives "1500
// ms".
QString seconds(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0)
        return QStringLiteral("%1 s").arg(ms.count() / 1000);
    return QStringLiteral("%1 ms").arg(ms.count());
}

// QNAM's texts may quote the whole URL, user info and query included.
QString scrubbed(QString text, const QUrl &url) {
    // The complete URL forms go first. Removing the user info or password beforehand would alter
    // the text so that these forms no longer match.
    const QString clean = cleanUrl(url);
    for (const QString &form : {url.toString(QUrl::FullyEncoded), url.toString(), url.toDisplayString()})
        text.replace(form, clean);
    // Catches texts that quote just the authority: "user:pw@host" becomes "host".
    if (!url.userInfo().isEmpty())
        text.replace(url.userInfo(QUrl::FullyEncoded) + QLatin1Char('@'), QString());
    if (!url.password().isEmpty())
        text.replace(url.password(), QStringLiteral("…"));
    return text;
}

// The common failures get fixed wording; the rest use Qt's own text, which has to pass through
// scrubbed() because it ends up in an error message.
QString networkReason(const QNetworkReply &reply, const QUrl &url) {
    switch (reply.error()) {
    case QNetworkReply::ConnectionRefusedError: return QStringLiteral("connection refused");
    case QNetworkReply::RemoteHostClosedError: return QStringLiteral("the server closed the connection");
    case QNetworkReply::HostNotFoundError: return QStringLiteral("host %1 not found").arg(url.host());
    default: return scrubbed(reply.errorString(), url);
    }
}

HttpError tooLarge(const QString &url) {
    return HttpError(HttpError::Kind::TooLarge, QStringLiteral("the answer is larger than 16 MiB"), url);
}

// libcurl's failures in the words QNAM uses for the same ones.
QString curlReason(CURLcode code, const CurlRequest &request, const QUrl &url) {
    switch (code) {
    case CURLE_COULDNT_CONNECT: return QStringLiteral("connection refused");
    case CURLE_COULDNT_RESOLVE_HOST: return QStringLiteral("host %1 not found").arg(url.host());
    // These four codes share one text because in each the exchange broke off after the connection
    // attempt: while sending, while receiving, before any answer, or before its announced end.
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return QStringLiteral("the server closed the connection");
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
        return QStringLiteral("SSL handshake failed: ") + scrubbed(request.curlText(code), url);
    default: return scrubbed(request.curlText(code), url);
    }
}

// Errors that leave no usable answer, even when a status line came (a body cut
// short, a body that could not be sent again). The others stand for a status
// (QNAM reports 400 as ProtocolInvalidOperationError, 404 as ContentNotFoundError…),
// which is an answer.
bool isTransportFailure(QNetworkReply::NetworkError error) {
    if (error == QNetworkReply::NoError)
        return false;
    // Relies on the numeric order of Qt's enum. ConnectionRefusedError (1) and the proxy errors
    // (from 101) lie below ContentAccessDenied (201) and count as failures; ContentNotFoundError
    // (203) does not, so a 404 goes on as an answer.
    if (error < QNetworkReply::ContentAccessDenied) // network, proxy and unknown network errors
        return true;
    return error == QNetworkReply::ContentReSendError || error == QNetworkReply::ProtocolUnknownError ||
           error == QNetworkReply::ProtocolFailure;
}

// A UTF-8 character takes at most 4 bytes, so 800 bytes are enough for 200 characters without
// decoding a whole 16 MiB body. simplified() folds line breaks and runs of spaces into single
// spaces.
QString excerpt(const QByteArray &body) {
    QString text = QString::fromUtf8(body.left(kExcerptChars * 4)).simplified();
    // Control characters that are not white space, such as NUL or escape, survive simplified() and
    // would otherwise reach the message.
    for (QChar &c : text) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    }
    if (text.size() > kExcerptChars)
        text = text.left(kExcerptChars) + QStringLiteral("…");
    return text;
}

} // namespace

// Connects the phase timer but leaves it stopped; startCurl() or startNam() arms it. The exchange
// must be owned by a shared_ptr, as finish() relies on weak_from_this().
HttpExchange::HttpExchange(Spec spec) : m_spec(std::move(spec)) {
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] { onTimeout(); });
    // From the call: time in the queue counts, as the caller waits through it.
    if (m_spec.deadline.count() > 0) {
        m_deadline.setSingleShot(true);
        QObject::connect(&m_deadline, &QTimer::timeout, this, [this] {
            fail(std::make_exception_ptr(HttpError(
                HttpError::Kind::Timeout,
                QStringLiteral("timed out: no whole answer within %1").arg(seconds(m_spec.deadline)), describe())));
        });
        m_deadline.start(m_spec.deadline);
    }
}

// Neither engine may call back into a half-destroyed object. The curl request holds a plain
// pointer to this exchange, so it is ended first, and the reply is disconnected before abort(),
// which emits finished() from inside the call.
HttpExchange::~HttpExchange() {
    endCurl();
    if (m_reply) {
        QObject::disconnect(m_reply, nullptr, this, nullptr);
        m_reply->abort();
        m_reply->deleteLater();
    }
}

QString HttpExchange::hostKey() const {
    const QUrl &u = m_spec.url;
    return u.scheme() + QStringLiteral("://") + u.host() + QLatin1Char(':') +
           QString::number(u.port(u.scheme() == QLatin1String("https") ? 443 : 80));
}

QString HttpExchange::describe() const { return cleanUrl(m_spec.url); }

// May end the exchange before it returns: a bad address, an unreadable file or a failed curl start
// calls fail(), and so onDone, from inside this call. The caller's bookkeeping has to be in place
// beforehand.
void HttpExchange::start(const Engines &engines) {
    // A cancel or the deadline may have ended the exchange while it was still queued; nothing must
    // be sent then.
    if (m_done)
        return;
    const QUrl &url = m_spec.url;
    const QString scheme = url.scheme();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        fail(std::make_exception_ptr(
            HttpError(HttpError::Kind::Network, QStringLiteral("not a usable http(s) address"), describe())));
        return;
    }
    // The file is opened before an engine is chosen, so a missing or unreadable one is reported as
    // a FileSystemError without contacting the server.
    std::unique_ptr<FileRangeDevice> file;
    if (m_spec.body.kind() == HttpBody::Kind::FileRange) {
        file = std::make_unique<FileRangeDevice>(m_spec.body.path(), m_spec.body.offset(), m_spec.body.length());
        if (!file->open(QIODevice::ReadOnly)) {
            fail(std::make_exception_ptr(FileSystemError(file->errorString(), m_spec.body.path(), EIO)));
            return;
        }
    }
    // QNAM hands a body over 16 KiB at a time, each piece a wake-up of this thread.
    if (m_spec.body.kind() != HttpBody::Kind::None && m_spec.downloadFile.isEmpty())
        startCurl(engines, std::move(file));
    else
        startNam(engines.nam, engines.ssl, std::move(file));
}

// Takes requests with a body whose answer stays in memory. A request with both a body and a
// download file goes to startNam(), since writing to the file is tied to the QNAM reply.
void HttpExchange::startCurl(const Engines &engines, std::unique_ptr<FileRangeDevice> file) {
    CurlRequest::Setup setup;
    setup.method = m_spec.method;
    setup.url = m_spec.url;
    setup.headers = m_spec.headers;
    setup.body = m_spec.body;
    if (!m_spec.username.isEmpty()) {
        // With no scheme learned for this host yet, the request is told to probe; otherwise it
        // starts with the one that worked before. Without a user name the credentials stay unset.
        setup.auth = engines.auth == CurlAuth::none ? CurlAuth::probe : engines.auth;
        setup.username = m_spec.username;
        setup.password = m_spec.password;
    }
    setup.caPem = engines.caPem;
    setup.answerCap = kMemoryCap;
    // The cast is needed because Listener is a private base: the conversion is allowed here but
    // not inside make_shared. The pointer does not own the exchange, so endCurl() must run before
    // the exchange goes away.
    m_curl = std::make_shared<CurlRequest>(std::move(setup), std::move(file), static_cast<CurlRequest::Listener *>(this));
    // Set before start(), so that activity reported from inside it would not be overwritten with
    // Connecting, and so that a failed start stops the timer again through finish().
    m_phase = Phase::Connecting;
    armTimer();
    if (!m_curl->start(engines.curl)) {
        QString why = mv::transport::curlUnavailableText();
        if (why.isEmpty())
            why = QStringLiteral("the request could not be started");
        fail(std::make_exception_ptr(HttpError(HttpError::Kind::Network, why, describe())));
    }
}

void HttpExchange::startNam(QNetworkAccessManager &nam, const QSslConfiguration &ssl,
                            std::unique_ptr<FileRangeDevice> file) {
    const QUrl &url = m_spec.url;
    QNetworkRequest request(url);
    // A redirected PUT would send the file again somewhere else: redirects are answers.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // One connection per request in flight, as the queue counts them.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setSslConfiguration(ssl);
    for (const auto &[name, value] : m_spec.headers)
        request.setRawHeader(name, value);

    QNetworkReply *reply = nullptr;
    switch (m_spec.body.kind()) {
    case HttpBody::Kind::None:
        // QNAM knows that a HEAD answer has no body only when asked through head():
        // as a custom verb it waits for the announced length until the server hangs up.
        if (m_spec.method == "HEAD")
            reply = nam.head(request);
        else
            reply = nam.sendCustomRequest(request, m_spec.method);
        break;
    case HttpBody::Kind::Bytes:
        request.setHeader(QNetworkRequest::ContentLengthHeader, m_spec.body.length());
        reply = nam.sendCustomRequest(request, m_spec.method, m_spec.body.data());
        break;
    case HttpBody::Kind::FileRange: {
        // QNAM reads from the device during the transfer but does not take ownership of it. Making
        // it a child of the reply lets both go together, and m_device, a QPointer, turns null at
        // that moment.
        FileRangeDevice *device = file.release();
        request.setHeader(QNetworkRequest::ContentLengthHeader, m_spec.body.length());
        reply = nam.sendCustomRequest(request, m_spec.method, device);
        device->setParent(reply);
        m_device = device;
        break;
    }
    }
    m_reply = reply;
    // A bounded buffer makes the reply stop reading from the socket when bytes are not collected,
    // so a slow disk or caller slows the server down instead of filling memory.
    reply->setReadBufferSize(kReadBuffer);
    // Each connection has this exchange as its context, which lets finish() and the destructor cut
    // them with a single disconnect. Any sign of movement restarts the timer through onActivity().
    QObject::connect(reply, &QNetworkReply::requestSent, this, [this] { onActivity(); });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, this, [this] { onActivity(); });
    QObject::connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64 total) {
        onActivity();
        uploaded(sent, total);
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64 total) {
        onActivity();
        if (m_spec.onDownloadProgress && received > 0)
            m_spec.onDownloadProgress(received, total);
    });
    QObject::connect(reply, &QNetworkReply::readyRead, this, [this] {
        onActivity();
        onReadyRead();
    });
    QObject::connect(reply, &QNetworkReply::finished, this, [this] { onFinished(); });
    m_phase = Phase::Connecting;
    armTimer();
}

// Shared by both engines. Reports must grow: if a body is sent again after 500 bytes, the second
// run stays silent until it passes 500. m_uploadReported starts at -1, so a first report of 0
// still gets through.
void HttpExchange::uploaded(qint64 sent, qint64 total) {
    if (m_done)
        return;
    if (m_spec.onUploadProgress && total > 0 && sent > m_uploadReported) {
        m_uploadReported = sent;
        m_spec.onUploadProgress(sent, total);
    }
}

void HttpExchange::curlActivity() { onActivity(); }

void HttpExchange::curlUploaded(qint64 sent, qint64 total) { uploaded(sent, total); }

// The checks run from the most specific cause to the most general. A failed file read or an answer
// over the cap can also surface as a curl error code, and would be blamed on the network if the
// code were looked at first.
void HttpExchange::curlFinished(CURLcode code) {
    if (m_done || !m_curl)
        return;
    const CurlRequest &request = *m_curl;
    // Taken before any check, so that a scheme that worked is remembered even if the request fails
    // afterwards.
    m_learnedAuth = request.learnedAuth();
    if (const FileRangeDevice *file = request.file(); file && file->readFailed()) {
        fail(std::make_exception_ptr(FileSystemError(file->errorString(), file->path(), EIO)));
        return;
    }
    if (request.answerTooLarge()) {
        fail(std::make_exception_ptr(tooLarge(describe())));
        return;
    }
    // A status of 0 means no status line came, which is no answer even when curl reports success.
    if (code != CURLE_OK || request.response().status == 0) {
        fail(std::make_exception_ptr(
            HttpError(HttpError::Kind::Network, curlReason(code, request, m_spec.url), describe())));
        return;
    }
    // Copied before finish(), which ends the curl request that owns it.
    m_response = request.response();
    finishUpload();
    finish();
}

// Also runs for exchanges sent through QNAM or never started, where m_curl is null.
void HttpExchange::endCurl() { CurlRequest::end(std::move(m_curl)); }

// Restarts the countdown from zero on each call. A limit of zero or less means no time-out in that
// phase.
void HttpExchange::armTimer() {
    const auto limit = m_phase == Phase::Connecting ? m_spec.connectTimeout : m_spec.idleTimeout;
    if (limit.count() > 0)
        m_timer.start(limit);
    else
        m_timer.stop();
}

// The first activity moves the exchange from the connect limit to the idle limit, and it never
// goes back.
void HttpExchange::onActivity() {
    if (m_done)
        return;
    m_phase = Phase::Active;
    armTimer();
}

void HttpExchange::onTimeout() {
    if (m_done)
        return;
    const QString reason = m_phase == Phase::Connecting
                               ? QStringLiteral("timed out connecting (%1)").arg(seconds(m_spec.connectTimeout))
                               : QStringLiteral("timed out: nothing sent or received for %1")
                                     .arg(seconds(m_spec.idleTimeout));
    fail(std::make_exception_ptr(HttpError(HttpError::Kind::Timeout, reason, describe())));
}

void HttpExchange::cancel() {
    if (m_done)
        return;
    fail(std::make_exception_ptr(HttpError(HttpError::Kind::Cancelled, QStringLiteral("cancelled"), describe())));
}

void HttpExchange::answerChallenge(QAuthenticator *authenticator) {
    // A second challenge means the credentials were refused: the 401 is the answer.
    if (m_challengeAnswered || m_spec.username.isEmpty())
        return;
    m_challengeAnswered = true;
    authenticator->setUser(m_spec.username);
    authenticator->setPassword(m_spec.password);
}

// Before a status has arrived the attribute converts to 0, which gives false. For a 404 it is
// false as well, so a failed download neither creates nor empties the target file; the error body
// goes to memory.
bool HttpExchange::bodyToFile() const {
    if (m_spec.downloadFile.isEmpty() || !m_reply)
        return false;
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status >= 200 && status < 300;
}

bool HttpExchange::bodyToCaller() const {
    if (!m_spec.onBodyChunk || !m_reply)
        return false;
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status >= 200 && status < 300;
}

// Runs once: from the first chunk handed to the caller, who gets the head along with it, or else
// at the end.
void HttpExchange::readHead() {
    if (m_headRead || !m_reply)
        return;
    m_headRead = true;
    m_response.status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    for (const auto &[name, value] : m_reply->rawHeaderPairs()) {
        // Names are stored in lower case and repeated ones joined: "Via: a" and "via: b" become
        // "via" with "a, b".
        const QByteArray key = name.toLower();
        auto it = m_response.headers.find(key);
        if (it == m_response.headers.end())
            m_response.headers.insert(key, value);
        else
            it.value() += ", " + value;
    }
}

// Empties the reply into one of three places: the caller, the file or memory. onFinished() calls
// it once more for bytes left after the last signal.
void HttpExchange::onReadyRead() {
    if (m_done || !m_reply)
        return;
    if (bodyToCaller()) {
        readHead();
        // The callback may cancel this exchange, and finish() then clears m_reply; both are
        // therefore tested again before each read.
        while (!m_done && m_reply && m_reply->bytesAvailable() > 0) {
            const QByteArray chunk = m_reply->read(kReadBuffer);
            try {
                m_spec.onBodyChunk(m_response, chunk);
            } catch (...) {
                // An exception must not travel through Qt's signal delivery, so it becomes the
                // exchange's error and is thrown to the waiting caller instead.
                fail(std::current_exception());
                return;
            }
        }
        return;
    }
    if (bodyToFile()) {
        if (!m_fileOpen) {
            m_file.setFileName(m_spec.downloadFile);
            if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                fail(std::make_exception_ptr(FileSystemError(QStringLiteral("Could not write the download"),
                                                             m_spec.downloadFile, EIO)));
                return;
            }
            m_fileOpen = true;
        }
        while (m_reply->bytesAvailable() > 0) {
            const QByteArray chunk = m_reply->read(kReadBuffer);
            if (m_file.write(chunk) != chunk.size()) {
                // Read before fail(), which closes the file.
                const QString why = m_file.errorString();
                fail(std::make_exception_ptr(FileSystemError(QStringLiteral("Could not write the download: ") + why,
                                                             m_spec.downloadFile, EIO)));
                return;
            }
        }
        return;
    }
    // Tested before the bytes are taken: exactly 16 MiB in total still passes, one byte more
    // fails. Answers outside 2xx to downloads and chunked requests land here too.
    if (m_response.body.size() + m_reply->bytesAvailable() > kMemoryCap) {
        fail(std::make_exception_ptr(tooLarge(describe())));
        return;
    }
    m_response.body += m_reply->readAll();
}

void HttpExchange::onFinished() {
    if (m_done || !m_reply)
        return;
    QNetworkReply &reply = *m_reply;
    // Asked first, because a body that could not be read from disk also breaks the transfer and
    // would look like a network error.
    if (m_device && m_device->readFailed()) {
        fail(std::make_exception_ptr(FileSystemError(m_device->errorString(), m_device->path(), EIO)));
        return;
    }
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (isTransportFailure(reply.error()) || !status.isValid()) {
        fail(std::make_exception_ptr(HttpError(HttpError::Kind::Network, networkReason(reply, m_spec.url), describe())));
        return;
    }
    // Can itself fail on a full disk, an oversized answer or a throwing callback. In that case
    // m_reply is already gone, hence the test that follows.
    onReadyRead();
    if (m_done)
        return;
    if (bodyToFile() && !m_fileOpen) {
        // An empty body: the file is still made, empty.
        m_file.setFileName(m_spec.downloadFile);
        if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            fail(std::make_exception_ptr(
                FileSystemError(QStringLiteral("Could not write the download"), m_spec.downloadFile, EIO)));
            return;
        }
        m_fileOpen = true;
    }
    // QFile buffers its writes, so a full disk may show up only here. Without this the download
    // could be reported as complete while its last bytes are missing.
    if (m_fileOpen && !m_file.flush()) {
        fail(std::make_exception_ptr(FileSystemError(QStringLiteral("Could not write the download: ") +
                                                         m_file.errorString(),
                                                     m_spec.downloadFile, EIO)));
        return;
    }
    // Has to come before finish(), which lets go of the reply that the status and headers are read
    // from.
    readHead();
    finishUpload();
    finish();
}

// Brings progress to its end: with 900 of 1000 bytes last reported it sends 1000 of 1000, and it
// stays silent if 1000 was already reported.
void HttpExchange::finishUpload() {
    // Answered: the whole body went, whatever was last reported.
    if (m_spec.onUploadProgress && m_spec.body.length() > 0 && m_uploadReported < m_spec.body.length())
        m_spec.onUploadProgress(m_spec.body.length(), m_spec.body.length());
}

// The first error wins. The partial answer is dropped, so a failed exchange never shows a status
// or half a body next to its error.
void HttpExchange::fail(std::exception_ptr error) {
    if (m_done)
        return;
    m_error = std::move(error);
    m_response = {};
    finish();
}

// The file stays on disk with whatever was written, also after a failure.
void HttpExchange::closeFile() {
    if (m_fileOpen) {
        m_file.close();
        m_fileOpen = false;
    }
}

void HttpExchange::finish() {
    // Set first, because the calls below can lead back into this object, and its handlers then
    // return at once.
    m_done = true;
    m_timer.stop();
    m_deadline.stop();
    closeFile();
    endCurl();
    if (QNetworkReply *reply = m_reply) {
        // Cleared and disconnected before abort(), which would otherwise run onFinished() from
        // inside this call. deleteLater() is needed because finish() often runs within one of the
        // reply's own signals.
        m_reply = nullptr;
        QObject::disconnect(reply, nullptr, this, nullptr);
        if (reply->isRunning())
            reply->abort();
        reply->deleteLater();
    }
    // Emptied before it is called, so it cannot run twice. m_waiter is read afterwards, so someone
    // other than the client's lists must still hold the exchange if onDone removes it from them.
    if (onDone)
        std::exchange(onDone, nullptr)(this);
    if (!m_waiter)
        return;
    // A weak pointer, so the queued call does not prolong the exchange's life; if it is gone by
    // then, nothing is resumed.
    std::weak_ptr<HttpExchange> weak = weak_from_this();
    QMetaObject::invokeMethod(
        detail::threadResumeContext(),
        [weak] {
            // The handle is taken at the moment of resuming, not when the call was queued, so a
            // dropWaiter() in between still prevents it. The lock keeps the exchange alive while
            // the coroutine runs.
            if (const auto self = weak.lock()) {
                if (const auto waiter = std::exchange(self->m_waiter, {}))
                    waiter.resume();
            }
        },
        Qt::QueuedConnection);
}

void HttpExchange::dropWaiter() {
    // Cleared before cancel(), or finish() would queue the resumption of a coroutine that no
    // longer exists. If the exchange is already done, cancel() does nothing and the queued call
    // finds an empty handle.
    m_waiter = {};
    cancel();
}

QString httpExcerpt(const QByteArray &body) { return excerpt(body); }

} // namespace mv
