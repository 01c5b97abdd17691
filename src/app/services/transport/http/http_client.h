#pragma once

#include "app/services/transport/http/curl_request.h"
#include "app/services/transport/http/http_types.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QNetworkAccessManager>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <deque>
#include <memory>
#include <vector>

namespace mv {

class CurlMulti;
class HttpError;
class HttpExchange;

// The HttpError for an answer whose status the caller cannot use.
HttpError httpStatusError(const HttpResponse &response, const QUrl &url);

// A Content-Type header, or none for an empty type.
HttpHeaders contentTypeHeader(const QString &contentType);

// "Basic " and the Base64 of "<user>:<password>" in UTF-8.
QByteArray basicAuthorization(const QString &user, const QString &password);

// The HTTP client of one transport, owning its QNetworkAccessManager.
//
// - Bodies: none, bytes, or a file range streamed from disk with its exact
//   Content-Length; requests with a body go through libcurl on this thread (large
//   writes), the others through QNAM. Answers are kept in memory up to 16 MiB;
//   `download` writes the body of a 2xx answer into a file as it arrives.
// - Time-outs start when a request gets one of the 6 connection slots per host (the
//   rest wait in this client's queue, not QNAM's): connect until the request went
//   out, then idle while no byte moves either way.
// - Redirects are answered, never followed. TLS is verified against the system's
//   authorities (plus the options' extra ones); there is no way to switch that off.
// - Per request: a whole-answer deadline, an abort of that request alone, and the
//   body of a 2xx answer handed to the caller chunk by chunk.
// - Failures throw HttpError (or FileSystemError for the local file); texts carry
//   the URL without user info or query, and no header value.
class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options);
    // Ends every request still queued or in flight as "cancelled".
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    const HttpClientOptions &options() const { return m_options; }

    QCoro::Task<HttpResponse> send(QByteArray method, QUrl url, HttpHeaders headers = {}, HttpBody body = {},
                                   HttpRequestOptions options = {});
    // As send; the body of a 2xx answer goes into `file` (made or emptied), other
    // answers keep theirs in memory.
    QCoro::Task<HttpResponse> download(QByteArray method, QUrl url, HttpHeaders headers, QString file,
                                       HttpRequestOptions options = {});

    // Every request queued or in flight ends at once with "cancelled".
    void abortAll();
    // abortAll, and every later request fails the same way at once.
    void close();
    bool isClosed() const { return m_closed; }

    // Requests in flight and waiting, over all hosts.
    int inFlight() const;
    int waiting() const;

    static constexpr int kSlotsPerHost = 6;

private:
    struct Host {
        int active = 0;
        std::deque<std::shared_ptr<HttpExchange>> queue;
    };

    QCoro::Task<HttpResponse> run(std::shared_ptr<HttpExchange> exchange);
    std::shared_ptr<HttpExchange> makeExchange(QByteArray method, QUrl url, const HttpHeaders &headers, HttpBody body,
                                               QString file, HttpRequestOptions options);
    void enqueue(const std::shared_ptr<HttpExchange> &exchange);
    void enqueueUnlessAborted(const std::shared_ptr<HttpExchange> &exchange,
                              const std::shared_ptr<HttpRequestAbort> &abort);
    void released(HttpExchange *exchange);
    void startNext(const QString &key);

    HttpClientOptions m_options;
    QNetworkAccessManager m_nam;
    QSslConfiguration m_ssl;
    std::unique_ptr<CurlMulti> m_curl;
    // Every authority trusted, as PEM, when the options add some; else empty (the system's).
    QByteArray m_caPem;
    // How each host asked for credentials, once a request got through.
    QHash<QString, CurlAuth> m_auth;
    QHash<QString, Host> m_hosts;
    std::vector<std::shared_ptr<HttpExchange>> m_active;
    bool m_closed = false;
};

} // namespace mv
