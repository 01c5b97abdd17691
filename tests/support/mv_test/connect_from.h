#pragma once

// A TCP connection to 127.0.0.1 from another local address (127.0.0.2, ...), as a
// client elsewhere on the network would appear to a server on loopback. Header-only:
// the benchmarks use it too.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>

namespace mv::test {

// The connected descriptor, or -1.
inline int connectFrom(const char *from, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<unsigned short>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// Sends every byte of `bytes` (anything with data() and size()); false when the
// connection refuses some.
template <typename Bytes> bool sendAll(int fd, const Bytes &bytes) {
    std::size_t sent = 0;
    const auto total = static_cast<std::size_t>(bytes.size());
    while (sent < total) {
        const ssize_t n = ::send(fd, bytes.data() + sent, total - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}
inline bool sendAll(int fd, const char *text) { return sendAll(fd, std::string_view(text)); }

} // namespace mv::test
