#pragma once

#include "app/services/transport/upload_request.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QMap>
#include <QSslCertificate>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace mv {

// Request headers, in the order they are sent.
using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

// What a server answered.
struct HttpResponse {
    int status = 0;
    // Header names in lower case; a repeated header's values joined by ", ".
    QMap<QByteArray, QByteArray> headers;
    // Empty when it went to a file.
    QByteArray body;

    // The value of a header by its lower-case name; empty when absent.
    QByteArray header(const QByteArray &lowerName) const { return headers.value(lowerName); }
    bool isSuccess() const { return status >= 200 && status < 300; }
};

// A request body: none, bytes, or a range of a file streamed from disk.
class HttpBody {
public:
    enum class Kind { None, Bytes, FileRange };

    HttpBody() = default;
    static HttpBody bytes(QByteArray data) {
        HttpBody body;
        body.m_kind = Kind::Bytes;
        body.m_bytes = std::move(data);
        return body;
    }
    static HttpBody fileRange(QString path, qint64 offset, qint64 length) {
        HttpBody body;
        body.m_kind = Kind::FileRange;
        body.m_path = std::move(path);
        body.m_offset = offset;
        body.m_length = length;
        return body;
    }

    Kind kind() const { return m_kind; }
    const QByteArray &data() const { return m_bytes; }
    const QString &path() const { return m_path; }
    qint64 offset() const { return m_offset; }
    // The Content-Length it is sent with; 0 without a body.
    qint64 length() const { return m_kind == Kind::Bytes ? m_bytes.size() : m_length; }

private:
    Kind m_kind = Kind::None;
    QByteArray m_bytes;
    QString m_path;
    qint64 m_offset = 0;
    qint64 m_length = 0;
};

// How one HttpClient sends. Time-outs of 0 are off.
struct HttpClientOptions {
    // Sent with every request; a request's own header of the same name wins.
    HttpHeaders baseHeaders;
    // Statuses from this one up are thrown as HttpError; none: every status is answered.
    std::optional<int> throwFromStatus;
    // From the moment a request gets a connection slot until its request line went out.
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
    // Longest time without a byte either way once the request went out.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
    // Answers the server's first Basic or Digest challenge of each request; nothing
    // is answered while `username` is empty.
    QString username;
    QString password;
    // Trusted beside the system's certificate authorities (tests).
    QList<QSslCertificate> extraCaCertificates;
};

// Ends one request, and only it, as "cancelled": the other requests of its client go
// on. Given in HttpRequestOptions; an abort before the request starts ends it at once.
class HttpRequestAbort {
public:
    void abort();
    bool aborted() const { return m_aborted; }

private:
    friend class HttpClient;
    bool m_aborted = false;
    std::function<void()> m_cancel;
};

// What one request changes of the client's options.
struct HttpRequestOptions {
    std::optional<std::chrono::milliseconds> connectTimeout;
    std::optional<std::chrono::milliseconds> idleTimeout;
    // (bytes of the body sent, body length) as the body goes out; ends at the length.
    ProgressCallback onUploadProgress;
    // (bytes received, announced length or -1) as the answer arrives.
    ProgressCallback onDownloadProgress;
    // The whole answer must have arrived this long after the call, however steadily
    // bytes trickle in; none or 0: no such limit.
    std::optional<std::chrono::milliseconds> deadline;
    std::shared_ptr<HttpRequestAbort> abort;
    // The body of a 2xx answer as it arrives, chunk by chunk in order, instead of kept;
    // each call comes with the answer's status and headers. A throw ends the request
    // with that exception.
    std::function<void(const HttpResponse &head, QByteArrayView chunk)> onBodyChunk;
};

} // namespace mv
