/*
 * Accepts clients on a loopback port, opens one connection to the target port for each, and
 * carries bytes both ways between the two sockets. An accept thread builds the connections, and
 * each connection runs two pumps, one per direction, with a reader and a writer thread joined by a
 * queue. The reader stamps what it receives with a time to leave, and the writer applies that
 * time, the rate cap and the freeze. Delay, freeze flag and byte counts are atomics of the relay
 * shared by all pumps, so the relay must outlive them: teardown ends the accept thread first, then
 * the connections.
 */
#pragma once

// A TCP relay on 127.0.0.1 in front of a server, for tests and benchmarks (header
// only: the Release bench builds no test library). It can delay every byte, cap
// the rate of each direction, stop passing bytes altogether (a frozen network),
// and counts what it passes. Plain threads and blocking sockets, so it keeps
// relaying while the program's event loop is busy or blocked.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mv::test {

class TcpRelay {
public:
    struct Options {
        std::chrono::microseconds delay{0}; // added to each direction
        double bitsPerSecond = 0;           // the cap of each direction; 0: none
    };

    // An overload rather than a default argument: the default member initializers of a nested
    // struct cannot be used in one until the enclosing class is complete.
    explicit TcpRelay(std::uint16_t targetPort) : TcpRelay(targetPort, Options{}) {}
    TcpRelay(std::uint16_t targetPort, Options options)
        : m_targetPort(targetPort), m_options(options), m_delayUs(options.delay.count()) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Port 0 lets the kernel pick a free port; getsockname then tells which one it was.
        sockaddr_in address = loopback(0);
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 64) != 0)
            throw std::runtime_error("relay: cannot listen");
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        if (::pipe2(m_wake, O_CLOEXEC) != 0)
            throw std::runtime_error("relay: no pipe");
        // Started last, because the thread uses the listener and the wake pipe as soon as it runs.
        m_acceptor = std::thread([this] { acceptLoop(); });
    }

    ~TcpRelay() {
        m_stopping = true;
        const char byte = 0;
        [[maybe_unused]] const auto written = ::write(m_wake[1], &byte, 1);
        // Once the accept thread has ended no connection can be added, so the swap below takes
        // them all.
        m_acceptor.join();
        std::list<std::unique_ptr<Connection>> connections;
        {
            std::lock_guard lock(m_mutex);
            connections.swap(m_connections);
        }
        for (auto &connection : connections)
            connection->stop();
        connections.clear();
        ::close(m_listener);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }

    TcpRelay(const TcpRelay &) = delete;
    TcpRelay &operator=(const TcpRelay &) = delete;

    std::uint16_t port() const { return m_port; }

    // While frozen nothing passes either way; bytes wait (the senders soon block).
    void setFrozen(bool frozen) {
        // Set before the wake-ups, so that a writer woken by them sees the new value. The relay's
        // mutex is taken before a pump's here; pumps never take the relay's, which keeps the order
        // free of deadlock.
        m_frozen = frozen;
        std::lock_guard lock(m_mutex);
        for (auto &connection : m_connections)
            connection->wake();
    }

    // The delay of each direction from now on.
    void setDelay(std::chrono::microseconds delay) { m_delayUs = delay.count(); }

    // Bytes passed on to the server, and back to the clients, since the last reset.
    std::int64_t bytesUp() const { return m_up; }
    std::int64_t bytesDown() const { return m_down; }
    void resetCounts() {
        m_up = 0;
        m_down = 0;
    }

private:
    using Clock = std::chrono::steady_clock;

    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    // One direction of one connection: a reader that stamps chunks with the time
    // they may leave, and a writer that sends them then, paced to the cap.
    class Pump {
    public:
        Pump(int from, int to, const TcpRelay &relay, std::atomic<std::int64_t> &count)
            : m_from(from), m_to(to), m_relay(relay), m_count(count) {
            m_reader = std::thread([this] { readLoop(); });
            m_writer = std::thread([this] { writeLoop(); });
        }
        void wake() {
            std::lock_guard lock(m_mutex);
            m_changed.notify_all();
        }
        // The flag is set under the mutex so that a waiting thread cannot miss it between its
        // check and its sleep. A thread blocked in recv or send does not see it: the sockets must
        // be shut down before this call, or the joins may wait for ever.
        void stop() {
            {
                std::lock_guard lock(m_mutex);
                m_stopping = true;
                m_changed.notify_all();
            }
            m_reader.join();
            m_writer.join();
        }

    private:
        struct Chunk {
            std::vector<char> bytes;
            std::size_t sent = 0;
            Clock::time_point due;
        };
        // 4,194,304 bytes. It is checked after a chunk is queued, so one read of up to 65,536
        // bytes can carry the queue past it.
        static constexpr std::size_t kQueueLimit = 4 << 20;

        void readLoop() {
            std::vector<char> buffer(64 * 1024);
            for (;;) {
                const ssize_t got = ::recv(m_from, buffer.data(), buffer.size(), 0);
                std::unique_lock lock(m_mutex);
                // An error counts as the end of the stream too. Chunks already queued are still
                // sent, since the writer acts on the end only when the queue is empty.
                if (got <= 0 || m_stopping) {
                    m_ended = true;
                    m_changed.notify_all();
                    return;
                }
                // The delay is fixed per chunk at arrival, so it adds latency without limiting the
                // rate: with 50 ms, chunks read at 0 and 10 ms are due at 50 and 60 ms.
                m_queue.push_back(Chunk{std::vector<char>(buffer.begin(), buffer.begin() + got), 0,
                                        Clock::now() + std::chrono::microseconds(m_relay.m_delayUs.load())});
                m_queued += static_cast<std::size_t>(got);
                m_changed.notify_all();
                // With a full queue the reader stops receiving, the kernel's buffers fill, and the
                // sender blocks in its turn.
                m_changed.wait(lock, [this] { return m_stopping || m_queued < kQueueLimit; });
            }
        }

        void writeLoop() {
            const double rate = m_relay.m_options.bitsPerSecond;
            Clock::time_point nextSend = Clock::now();
            std::unique_lock lock(m_mutex);
            for (;;) {
                m_changed.wait(lock, [this] { return m_stopping || (!m_relay.m_frozen && !m_queue.empty()) || (m_ended && m_queue.empty()); });
                if (m_stopping)
                    return;
                // Only the sending half is shut, so the opposite direction can go on.
                if (m_queue.empty()) { // the reader saw the end: pass it on
                    ::shutdown(m_to, SHUT_WR);
                    return;
                }
                // Only the front chunk is looked at, which keeps the bytes in order: after the
                // delay is lowered, a newer chunk with an earlier due time still waits behind it.
                const Clock::time_point when = std::max(m_queue.front().due, nextSend);
                if (Clock::now() < when) {
                    m_changed.wait_until(lock, when);
                    // Back to the first wait, because a stop or a freeze may have come during the
                    // sleep.
                    continue;
                }
                // The reference stays good while the mutex is released: push_back on a deque moves
                // no elements, and only this thread removes them.
                Chunk &chunk = m_queue.front();
                // Small slices keep the pacing smooth.
                const std::size_t slice = std::min<std::size_t>(chunk.bytes.size() - chunk.sent, rate > 0 ? 16384 : 1 << 20);
                lock.unlock();
                const ssize_t sent = ::send(m_to, chunk.bytes.data() + chunk.sent, slice, MSG_NOSIGNAL);
                lock.lock();
                if (sent <= 0) {
                    // Also releases the reader if it is waiting for room in the queue.
                    m_stopping = true;
                    m_changed.notify_all();
                    return;
                }
                m_count += sent;
                // Each slice books its time on the wire: 16,384 bytes at 10 Mbit/s take 131,072
                // bits / 10,000,000, about 13.1 ms. Counting from at most 1 ms ago makes up for a
                // slightly late wake-up but lets no idle time build up into a burst.
                if (rate > 0)
                    nextSend = std::max(nextSend, Clock::now() - std::chrono::milliseconds(1)) +
                               std::chrono::nanoseconds(static_cast<std::int64_t>(sent * 8 * 1e9 / rate));
                chunk.sent += static_cast<std::size_t>(sent);
                if (chunk.sent == chunk.bytes.size()) {
                    m_queued -= chunk.bytes.size();
                    m_queue.pop_front();
                    m_changed.notify_all();
                }
            }
        }

        int m_from;
        int m_to;
        const TcpRelay &m_relay;
        std::atomic<std::int64_t> &m_count;
        std::mutex m_mutex;
        std::condition_variable m_changed;
        std::deque<Chunk> m_queue;
        std::size_t m_queued = 0;
        bool m_ended = false;
        bool m_stopping = false;
        std::thread m_reader;
        std::thread m_writer;
    };

    class Connection {
    public:
        Connection(int client, int server, TcpRelay &relay)
            : m_client(client), m_server(server), m_up(client, server, relay, relay.m_up),
              m_down(server, client, relay, relay.m_down) {}
        void wake() {
            m_up.wake();
            m_down.wake();
        }
        // Both pumps use both sockets, so the descriptors are closed only after all four threads
        // are joined; a number closed earlier could be reused while a thread still used it.
        void stop() {
            // Wakes blocked reads and writes.
            ::shutdown(m_client, SHUT_RDWR);
            ::shutdown(m_server, SHUT_RDWR);
            m_up.stop();
            m_down.stop();
            ::close(m_client);
            ::close(m_server);
        }

    private:
        int m_client;
        int m_server;
        Pump m_up;
        Pump m_down;
    };

    void acceptLoop() {
        for (;;) {
            // The pipe lets the destructor end a poll that has no time-out. Its byte is never
            // read, so it stays readable.
            pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0)
                continue;
            if (m_stopping || (fds[1].revents & POLLIN))
                return;
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in target = loopback(m_targetPort);
            if (server < 0 || ::connect(server, reinterpret_cast<sockaddr *>(&target), sizeof target) != 0) {
                ::close(client);
                if (server >= 0)
                    ::close(server);
                // The client was already accepted, so it sees its connection close rather than a
                // refusal.
                continue;
            }
            const int on = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::lock_guard lock(m_mutex);
            m_connections.push_back(std::make_unique<Connection>(client, server, *this));
        }
    }

    std::uint16_t m_targetPort;
    // The cap is read from here when a writer starts; the delay only seeds m_delayUs, which
    // setDelay changes later.
    Options m_options;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_frozen{false};
    std::atomic<std::int64_t> m_delayUs{0};
    std::atomic<std::int64_t> m_up{0};
    std::atomic<std::int64_t> m_down{0};
    std::mutex m_mutex;
    std::list<std::unique_ptr<Connection>> m_connections;
    std::thread m_acceptor;
};

} // namespace mv::test
