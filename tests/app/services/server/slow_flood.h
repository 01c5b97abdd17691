#pragma once

// A crowd of clients that send request bodies slowly, from several local addresses
// (127.0.0.2, ...), the way a stranger on the network holds a server's slots: each
// connection sends a request's head, then its body a few bytes at a time for as
// long as the crowd runs; a connection the server ends is opened again at once.

#include "app/core/unique_fd.h"
#include "mv_test/connect_from.h"

#include <QByteArray>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace mv::test {

// The server has ended the connection (an end of stream or a reset is waiting).
inline bool endedByServer(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0)
        return true;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR))
        return true;
    if (!(p.revents & POLLIN))
        return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

class SlowBodyFlood {
public:
    struct Shape {
        int addresses = 4;
        int perAddress = 64;
        QByteArray head;                 // request line and headers, with the blank line
        int bytesPerRound = 40;          // body bytes sent on each connection per round
        std::chrono::milliseconds round{50};
    };

    // Opens every connection, then trickles on a thread of its own.
    SlowBodyFlood(int port, Shape shape) : m_port(port), m_shape(std::move(shape)) {
        for (int a = 0; a < m_shape.addresses; ++a) {
            const QByteArray from = "127.0.0." + QByteArray::number(2 + a);
            for (int i = 0; i < m_shape.perAddress; ++i)
                m_clients.push_back({from, open(from)});
        }
        m_thread = std::thread([this] { run(); });
    }
    ~SlowBodyFlood() { stop(); }
    SlowBodyFlood(const SlowBodyFlood &) = delete;
    SlowBodyFlood &operator=(const SlowBodyFlood &) = delete;

    void stop() {
        m_done = true;
        if (m_thread.joinable())
            m_thread.join();
        m_clients.clear();
    }

    // Connections the server ended and the crowd opened again.
    int reopened() const { return m_reopened; }
    // Rounds over every connection so far.
    int rounds() const { return m_rounds; }

private:
    struct Client {
        QByteArray from;
        UniqueFd fd;
    };

    UniqueFd open(const QByteArray &from) const {
        UniqueFd fd(connectFrom(from.constData(), m_port));
        if (fd.valid() && !sendAll(fd.get(), m_shape.head))
            fd.reset();
        return fd;
    }

    void run() {
        const QByteArray piece(m_shape.bytesPerRound, 'b');
        while (!m_done) {
            for (Client &c : m_clients) {
                if (m_done)
                    break;
                if (!c.fd.valid() || endedByServer(c.fd.get()) || !sendAll(c.fd.get(), piece)) {
                    c.fd = open(c.from);
                    ++m_reopened;
                }
            }
            ++m_rounds;
            std::this_thread::sleep_for(m_shape.round);
        }
    }

    int m_port;
    Shape m_shape;
    std::vector<Client> m_clients;
    std::atomic<bool> m_done{false};
    std::atomic<int> m_reopened{0};
    std::atomic<int> m_rounds{0};
    std::thread m_thread;
};

} // namespace mv::test
