#pragma once

#include <httplib.h>

#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mv::test {

// Answers one byte every 100 ms for 3 s: never idle for long, never whole within a
// second. Not a text type: the server would gzip it and hold the bytes back.
inline void answerTrickle(httplib::Response &response) {
    auto sent = std::make_shared<int>(0);
    response.set_chunked_content_provider("application/octet-stream", [sent](size_t, httplib::DataSink &sink) {
        if (*sent == 30) {
            sink.done();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ++*sent;
        sink.write("x", 1);
        return true;
    });
}

// A scripted HTTP server on a loopback port, in threads of its own: routes are set
// on http() before start(), and every request is recorded as it arrives, before its
// route runs. Stopped when destroyed.
class TestHttpServer {
public:
    struct Seen {
        std::string method;
        std::string path;
        httplib::Params params;
        httplib::Headers headers;

        std::string param(const char *key) const {
            const auto it = params.find(key);
            return it == params.end() ? std::string("<none>") : it->second;
        }
        std::string header(const char *key) const {
            const auto it = headers.find(key);
            return it == headers.end() ? std::string("<none>") : it->second;
        }
        bool hasHeader(const char *key) const { return headers.find(key) != headers.end(); }
    };

    TestHttpServer() {
        // Enough threads for six uploads and a seventh request at once.
        m_server.new_task_queue = [] { return new httplib::ThreadPool(16); };
        m_server.set_read_timeout(std::chrono::seconds(30));
        m_server.set_write_timeout(std::chrono::seconds(30));
        m_server.set_keep_alive_timeout(1);
        m_server.set_pre_routing_handler([this](const httplib::Request &request, httplib::Response &) {
            std::lock_guard lock(m_mutex);
            m_seen.push_back(Seen{request.method, request.path, request.params, request.headers});
            return httplib::Server::HandlerResponse::Unhandled;
        });
    }
    ~TestHttpServer() { stop(); }
    TestHttpServer(const TestHttpServer &) = delete;
    TestHttpServer &operator=(const TestHttpServer &) = delete;

    httplib::Server &http() { return m_server; }

    void start() {
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    void stop() {
        if (m_thread.joinable()) {
            m_server.stop();
            m_thread.join();
        }
    }

    int port() const { return m_port; }
    QString host() const { return QStringLiteral("127.0.0.1"); }
    // http://127.0.0.1:<port> followed by `path` as it stands (already encoded).
    QUrl url(const QString &path = QStringLiteral("/")) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path));
    }

    std::vector<Seen> seen() const {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    std::vector<Seen> seen(const std::string &method, const std::string &path) const {
        std::vector<Seen> out;
        for (const Seen &s : seen()) {
            if (s.method == method && s.path == path)
                out.push_back(s);
        }
        return out;
    }
    void clearSeen() {
        std::lock_guard lock(m_mutex);
        m_seen.clear();
    }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    std::vector<Seen> m_seen;
};

} // namespace mv::test
