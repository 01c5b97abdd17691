/*
 * Queues HTTP requests by host and runs a limited number for each at a time. send and download
 * build an exchange, enqueue puts it in its host's queue, startNext starts it when a slot is free,
 * and run suspends the caller until it is done. An exchange that ends comes back through onDone to
 * released, which frees the slot, remembers the authentication scheme learned for the host and
 * starts the next one. The queues and m_active are changed without a lock, so the client has to be
 * used from one thread.
 */
#include "app/services/transport/http/http_client.h"

#include "app/core/errors.h"
#include "app/services/transport/http/curl_multi.h"
#include "app/services/transport/http/http_exchange.h"
#include "app/services/transport/http/url_text.h"

#include <QAuthenticator>
#include <QNetworkReply>

#include <algorithm>
#include <utility>

namespace mv {
namespace {

// Waits for one exchange; when the waiting coroutine is destroyed first, the
// exchange is cancelled and will not resume it. Always a named local (GCC 12).
struct ExchangeAwaiter {
    std::shared_ptr<HttpExchange> exchange;

    // An exchange that is already over, such as one cancelled before it was queued, is not waited
    // for.
    bool await_ready() const noexcept { return exchange->isDone(); }
    void await_suspend(std::coroutine_handle<> waiter) { exchange->setWaiter(waiter); }
    void await_resume() const noexcept {}
    ~ExchangeAwaiter() { exchange->dropWaiter(); }
};

bool sameHeaderName(const QByteArray &a, const QByteArray &b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

} // namespace

HttpError httpStatusError(const HttpResponse &response, const QUrl &url) {
    return HttpError(HttpError::Kind::Status, QString(), cleanUrl(url), response.status, httpExcerpt(response.body));
}

HttpHeaders contentTypeHeader(const QString &contentType) {
    // An empty type gives no header at all, rather than one with an empty value.
    if (contentType.isEmpty())
        return {};
    return {{"Content-Type", contentType.toUtf8()}};
}

QByteArray basicAuthorization(const QString &user, const QString &password) {
    // User "a" with password "b" gives "Basic YTpi", the Base64 form of "a:b".
    return "Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64();
}

HttpClient::HttpClient(HttpClientOptions options)
    : m_options(std::move(options)), m_curl(std::make_unique<CurlMulti>()) {
    m_ssl = QSslConfiguration::defaultConfiguration();
    if (!m_options.extraCaCertificates.isEmpty()) {
        m_ssl.addCaCertificates(m_options.extraCaCertificates);
        // The whole list is written out, not just the extra certificates, because authorities
        // handed to libcurl replace its default ones. Without extras m_caPem stays empty.
        for (const QSslCertificate &certificate : m_ssl.caCertificates())
            m_caPem += certificate.toPem();
    }
    m_ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // A redirect comes back as an ordinary answer and is not followed.
    m_nam.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QObject::connect(&m_nam, &QNetworkAccessManager::authenticationRequired, &m_nam,
                     [this](QNetworkReply *reply, QAuthenticator *authenticator) {
                         // The signal brings only the reply, so its exchange is looked up here. A
                         // reply that matches none gets no credentials.
                         for (const auto &exchange : m_active) {
                             if (exchange->reply() == reply) {
                                 exchange->answerChallenge(authenticator);
                                 return;
                             }
                         }
                     });
}

HttpClient::~HttpClient() { close(); }

int HttpClient::inFlight() const { return static_cast<int>(m_active.size()); }

int HttpClient::waiting() const {
    int n = 0;
    for (const Host &host : m_hosts)
        n += static_cast<int>(host.queue.size());
    return n;
}

std::shared_ptr<HttpExchange> HttpClient::makeExchange(QByteArray method, QUrl url, const HttpHeaders &headers,
                                                       HttpBody body, QString file, HttpRequestOptions options) {
    HttpExchange::Spec spec;
    spec.method = std::move(method);
    spec.url = std::move(url);
    // The body's own length is the one sent.
    auto keep = [](const QByteArray &name) { return !sameHeaderName(name, "content-length"); };
    // A request's own header replaces the client's of the same name, whatever the case: a base
    // "User-Agent" is left out when the request brings "user-agent".
    for (const auto &header : m_options.baseHeaders) {
        const bool overridden = std::any_of(headers.begin(), headers.end(),
                                            [&](const auto &own) { return sameHeaderName(own.first, header.first); });
        if (!overridden && keep(header.first))
            spec.headers.append(header);
    }
    for (const auto &header : headers) {
        if (keep(header.first))
            spec.headers.append(header);
    }
    spec.body = std::move(body);
    spec.downloadFile = std::move(file);
    // What the request sets wins over the client's timeouts. The deadline has no client-wide value
    // and falls back to 0.
    spec.connectTimeout = options.connectTimeout.value_or(m_options.connectTimeout);
    spec.idleTimeout = options.idleTimeout.value_or(m_options.idleTimeout);
    spec.onUploadProgress = std::move(options.onUploadProgress);
    spec.onDownloadProgress = std::move(options.onDownloadProgress);
    spec.deadline = options.deadline.value_or(std::chrono::milliseconds(0));
    spec.onBodyChunk = std::move(options.onBodyChunk);
    spec.username = m_options.username;
    spec.password = m_options.password;
    return std::make_shared<HttpExchange>(std::move(spec));
}

QCoro::Task<HttpResponse> HttpClient::send(QByteArray method, QUrl url, HttpHeaders headers, HttpBody body,
                                           HttpRequestOptions options) {
    // Copied before options is moved into the exchange. By the time the task is returned, the
    // exchange has been queued or cancelled.
    std::shared_ptr<HttpRequestAbort> abort = options.abort;
    auto exchange =
        makeExchange(std::move(method), std::move(url), headers, std::move(body), QString(), std::move(options));
    enqueueUnlessAborted(exchange, abort);
    return run(std::move(exchange));
}

QCoro::Task<HttpResponse> HttpClient::download(QByteArray method, QUrl url, HttpHeaders headers, QString file,
                                               HttpRequestOptions options) {
    std::shared_ptr<HttpRequestAbort> abort = options.abort;
    auto exchange =
        makeExchange(std::move(method), std::move(url), headers, HttpBody(), std::move(file), std::move(options));
    enqueueUnlessAborted(exchange, abort);
    return run(std::move(exchange));
}

QCoro::Task<HttpResponse> HttpClient::run(std::shared_ptr<HttpExchange> exchange) {
    // Read before waiting: the client may be gone when the answer comes.
    const std::optional<int> throwFrom = m_options.throwFromStatus;
    ExchangeAwaiter awaiter{exchange};
    co_await awaiter;
    if (exchange->error())
        std::rethrow_exception(exchange->error());
    HttpResponse response = exchange->response();
    // Without a threshold each answer is returned whatever its status. With 400, a 404 throws and
    // a 302 is returned.
    if (throwFrom && response.status >= *throwFrom)
        throw httpStatusError(response, exchange->url());
    co_return response;
}

void HttpRequestAbort::abort() {
    // The flag stays set, so a request made later with the same object is not sent. m_cancel is
    // emptied before it is called, so a second abort has nothing left to call.
    m_aborted = true;
    if (m_cancel)
        std::exchange(m_cancel, nullptr)();
}

// Queues the exchange, unless its abort came first: then it ends at once, unsent and
// never queued (a request ended inside the queue's start would hold its slot).
void HttpClient::enqueueUnlessAborted(const std::shared_ptr<HttpExchange> &exchange,
                                      const std::shared_ptr<HttpRequestAbort> &abort) {
    if (abort && abort->aborted()) {
        exchange->cancel();
        return;
    }
    enqueue(exchange);
    if (!abort)
        return;
    // Held weakly, so that a long-lived abort object does not keep the exchange alive. It has room
    // for one cancel function: using it for a second request replaces the first one's.
    std::weak_ptr<HttpExchange> weak = exchange;
    abort->m_cancel = [weak] {
        if (const auto alive = weak.lock())
            alive->cancel();
    };
}

void HttpClient::enqueue(const std::shared_ptr<HttpExchange> &exchange) {
    if (m_closed) {
        exchange->cancel();
        return;
    }
    const QString key = exchange->hostKey();
    // Set before startNext, because a start that fails at once already has to give its slot back
    // through it.
    exchange->onDone = [this](HttpExchange *done) { released(done); };
    Host &host = m_hosts[key];
    host.queue.push_back(exchange);
    startNext(key);
}

void HttpClient::startNext(const QString &key) {
    auto it = m_hosts.find(key);
    if (it == m_hosts.end())
        return;
    // The exchange is counted and listed in m_active before it starts, since released looks there
    // to tell a running exchange from a waiting one. If the limit were 2, three requests to one
    // host would start two, and the third would wait until released runs.
    while (it->active < kSlotsPerHost && !it->queue.empty()) {
        std::shared_ptr<HttpExchange> next = std::move(it->queue.front());
        it->queue.pop_front();
        ++it->active;
        m_active.push_back(next);
        next->start({m_nam, m_ssl, *m_curl, m_caPem, m_auth.value(key, CurlAuth::none)});
        // A start that failed at once has released its slot already.
        it = m_hosts.find(key);
        if (it == m_hosts.end())
            return;
    }
}

void HttpClient::released(HttpExchange *exchange) {
    const QString key = exchange->hostKey();
    // A result of none is not stored, so a refusal or a failed connection leaves the scheme
    // learned earlier in place for the next start.
    if (exchange->learnedAuth() != CurlAuth::none)
        m_auth.insert(key, exchange->learnedAuth());
    const auto active = std::find_if(m_active.begin(), m_active.end(),
                                     [exchange](const auto &candidate) { return candidate.get() == exchange; });
    auto host = m_hosts.find(key);
    // A running exchange gives its slot back. The erase may drop the last reference, so key is
    // read beforehand and the exchange is not touched afterwards.
    if (active != m_active.end()) {
        m_active.erase(active);
        if (host != m_hosts.end())
            --host->active;
        startNext(key);
        return;
    }
    // It ended while still waiting and held no slot, so only its queue entry goes and nothing new
    // is started.
    if (host != m_hosts.end()) {
        auto &queue = host->queue;
        queue.erase(std::remove_if(queue.begin(), queue.end(),
                                   [exchange](const auto &candidate) { return candidate.get() == exchange; }),
                    queue.end());
    }
}

void HttpClient::abortAll() {
    // The waiting ones first, so that ending an active one starts none of them.
    std::vector<std::shared_ptr<HttpExchange>> ending;
    for (Host &host : m_hosts) {
        for (auto &exchange : host.queue)
            ending.push_back(std::move(exchange));
        host.queue.clear();
    }
    // These copies keep the loop below steady, because a cancel can lead to released, which takes
    // entries out of m_active.
    ending.insert(ending.end(), m_active.begin(), m_active.end());
    for (const auto &exchange : ending)
        exchange->cancel();
}

void HttpClient::close() {
    // Set first, so that a request made by code that a cancel wakes up is cancelled in enqueue
    // instead of being queued.
    m_closed = true;
    abortAll();
}

} // namespace mv
