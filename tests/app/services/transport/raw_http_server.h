/*
 * One acceptor thread polls the listener and starts a worker thread for each connection; the
 * worker runs serve(), which reads a request, records it for requests(), calls the handler and
 * writes its reply. The accept, read and trickle loops watch a stop flag, so that the destructor
 * can end the acceptor first and then the workers. One mutex guards the recorded requests and the
 * worker list. The handler runs outside that mutex, possibly on several threads at once, and must
 * guard any state of its own.
 */
#pragma once

#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mv::test {

// A listening socket on a free loopback port, written into `port`.
inline int loopbackListener(int backlog, int *port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname() below reads back
    // which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::listen(fd, backlog);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    *port = ntohs(addr.sin_port);
    // The caller owns the descriptor and must close it.
    return fd;
}

// The smallest HTTP/1.1 server: any method (WebDAV's PROPFIND and MKCOL too), one
// request per connection, the whole body read before the handler runs (kept, or
// only counted when bodies are dropped). For scripting answers that real servers
// never give, and, dropping bodies, as a sink that costs an uploader nothing.
// Header-only: the benchmarks use it too.
class RawHttpServer {
public:
    struct Request {
        std::string method;
        std::string target; // path and query, as sent
        std::map<std::string, std::string> headers; // names in lower case
        std::string body;     // empty when bodies are dropped
        long long bodyLength = 0;

        // Without a '?' find() gives npos, and substr() then returns the whole target.
        std::string path() const { return target.substr(0, target.find('?')); }
        // The name must be given in lower case, as the keys are stored that way.
        bool hasHeader(const std::string &name) const { return headers.count(name) > 0; }
    };
    struct Reply {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        // Above 0: the body goes out one byte at a time, this far apart (a server
        // that trickles), until it is all sent, the client hangs up or the server stops.
        std::chrono::milliseconds byteGap{0};
    };
    using Handler = std::function<Reply(const Request &)>;

    explicit RawHttpServer(Handler handler, bool keepBodies = true)
        : m_handler(std::move(handler)), m_keepBodies(keepBodies) {
        m_listener = loopbackListener(64, &m_port);
        // Started last: the thread uses the listener and the members set up before it.
        m_acceptor = std::thread([this] { acceptLoop(); });
    }
    ~RawHttpServer() {
        // Once the acceptor is joined no new worker can appear, and the listener is closed only
        // when nothing polls it any more.
        m_stopping = true;
        m_acceptor.join();
        ::close(m_listener);
        // Workers lock m_mutex to record their request, so joining them while holding it could
        // deadlock. The list is moved out under the lock and joined after it is released.
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(m_mutex);
            workers.swap(m_workers);
        }
        for (std::thread &t : workers)
            t.join();
    }
    RawHttpServer(const RawHttpServer &) = delete;
    RawHttpServer &operator=(const RawHttpServer &) = delete;

    int port() const { return m_port; }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

    std::vector<Request> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_requests.clear();
    }

private:
    void acceptLoop() {
        while (!m_stopping) {
            pollfd p{m_listener, POLLIN, 0};
            // The short timeout bounds how long a stop goes unnoticed while no client connects.
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::lock_guard lock(m_mutex);
            m_workers.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Appends whatever one recv() gives. False means the client closed, the read failed, the
    // server is stopping, or 500 polls of 20 ms (about 10 s) brought nothing. The wait starts anew
    // with each call, so a slow client that keeps sending is not cut off.
    bool readMore(int fd, std::string &buffer) {
        char chunk[1 << 16];
        for (int waited = 0; waited < 10000 && !m_stopping; waited += 20) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return false;
            buffer.append(chunk, static_cast<size_t>(n));
            return true;
        }
        return false;
    }

    void serve(int fd) {
        std::string buffer;
        size_t end;
        // The bytes read may run past the blank line into the body; they stay in the buffer and
        // are taken up below. A client that leaves before the blank line is neither recorded nor
        // answered.
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!readMore(fd, buffer)) {
                ::close(fd);
                return;
            }
        }
        Request request;
        size_t lineEnd = buffer.find("\r\n");
        const std::string first = buffer.substr(0, lineEnd);
        // The target lies between the first and the last space: for "GET /a HTTP/1.1" these are at
        // 3 and 6, so 2 characters are taken from 4 on.
        const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
        request.method = first.substr(0, sp1);
        request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t pos = lineEnd + 2;
        // `end` is where the last header's own line break starts, so after that header pos is end
        // + 2 and the loop stops. With no headers at all it starts there.
        while (pos < end) {
            const size_t next = buffer.find("\r\n", pos);
            const std::string line = buffer.substr(pos, next - pos);
            // Split at the first colon only, so "Host: a:80" keeps "a:80" as its value. A repeated
            // name overwrites the earlier value.
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
                request.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
            }
            pos = next + 2;
        }
        // A missing header counts as 0, and then no more of the body is waited for.
        const long long length =
            request.headers.count("content-length") ? std::stoll(request.headers["content-length"]) : 0;
        request.body = buffer.substr(end + 4);
        request.bodyLength = static_cast<long long>(request.body.size());
        while (request.bodyLength < length) {
            // Emptied before each read, so a dropped body never holds more than one chunk, while
            // bodyLength still adds up every byte through `before`.
            if (!m_keepBodies)
                request.body.clear();
            const size_t before = request.body.size();
            // A body that breaks off does not end the request: the handler still runs, with
            // bodyLength below the announced length.
            if (!readMore(fd, request.body))
                break;
            request.bodyLength += static_cast<long long>(request.body.size() - before);
        }
        if (!m_keepBodies)
            request.body.clear();
        {
            // Recorded before the handler runs, so that a client holding its reply already finds
            // the request in requests(), and the handler may call requests() itself.
            std::lock_guard lock(m_mutex);
            m_requests.push_back(request);
        }
        const Reply reply = m_handler(request);
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\nConnection: close\r\n";
        for (const auto &[name, value] : reply.headers)
            out += name + ": " + value + "\r\n";
        // Content-Length and Connection are written here for every reply, so a handler that sets
        // them too sends them twice.
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
        if (reply.byteGap.count() <= 0) {
            out += reply.body;
            sendAll(fd, out);
        } else if (sendAll(fd, out)) {
            for (size_t i = 0; i < reply.body.size() && !m_stopping; ++i) {
                // The stop flag is read between bytes only, so stopping can take one full gap
                // longer.
                std::this_thread::sleep_for(reply.byteGap);
                if (!sendAll(fd, reply.body.substr(i, 1)))
                    break;
            }
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }

    static bool sendAll(int fd, const std::string &out) {
        size_t sent = 0;
        while (sent < out.size()) {
            // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished
            // client into an error return, where SIGPIPE would end the whole test process.
            const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    Handler m_handler;
    bool m_keepBodies;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_workers;
    std::vector<Request> m_requests;
};

} // namespace mv::test
