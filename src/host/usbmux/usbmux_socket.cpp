/*
 * Carries bytes to and from the device daemon over a Unix stream socket. `connect` checks the
 * path, sets both time-outs before it connects and hands the descriptor to the returned object;
 * `writeAll` and `readExactly` then run send and recv through one shared loop. They report only
 * success or failure, so after a false nobody knows how many bytes moved and the connection cannot
 * be resumed mid-message.
 */
#include "host/usbmux/usbmux_socket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

namespace mv::host::usbmux {

namespace {

// Repeats `io` (one send or recv) until all `size` bytes have moved. A failure, a
// time-out or the peer's end fails; an interrupted call is retried.
template <typename Byte, typename Io> bool moveAll(Byte *data, std::size_t size, Io io) {
    while (size > 0) {
        const ssize_t n = io(data, size);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero from recv is the peer's end; a time-out arrives as -1 with EAGAIN. The limit covers
        // one call, so a slow peer that keeps sending a few bytes can make the whole transfer last
        // longer.
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::string daemonSocketPath() {
    constexpr std::string_view prefix = "UNIX:";
    if (const char *address = std::getenv("USBMUXD_SOCKET_ADDRESS")) {
        const std::string_view value(address);
        // "UNIX:/tmp/mux" gives "/tmp/mux"; a bare "UNIX:" or another form falls through to the
        // default.
        if (value.size() > prefix.size() && value.substr(0, prefix.size()) == prefix)
            return std::string(value.substr(prefix.size()));
    }
    return "/var/run/usbmuxd";
}

std::optional<UsbmuxSocket> UsbmuxSocket::connect(const std::string &path, std::chrono::milliseconds timeout) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminating NUL must fit; a longer one would name another socket.
    if (path.empty() || path.size() >= sizeof(address.sun_path) || path.find('\0') != std::string::npos)
        return std::nullopt;
    std::memcpy(address.sun_path, path.data(), path.size());

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return std::nullopt;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    // 2500 ms becomes 2 s and 500000 µs. A time-out of 0 would mean waiting without limit.
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        return std::nullopt;
    // The extra byte counts the NUL, already there because `address` starts zeroed.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), length) != 0)
        return std::nullopt;
    return UsbmuxSocket(std::move(fd));
}

bool UsbmuxSocket::writeAll(const char *data, std::size_t size) {
    return moveAll(data, size,
                   [fd = m_fd.get()](const char *p, std::size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); });
}

bool UsbmuxSocket::readExactly(char *data, std::size_t size) {
    return moveAll(data, size, [fd = m_fd.get()](char *p, std::size_t n) { return ::recv(fd, p, n, 0); });
}

} // namespace mv::host::usbmux
