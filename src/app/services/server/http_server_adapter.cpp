#include "app/services/server/http_server_adapter.h"

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/services/transport/remote_path.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <thread>
#include <utility>

#include <dirent.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace mv::server {
namespace {

using Clock = std::chrono::steady_clock;

// Threads serving connections; a keep-alive connection holds one while it lasts.
constexpr size_t kThreads = 32;
constexpr time_t kTransferTimeoutSeconds = 60;
// How long a body the service did not want is read and dropped before the
// connection is closed instead.
constexpr auto kDiscardLimit = std::chrono::seconds(5);
// Bytes of a file read per piece sent.
constexpr size_t kFilePiece = 256 * 1024;

// The library compresses with brotli too when the client takes it; answers are
// gzip, the coding every peer and browser reads. The request object is the
// library's own, not a constant: dropping "br" from what the client accepts is
// how the library is told.
void preferGzip(const httplib::Request &request) {
    auto &headers = const_cast<httplib::Headers &>(request.headers);
    for (auto &[name, value] : headers) {
        if (strcasecmp(name.c_str(), "Accept-Encoding") != 0)
            continue;
        QList<QByteArray> kept;
        for (const QByteArray &token : QByteArray::fromStdString(value).split(',')) {
            const QByteArray coding = token.split(';').first().trimmed().toLower();
            if (coding != "br")
                kept << token.trimmed();
        }
        value = kept.join(", ").toStdString();
    }
}

bool declaresBody(const httplib::Request &request) {
    if (request.has_header("Transfer-Encoding"))
        return true;
    const std::string length = request.get_header_value("Content-Length");
    return !length.empty() && length != "0";
}

std::string numericHost(const sockaddr_storage &address, socklen_t length, int *port) {
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<const sockaddr *>(&address), length, host, sizeof host, service,
                      sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {};
    *port = std::atoi(service);
    return host;
}

// One connected socket of the process as the two ends see it.
struct SocketEnds {
    std::string localHost;
    int localPort = -1;
    std::string peerHost;
    int peerPort = -1;
};

// Shuts the sockets of the process that `match` picks, `how` as for shutdown(2).
// The library does not hand its sockets out; a connection is found among the
// process's descriptors by its addresses.
void shutdownSockets(const std::function<bool(const SocketEnds &)> &match, int how) {
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return;
    while (const dirent *entry = ::readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != 0)
            continue;
        struct stat st {};
        if (::fstat(int(fd), &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t localLength = sizeof local;
        socklen_t peerLength = sizeof peer;
        if (::getsockname(int(fd), reinterpret_cast<sockaddr *>(&local), &localLength) != 0 ||
            ::getpeername(int(fd), reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0)
            continue;
        SocketEnds ends;
        ends.localHost = numericHost(local, localLength, &ends.localPort);
        ends.peerHost = numericHost(peer, peerLength, &ends.peerPort);
        if (match(ends))
            ::shutdown(int(fd), how);
    }
    ::closedir(dir);
}

// Set while a request is answered whose connection must end after the answer (a
// body left unread); a connection is served by one thread from start to end.
thread_local bool t_endAfterAnswer = false;

// Makes the server end the request's connection: the reading side is shut, so the
// next read sees the end. Only once the answer is out: the library writes nothing
// on a connection whose reading side has ended. The two addresses name exactly
// one connection.
void endConnection(const httplib::Request &request) {
    shutdownSockets(
        [&](const SocketEnds &ends) {
            return ends.localPort == request.local_port && ends.peerPort == request.remote_port &&
                   ends.localHost == request.local_addr && ends.peerHost == request.remote_addr;
        },
        SHUT_RD);
}

http::Request toRequest(const httplib::Request &request) {
    http::Request r;
    r.method = QByteArray::fromStdString(request.method);
    // Decoded once by the library (and "+" in query values read as a blank): never again.
    r.path = QString::fromStdString(request.path);
    for (const auto &[key, value] : request.params)
        r.query.append({QString::fromStdString(key), QString::fromStdString(value)});
    for (const auto &[key, value] : request.headers)
        r.headers.append({QByteArray::fromStdString(key), QByteArray::fromStdString(value)});
    return r;
}

// The body as the library hands it over: read at most once, cut off when the
// server stops.
class LibraryBody : public http::RequestBody {
public:
    LibraryBody(const httplib::ContentReader *reader, const std::atomic<bool> &stopped)
        : m_reader(reader), m_stopped(stopped) {}

    End read(const Sink &sink) override {
        if (m_started)
            return End::cut;
        m_started = true;
        if (!m_reader) {
            m_ended = true;
            return End::complete;
        }
        bool refused = false;
        Clock::time_point discardUntil;
        const bool whole = (*m_reader)([&](const char *data, size_t length) {
            if (m_stopped.load()) {
                m_cutByStop = true;
                return false;
            }
            if (refused)
                return Clock::now() < discardUntil;
            if (sink(QByteArrayView(data, qsizetype(length))))
                return true;
            // Read and drop the rest for a while, so the sender gets to read the answer.
            refused = true;
            discardUntil = Clock::now() + kDiscardLimit;
            return true;
        });
        m_ended = whole;
        // A stop also ends connections that were waiting for bytes.
        if (!whole && m_stopped.load())
            m_cutByStop = true;
        if (refused)
            return End::refused;
        return whole ? End::complete : End::cut;
    }

    QString cutReason() const override {
        return m_cutByStop ? QStringLiteral("the server was stopped")
                           : QStringLiteral("the connection ended before the whole body arrived");
    }

    // Reads and drops a body nobody read; answers whether the whole body is gone
    // from the connection.
    bool settle() {
        if (!m_started)
            read([](QByteArrayView) { return false; });
        return m_ended;
    }

private:
    const httplib::ContentReader *m_reader;
    const std::atomic<bool> &m_stopped;
    bool m_started = false;
    bool m_ended = false;
    bool m_cutByStop = false;
};

QByteArray reasonText(int status) {
    switch (status) {
    case 400: return "Bad Request";
    case 404: return "Route not found";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Error";
    }
}

} // namespace

struct HttpServerAdapter::Impl {
    std::shared_ptr<const http::Service> service;
    httplib::Server server;
    std::thread thread;
    std::atomic<bool> stopped{false};
    std::atomic<bool> listenEnded{false};
    std::string host;
    int port = 0;

    void fill(httplib::Response &res, const http::Response &answer) {
        for (const auto &[name, value] : answer.headers)
            res.set_header(name.toStdString(), value.toStdString());
        if (answer.file) {
            // Left unset, the status becomes 206 when the request asks for a range.
            if (answer.status != 200)
                res.status = answer.status;
            std::shared_ptr<http::FileSource> file = answer.file;
            auto buffer = std::make_shared<std::vector<char>>();
            res.set_content_provider(
                size_t(file->size()), answer.contentType.toStdString(),
                [this, file, buffer](size_t offset, size_t length, httplib::DataSink &sink) {
                    if (stopped.load())
                        return false;
                    if (buffer->empty())
                        buffer->resize(kFilePiece);
                    const qint64 n = file->read(qint64(offset), buffer->data(), qint64(std::min(length, kFilePiece)));
                    return n > 0 && sink.write(buffer->data(), size_t(n));
                });
        } else {
            res.status = answer.status;
            res.set_content(answer.body.toStdString(), answer.contentType.toStdString());
        }
    }

    void serve(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader *reader) {
        const bool hasBody = declaresBody(req);
        // Without a length or chunks a request has no body; the library would read
        // until the sender hangs up.
        LibraryBody body(hasBody ? reader : nullptr, stopped);
        const http::Response answer = service->serve(toRequest(req), body);
        const bool settled = reader ? body.settle() : !hasBody;
        if (!settled)
            t_endAfterAnswer = true;
        // After the body is settled: the library sets its own status when a read stops early.
        fill(res, answer);
        if (!settled)
            res.set_header("Connection", "close");
    }

    void install() {
        server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
        server.set_socket_options([](socket_t sock) {
            // Without SO_REUSEPORT: two servers must never share a port.
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        // Answers go out at once, not after the client's delayed acknowledgement:
        // senders ask a small question per file.
        server.set_tcp_nodelay(true);
        server.set_read_timeout(kTransferTimeoutSeconds, 0);
        server.set_write_timeout(kTransferTimeoutSeconds, 0);

        server.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
            t_endAfterAnswer = false;
            preferGzip(req);
            static const std::set<std::string> routed{"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};
            if (routed.count(req.method))
                return httplib::Server::HandlerResponse::Unhandled;
            serve(req, res, nullptr);
            return httplib::Server::HandlerResponse::Handled;
        });
        server.set_expect_100_continue_handler([this](const httplib::Request &req, httplib::Response &res) {
            t_endAfterAnswer = false;
            preferGzip(req);
            const std::optional<http::Response> early = service->answerEarly(toRequest(req));
            if (!early)
                return 100;
            fill(res, *early);
            // The body was never asked for; a sender that sends it anyway is not read.
            res.set_header("Connection", "close");
            t_endAfterAnswer = true;
            return early->status;
        });
        // Called once an answer is written.
        server.set_logger([](const httplib::Request &req, const httplib::Response &) {
            if (std::exchange(t_endAfterAnswer, false))
                endConnection(req);
        });

        // Every path, "\n" included (the library's patterns are whole-path regex matches).
        const std::string everything = "[\\s\\S]*";
        server.Get(everything, [this](const httplib::Request &req, httplib::Response &res) { serve(req, res, nullptr); });
        const auto withBody = [this](const httplib::Request &req, httplib::Response &res,
                                     const httplib::ContentReader &reader) { serve(req, res, &reader); };
        // The content-reader forms: the plain ones would buffer whole bodies.
        server.Post(everything, withBody);
        server.Put(everything, withBody);
        server.Patch(everything, withBody);
        server.Delete(everything, withBody);

        server.set_exception_handler([](const httplib::Request &req, httplib::Response &res, std::exception_ptr error) {
            // The default puts the exception's text in a header.
            Log::w(QStringLiteral("server"), QStringLiteral("%1 %2 failed: %3")
                                                  .arg(QString::fromStdString(req.method),
                                                       printablePath(QString::fromStdString(req.path)),
                                                       describeError(error)));
            res.status = 500;
            res.set_content("Internal Server Error", "text/plain; charset=utf-8");
        });
        // Called for every status from 400 on, ours too: only an empty body is filled.
        server.set_error_handler(httplib::Server::Handler([](const httplib::Request &, httplib::Response &res) {
            if (res.body.empty() && !res.content_provider_)
                res.set_content(reasonText(res.status).toStdString(), "text/plain; charset=utf-8");
        }));
    }
};

HttpServerAdapter::HttpServerAdapter(std::shared_ptr<const http::Service> service) : d(std::make_unique<Impl>()) {
    d->service = std::move(service);
    d->install();
}

HttpServerAdapter::~HttpServerAdapter() {
    stop();
    join();
}

int HttpServerAdapter::listen(const QString &address, int port) {
    const std::string host = address.toStdString();
    errno = 0;
    int bound = port;
    if (port == 0) {
        bound = d->server.bind_to_any_port(host);
    } else if (!d->server.bind_to_port(host, port)) {
        bound = -1;
    }
    if (bound < 0) {
        const int code = errno ? errno : EADDRNOTAVAIL;
        throw BindError(std::strerror(code), code);
    }
    d->host = host;
    d->port = bound;
    d->thread = std::thread([impl = d.get()] {
        impl->server.listen_after_bind();
        impl->listenEnded = true;
    });
    // A stop before the loop runs would be lost: the library only stops a running server.
    while (!d->server.is_running() && !d->listenEnded)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return bound;
}

void HttpServerAdapter::stop() {
    if (d->stopped.exchange(true) || d->port == 0)
        return;
    d->server.stop();
    // Closing the listener leaves open connections alone, and one waiting for a
    // stalled sender would hold the server for the whole time-out: every
    // connection to this server's address ends now.
    const bool anyHost = d->host == "0.0.0.0" || d->host == "::";
    shutdownSockets(
        [impl = d.get(), anyHost](const SocketEnds &ends) {
            return ends.localPort == impl->port && (anyHost || ends.localHost == impl->host);
        },
        SHUT_RDWR);
}

void HttpServerAdapter::join() {
    if (d->thread.joinable())
        d->thread.join();
}

} // namespace mv::server
