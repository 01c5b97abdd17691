/*
 * Runs blocking FTP requests on one libcurl easy handle, driven through a multi handle whose cache
 * keeps the connection between them. A request calls begin to reset the handle and set the common
 * options, adds its own, then calls perform, which drives the loop and turns the result into an
 * Outcome. The static callbacks move data between libcurl and the file descriptor, listing buffer
 * or reply list set for that request. An abort from another thread sets a flag that the transfer
 * callbacks poll, shuts down the open sockets and wakes the loop.
 */
#include "app/services/transport/ftp/ftp_session.h"
#include "app/services/transport/http/curl_library.h"

#include <QFile>
#include <QMutex>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

namespace mv::ftp {
namespace {

// A listing larger than this is not a folder any server source could show.
constexpr qsizetype kMaxListing = 64 * 1024 * 1024;

// libcurl's largest receive buffer; sends keep libcurl's default size, which
// measured fastest (larger ones fall out of the CPU caches).
constexpr long kReceiveBuffer = 512 * 1024;
constexpr long kSendBuffer = 64 * 1024;

// libcurl's global setup has to come before the first handle, and call_once keeps it to one run
// even when sessions are built on several threads.
void curlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Rounds up and gives at least 1: 1500 ms becomes (1500 + 999) / 1000 = 2, and 0 ms becomes 1. A 0
// would switch off libcurl's stall check instead of making it strict.
long wholeSeconds(std::chrono::milliseconds ms) {
    return std::max<long>(1, static_cast<long>((ms.count() + 999) / 1000));
}

} // namespace

// The sockets libcurl opened for a session, so that `abort` can wake a request
// that waits on one from another thread (shutdown is safe across threads, close
// is not). libcurl opens and closes them through these callbacks.
struct SessionSockets {
    // Guards the set and the flag here, and also the session's multi handle while it is woken or
    // taken away.
    QMutex mutex;
    QSet<curl_socket_t> open;
    bool aborted = false;

    static curl_socket_t openSocket(void *self, curlsocktype, struct curl_sockaddr *address) {
        auto *sockets = static_cast<SessionSockets *>(self);
        const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (fd == CURL_SOCKET_BAD)
            return fd;
        // The flag is read and the socket added under one lock, so an abort either finds the
        // socket in the set or is seen here. No connection can slip between the two.
        QMutexLocker lock(&sockets->mutex);
        if (sockets->aborted) {
            ::close(fd);
            return CURL_SOCKET_BAD;
        }
        sockets->open.insert(fd);
        return fd;
    }
    static int closeSocket(void *self, curl_socket_t fd) {
        auto *sockets = static_cast<SessionSockets *>(self);
        // Removing and closing happen under the same lock. Otherwise abort could shut down a
        // number that the system had already given to another file.
        QMutexLocker lock(&sockets->mutex);
        sockets->open.remove(fd);
        return ::close(fd);
    }
    void abort() {
        QMutexLocker lock(&mutex);
        aborted = true;
        // Shutting down ends any wait on the socket but leaves the descriptor valid, so libcurl
        // still closes it through closeSocket.
        for (const curl_socket_t fd : std::as_const(open))
            ::shutdown(fd, SHUT_RDWR);
    }
};

Session::Session(SessionSettings settings)
    : m_settings(std::move(settings)), m_sockets(std::make_unique<SessionSockets>()) {
    curlGlobalInit();
    m_curl = curl_easy_init();
    m_multi = curl_multi_init();
}

Session::~Session() { shutdown(); }

void Session::abort() {
    // The flag goes first, so a request woken by the socket shutdown already sees it and reports a
    // close, not a network error.
    m_aborted.store(true);
    m_sockets->abort();
    // Taken only after the sockets' own abort has released it, since QMutex is not recursive.
    // Under it m_multi is either live or already null, never half freed.
    QMutexLocker lock(&m_sockets->mutex);
    if (m_multi)
        curl_multi_wakeup(m_multi);
}

// Must not run while a request uses the handles. A second call finds both null and does nothing,
// so the destructor may follow an explicit call.
void Session::shutdown() {
    CURL *easy = nullptr;
    CURLM *multi = nullptr;
    {
        // `abort` may be waking the multi handle from another thread right now.
        QMutexLocker lock(&m_sockets->mutex);
        // The handles are taken out under the lock but freed after it, because ending the
        // connection can call closeSocket, which takes the same mutex.
        easy = std::exchange(m_curl, nullptr);
        multi = std::exchange(m_multi, nullptr);
    }
    // The connection lives in the multi handle's cache: closing that ends it.
    if (easy)
        curl_easy_cleanup(easy);
    if (multi)
        curl_multi_cleanup(multi);
}

// Needs a live m_curl, so the public requests test it first. What a request sets for itself, such
// as m_fd, m_sink or its file method, has to come after this call, which would wipe it.
void Session::begin(const QByteArray &url, Direction direction, const ProgressSink *progress) {
    CURL *c = m_curl;
    curl_easy_reset(c); // per-request options back to their defaults; the connection stays
    m_direction = direction;
    m_progress = progress;
    m_offset = 0;
    m_fd = -1;
    m_fileErrno = 0;
    m_sink = nullptr;
    m_replies = nullptr;
    m_errorText[0] = '\0';

    // libcurl copies string options, so temporaries may be passed here. The error buffer is
    // different: libcurl keeps the pointer, which is why it is a member.
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp");
    // Requests run on worker threads, where libcurl's signal-based timeouts would be unsuitable.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Verbose output would print the password.
    curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, m_errorText);
    if (!m_settings.username.isEmpty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, m_settings.username.constData());
        curl_easy_setopt(c, CURLOPT_PASSWORD, m_settings.password.constData());
    }
    if (m_settings.tls) {
        // CURLUSESSL_ALL fails the request when TLS cannot be had, so the login is not sent in the
        // clear. The value 2 for VERIFYHOST makes the certificate match the host name.
        curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        curl_easy_setopt(c, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!m_settings.caFile.isEmpty())
            curl_easy_setopt(c, CURLOPT_CAINFO, QFile::encodeName(m_settings.caFile).constData());
    }
    if (!m_settings.passive)
        curl_easy_setopt(c, CURLOPT_FTPPORT, "-");
    const Timeouts &t = m_settings.timeouts;
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.connect.count()));
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, wholeSeconds(t.reply));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, wholeSeconds(t.stalled));
    curl_easy_setopt(c, CURLOPT_ACCEPTTIMEOUT_MS, static_cast<long>(t.activeAccept.count()));
    // A long store leaves the control connection idle; keepalive keeps NATs from dropping it.
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 60L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &SessionSockets::openSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, m_sockets.get());
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &SessionSockets::closeSocket);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, m_sockets.get());
    // libcurl calls the progress function only with NOPROGRESS off. That call is also how an abort
    // gets noticed while no data moves.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Session::onTransferInfo);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Session::onWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Session::onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, kSendBuffer);
}

// Runs the request that begin prepared. With no handle or after an abort nothing is sent, and the
// returned Outcome says why.
Outcome Session::perform() {
    Outcome outcome;
    if (!m_curl || aborted()) {
        outcome.code = CURLE_ABORTED_BY_CALLBACK;
        outcome.error = QStringLiteral("the connection was closed");
        if (!m_curl) {
            // A libcurl that cannot be used gets its own code, so callers do not take it for a
            // closed connection.
            if (QString why = mv::transport::curlUnavailableText(); !why.isEmpty()) {
                outcome.code = CURLE_FAILED_INIT;
                outcome.error = std::move(why);
            }
        }
        return outcome;
    }
    outcome.code = run();
    curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &outcome.reply);
    outcome.localErrno = m_fileErrno;
    // Tested before the code, because sockets shut down by abort make libcurl report some network
    // error. An abort also wins over a request that had just finished.
    if (aborted()) {
        outcome.code = CURLE_ABORTED_BY_CALLBACK;
        outcome.error = QStringLiteral("the connection was closed");
    } else if (outcome.code != CURLE_OK) {
        // libcurl may leave the buffer empty, in which case the general text for the code stands
        // in.
        outcome.error = QString::fromUtf8(m_errorText[0] ? m_errorText : curl_easy_strerror(outcome.code));
    }
    // Nothing of the request outlives it.
    m_progress = nullptr;
    m_sink = nullptr;
    m_replies = nullptr;
    m_fd = -1;
    return outcome;
}

CURLcode Session::run() {
    // curl_easy_perform's own loop, with a shorter longest wait: libcurl 7.88 does
    // not watch a passive data connection it has yet to open, and would sit out the
    // rest of a 1 s poll before every transfer.
    constexpr int kLongestWaitMs = 5;
    if (curl_multi_add_handle(m_multi, m_curl) != CURLM_OK)
        return CURLE_FAILED_INIT;
    CURLcode code = CURLE_OK;
    int running = 1;
    while (running) {
        // perform does what it can without blocking and sets running to 0 at the end. The poll
        // then waits for socket activity, a wakeup from abort, or 5 ms at the longest.
        if (curl_multi_perform(m_multi, &running) != CURLM_OK) {
            code = CURLE_RECV_ERROR;
            break;
        }
        if (running && curl_multi_poll(m_multi, nullptr, 0, kLongestWaitMs, nullptr) != CURLM_OK) {
            code = CURLE_RECV_ERROR;
            break;
        }
    }
    int queued = 0;
    // The loop's return values tell only whether the multi handle worked. The result of the
    // transfer comes as a message, which has to be read before the handle is removed.
    while (CURLMsg *message = curl_multi_info_read(m_multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == m_curl)
            code = message->data.result;
    }
    // Removing the easy handle lets the next request add it again, while the connection stays in
    // the multi handle's cache.
    curl_multi_remove_handle(m_multi, m_curl);
    return code;
}

// Without a handle `size` is left as it was, so callers start it at -1.
Outcome Session::head(const QByteArray &url, Walk walk, qint64 *size) {
    if (!m_curl)
        return perform();
    begin(url, Direction::none, nullptr);
    curl_easy_setopt(m_curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(m_curl, CURLOPT_FTP_FILEMETHOD,
                     static_cast<long>(walk == Walk::none ? CURLFTPMETHOD_NOCWD : CURLFTPMETHOD_MULTICWD));
    if (walk == Walk::create)
        curl_easy_setopt(m_curl, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR_RETRY));
    Outcome outcome = perform();
    if (size) {
        // Stays -1 when the request failed or gave no length, which keeps an unknown size apart
        // from an empty file's 0.
        curl_off_t length = -1;
        if (outcome.ok() && m_curl)
            curl_easy_getinfo(m_curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        *size = length;
    }
    return outcome;
}

Outcome Session::command(const QByteArray &line, QList<QByteArray> *replies) {
    return commands({line}, replies);
}

Outcome Session::commands(const QList<QByteArray> &lines, QList<QByteArray> *replies) {
    if (!m_curl)
        return perform();
    // The root as an absolute path with the path-in-command method: no CWD and no
    // file, so the commands are all that is sent after a login.
    begin(m_settings.serverUrl + "%2F", Direction::none, nullptr);
    curl_easy_setopt(m_curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(m_curl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    curl_slist *quote = nullptr;
    // libcurl copies the text of a line into the list but keeps only a pointer to the list itself.
    // It is therefore freed after the request, once the option no longer points to it.
    for (const QByteArray &line : lines)
        quote = curl_slist_append(quote, line.constData());
    curl_easy_setopt(m_curl, CURLOPT_QUOTE, quote);
    // Collects the reply lines of the whole request, including greeting and login when it has to
    // connect, so the replies to the commands are the last ones.
    m_replies = replies;
    Outcome outcome = perform();
    curl_easy_setopt(m_curl, CURLOPT_QUOTE, nullptr);
    curl_slist_free_all(quote);
    return outcome;
}

// Blocks until the end, so `progress` need only live for the call. The descriptor stays the
// caller's to close, and without an offset reading starts at its current position.
Outcome Session::store(const QByteArray &url, int fd, qint64 offset, qint64 total, const ProgressSink &progress) {
    if (!m_curl)
        return perform();
    begin(url, Direction::up, &progress);
    m_fd = fd;
    m_offset = offset;
    m_total = total;
    curl_easy_setopt(m_curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(m_curl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_MULTICWD));
    // The size of the whole file, not of the rest: with 1000 bytes and offset 400, libcurl takes
    // the offset off and sends 600.
    curl_easy_setopt(m_curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(total));
    curl_easy_setopt(m_curl, CURLOPT_READFUNCTION, &Session::onRead);
    curl_easy_setopt(m_curl, CURLOPT_READDATA, this);
    curl_easy_setopt(m_curl, CURLOPT_SEEKFUNCTION, &Session::onSeek);
    curl_easy_setopt(m_curl, CURLOPT_SEEKDATA, this);
    // libcurl seeks the file to the offset and appends the rest (APPE).
    if (offset > 0)
        curl_easy_setopt(m_curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(offset));
    return perform();
}

Outcome Session::retrieve(const QByteArray &url, int fd, const ProgressSink &progress) {
    if (!m_curl)
        return perform();
    begin(url, Direction::down, &progress);
    m_fd = fd;
    curl_easy_setopt(m_curl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_MULTICWD));
    return perform();
}

// Appends to `out`, so the caller clears it before a second try. The URL has to end in "/" for
// libcurl to treat it as a folder, and `command` then replaces its default listing command.
Outcome Session::listing(const QByteArray &url, const char *command, QByteArray *out) {
    if (!m_curl)
        return perform();
    begin(url, Direction::none, nullptr);
    m_sink = out;
    curl_easy_setopt(m_curl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_MULTICWD));
    curl_easy_setopt(m_curl, CURLOPT_CUSTOMREQUEST, command);
    return perform();
}

// A nonzero return ends the request. Upload counts start at the resume point, so the offset is
// added: offset 400 and 100 bytes sent report 500. Calls with nothing moved yet are not passed on.
int Session::onTransferInfo(void *self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto *s = static_cast<Session *>(self);
    if (s->aborted())
        return 1;
    if (s->m_progress && *s->m_progress) {
        if (s->m_direction == Direction::up && ulnow > 0)
            (*s->m_progress)(s->m_offset + ulnow, s->m_total);
        else if (s->m_direction == Direction::down && dlnow > 0)
            (*s->m_progress)(dlnow, dltotal);
    }
    return 0;
}

size_t Session::onRead(char *buffer, size_t size, size_t count, void *self) {
    auto *s = static_cast<Session *>(self);
    if (s->aborted())
        return CURL_READFUNC_ABORT;
    for (;;) {
        // A short read is fine, and 0 at the end of the file tells libcurl that the upload is
        // complete. A read interrupted by a signal is tried again.
        const ssize_t n = ::read(s->m_fd, buffer, size * count);
        if (n >= 0)
            return static_cast<size_t>(n);
        if (errno != EINTR) {
            s->m_fileErrno = errno;
            return CURL_READFUNC_ABORT;
        }
    }
}

// The origin has the meaning lseek gives it. On failure errno is kept for perform to place in the
// Outcome.
int Session::onSeek(void *self, curl_off_t offset, int origin) {
    auto *s = static_cast<Session *>(self);
    if (::lseek(s->m_fd, offset, origin) < 0) {
        s->m_fileErrno = errno;
        return CURL_SEEKFUNC_FAIL;
    }
    return CURL_SEEKFUNC_OK;
}

// Any return other than the full count makes libcurl fail the request, which is how an abort, an
// oversized listing and a failed write end it.
size_t Session::onWrite(char *data, size_t size, size_t count, void *self) {
    auto *s = static_cast<Session *>(self);
    const size_t bytes = size * count;
    if (s->aborted())
        return 0;
    if (s->m_sink) {
        // Measured before appending, so the buffer does not grow past 64 MiB.
        if (s->m_sink->size() + static_cast<qsizetype>(bytes) > kMaxListing)
            return 0;
        s->m_sink->append(data, static_cast<qsizetype>(bytes));
        return bytes;
    }
    if (s->m_fd < 0)
        return bytes; // a body nobody asked for
    size_t written = 0;
    while (written < bytes) {
        // write may take fewer bytes than offered, so the loop goes on from what was written.
        // Otherwise the rest of the block would be lost.
        const ssize_t n = ::write(s->m_fd, data + written, bytes - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            s->m_fileErrno = errno;
            return 0;
        }
        written += static_cast<size_t>(n);
    }
    return bytes;
}

// libcurl hands over FTP reply lines as headers. Trimming takes off the line end, so the code
// stands at the start of the stored line.
size_t Session::onHeader(char *data, size_t size, size_t count, void *self) {
    auto *s = static_cast<Session *>(self);
    const size_t bytes = size * count;
    if (s->m_replies)
        s->m_replies->append(QByteArray(data, static_cast<qsizetype>(bytes)).trimmed());
    return bytes;
}

} // namespace mv::ftp
