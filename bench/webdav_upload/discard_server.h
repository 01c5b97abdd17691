/*
 * Accepts connections on one thread and gives each its own worker thread, which handles a single
 * request and closes the socket. The constructor binds and listens before it starts the accept
 * thread, so a client can use port() at once. The destructor ends accepting first and then waits
 * for the workers, so it lasts until their connections are done.
 */
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// An HTTP server on loopback that reads every request body and drops it, then answers
// 201 with {"path":"discarded","size":<n>}: as far as an uploader can tell a WebDAV
// server (PUT) or a receiver (POST /api/upload), with no disk or memory of its own
// in the way of measuring the uploader.
class DiscardServer {
public:
    DiscardServer() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(m_listener, 64);
        // sin_port was left at zero, so the kernel chose a free port; getsockname reads it back.
        socklen_t len = sizeof addr;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~DiscardServer() {
        m_stop = true;
        // Once this thread has ended, nothing can add to m_workers while the loop below walks it.
        m_thread.join();
        ::close(m_listener);
        for (std::thread &t : m_workers)
            t.join();
    }
    int port() const { return m_port; }

private:
    void run() {
        while (!m_stop) {
            // Waits at most 50 ms at a time, so that m_stop is noticed even when no client
            // connects.
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                m_workers.emplace_back([fd] { serve(fd); });
        }
    }

    static void serve(int fd) {
        std::vector<char> buffer(1 << 20);
        std::string head;
        size_t end;
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer.data(), 4096, 0);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            head.append(buffer.data(), static_cast<size_t>(n));
        }
        long long length = 0;
        // Both spellings are 16 characters long, hence the offset below; with neither present the
        // length stays 0.
        for (const char *name : {"Content-Length: ", "content-length: "}) {
            const size_t at = head.find(name);
            if (at != std::string::npos)
                length = std::stoll(head.substr(at + 16));
        }
        // The header reads may already have taken the start of the body: with end = 296 and 1000
        // bytes in head, 700 body bytes are in, so length - 700 remain.
        long long left = length - static_cast<long long>(head.size() - end - 4);
        while (left > 0) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            left -= n;
        }
        const std::string body = "{\"path\":\"discarded\",\"size\":" + std::to_string(length) + "}";
        const std::string reply = "HTTP/1.1 201 Created\r\nConnection: close\r\nContent-Type: application/json\r\n"
                                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }

    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    // Finished threads stay here until the destructor joins them.
    std::vector<std::thread> m_workers;
};
