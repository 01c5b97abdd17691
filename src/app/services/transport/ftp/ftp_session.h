#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <curl/curl.h>

namespace mv::ftp {

struct SessionSockets;

// How long the client waits before it gives up.
struct Timeouts {
    std::chrono::milliseconds connect{20000};     // TCP, TLS and the login
    std::chrono::milliseconds reply{60000};       // each reply of the server
    std::chrono::milliseconds stalled{60000};     // data moving below 1 byte/s
    std::chrono::milliseconds activeAccept{20000}; // the server connecting back in active mode
};

struct SessionSettings {
    QByteArray serverUrl; // "ftp://host:port/"
    QByteArray username;  // empty: anonymous
    QByteArray password;
    bool tls = false;     // explicit TLS on the control and data connections, verified
    bool passive = true;
    QString caFile;       // a further CA to trust beside the system's
    Timeouts timeouts;
};

// What one request ended with.
struct Outcome {
    CURLcode code = CURLE_OK;
    long reply = 0;    // the server's last reply code
    QString error;     // libcurl's description; empty on success
    int localErrno = 0; // a local file that could not be read or written
    bool ok() const { return code == CURLE_OK; }
};

// How a request reaches the folder of its path.
enum class Walk {
    none,   // the absolute path goes in the command itself (SIZE /a/b.jpg)
    cwd,    // CWD into each folder from the root
    create, // CWD, and on a refusal MKD and CWD again; refusals end it
};

// Bytes moved so far and the whole, reported from the session's thread.
using ProgressSink = std::function<void(qint64 done, qint64 total)>;

// One libcurl easy handle and the control connection (and TLS session) kept
// between its requests. Every request blocks, so a session is used from one worker
// thread only; `abort` alone may be called from any thread.
class Session {
public:
    explicit Session(SessionSettings settings);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Ends the running request at its next callback (well within a second) and
    // refuses every later one.
    void abort();
    bool aborted() const { return m_aborted.load(); }

    // A request without a body for `url`: logs in when needed and walks to its
    // folder; for a file, asks its SIZE into `size` (-1 when the server gives none).
    Outcome head(const QByteArray &url, Walk walk, qint64 *size = nullptr);
    // One raw command sent after the login; every reply line it got into `replies`.
    Outcome command(const QByteArray &line, QList<QByteArray> *replies);
    // Raw commands in order, ended at the first refusal.
    Outcome commands(const QList<QByteArray> &lines, QList<QByteArray> *replies);
    // Stores the open file `fd` (`total` bytes) at `url` (folders walked with CWD);
    // from `offset` with APPE when it is above 0.
    Outcome store(const QByteArray &url, int fd, qint64 offset, qint64 total, const ProgressSink &progress);
    // Retrieves `url` into the open file `fd`.
    Outcome retrieve(const QByteArray &url, int fd, const ProgressSink &progress);
    // The reply of a listing command ("MLSD", "LIST") for the folder `url`.
    Outcome listing(const QByteArray &url, const char *command, QByteArray *out);
    // Ends the connection and frees the handles; later requests fail.
    void shutdown();

private:
    enum class Direction { none, up, down };

    void begin(const QByteArray &url, Direction direction, const ProgressSink *progress);
    Outcome perform();
    CURLcode run();

    static int onTransferInfo(void *self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);
    static size_t onRead(char *buffer, size_t size, size_t count, void *self);
    static int onSeek(void *self, curl_off_t offset, int origin);
    static size_t onWrite(char *data, size_t size, size_t count, void *self);
    static size_t onHeader(char *data, size_t size, size_t count, void *self);

    SessionSettings m_settings;
    CURL *m_curl = nullptr;
    CURLM *m_multi = nullptr; // keeps the connection between requests
    std::atomic<bool> m_aborted{false};
    std::unique_ptr<SessionSockets> m_sockets;
    char m_errorText[CURL_ERROR_SIZE] = {};

    // What the running request reads, writes and reports to.
    Direction m_direction = Direction::none;
    const ProgressSink *m_progress = nullptr;
    qint64 m_offset = 0;
    qint64 m_total = 0;
    int m_fd = -1;
    int m_fileErrno = 0;
    QByteArray *m_sink = nullptr;
    QList<QByteArray> *m_replies = nullptr;
};

} // namespace mv::ftp
