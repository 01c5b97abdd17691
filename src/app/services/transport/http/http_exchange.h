#pragma once

#include "app/services/transport/http/curl_request.h"
#include "app/services/transport/http/http_types.h"

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>

class QAuthenticator;
class QNetworkAccessManager;
class QNetworkReply;

namespace mv {

class CurlMulti;
class FileRangeDevice;

// One request of an HttpClient from its place in the queue to its answer: sends it
// (one with a body through libcurl, which writes it in large pieces; the rest through
// QNAM), runs its connect and idle time-outs, collects the answer (in memory, or into
// a file) and resumes the coroutine that waits for it. Internal to the client.
class HttpExchange : public QObject,
                     public std::enable_shared_from_this<HttpExchange>,
                     private CurlRequest::Listener {
public:
    // What the client sends with.
    struct Engines {
        QNetworkAccessManager &nam;
        const QSslConfiguration &ssl;
        CurlMulti &curl;
        // PEM of the authorities to trust when the client adds its own; else empty.
        const QByteArray &caPem;
        // How the host asked for credentials before.
        CurlAuth auth;
    };

    struct Spec {
        QByteArray method;
        QUrl url;
        HttpHeaders headers; // the client's base headers already merged in
        HttpBody body;
        QString downloadFile; // empty: the answer's body is kept in memory
        std::chrono::milliseconds connectTimeout{0};
        std::chrono::milliseconds idleTimeout{0};
        ProgressCallback onUploadProgress;
        ProgressCallback onDownloadProgress;
        std::chrono::milliseconds deadline{0};
        std::function<void(const HttpResponse &head, QByteArrayView chunk)> onBodyChunk;
        QString username;
        QString password;
    };

    explicit HttpExchange(Spec spec);
    ~HttpExchange() override;

    const QUrl &url() const { return m_spec.url; }
    // The queue it waits in: scheme, host and port.
    QString hostKey() const;

    // Sends the request; the connect time-out starts now.
    void start(const Engines &engines);
    // Ends it at once as "cancelled" (queued or in flight); nothing when it is done.
    void cancel();
    // Answers the server's challenge once.
    void answerChallenge(QAuthenticator *authenticator);

    bool isDone() const { return m_done; }
    QNetworkReply *reply() const { return m_reply; }
    // The scheme a body request's credentials got through with; none otherwise.
    CurlAuth learnedAuth() const { return m_learnedAuth; }
    // The answer, or the error to throw; valid once done.
    const HttpResponse &response() const { return m_response; }
    std::exception_ptr error() const { return m_error; }

    // Called once when it ends, before the waiter is resumed (the client frees the slot).
    std::function<void(HttpExchange *)> onDone;
    // The coroutine to resume when it ends (resumed from the event loop, never inside
    // the call that ended it); cleared when that coroutine is gone.
    void setWaiter(std::coroutine_handle<> waiter) { m_waiter = waiter; }
    void dropWaiter();

private:
    enum class Phase { Queued, Connecting, Active };

    void startNam(QNetworkAccessManager &nam, const QSslConfiguration &ssl, std::unique_ptr<FileRangeDevice> file);
    void startCurl(const Engines &engines, std::unique_ptr<FileRangeDevice> file);
    void curlActivity() override;
    void curlUploaded(qint64 sent, qint64 total) override;
    void curlFinished(CURLcode code) override;
    void endCurl();
    void uploaded(qint64 sent, qint64 total);
    void finishUpload();
    void onActivity();
    void onReadyRead();
    void onFinished();
    void onTimeout();
    void armTimer();
    void fail(std::exception_ptr error);
    void finish();
    bool bodyToFile() const;
    bool bodyToCaller() const;
    void readHead();
    void closeFile();
    QString describe() const;

    Spec m_spec;
    Phase m_phase = Phase::Queued;
    QPointer<QNetworkReply> m_reply;
    QPointer<FileRangeDevice> m_device;
    std::shared_ptr<CurlRequest> m_curl;
    CurlAuth m_learnedAuth = CurlAuth::none;
    QTimer m_timer;
    QTimer m_deadline;
    bool m_headRead = false;
    QFile m_file;
    bool m_fileOpen = false;
    qint64 m_uploadReported = -1;
    bool m_challengeAnswered = false;
    bool m_done = false;
    HttpResponse m_response;
    std::exception_ptr m_error;
    std::coroutine_handle<> m_waiter;
};

// The start of an answer's body as one line of text, for error messages.
QString httpExcerpt(const QByteArray &body);

} // namespace mv
