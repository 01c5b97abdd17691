#pragma once

#include "app/core/unique_fd.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace mv::host::usbmux {

// Where the device daemon listens: the path of a `USBMUXD_SOCKET_ADDRESS` of the form
// "UNIX:<path>" (the variable the device libraries read, so one setting points every
// client at the same daemon), else "/var/run/usbmuxd".
std::string daemonSocketPath();

// A blocking connection to the daemon whose every read and write waits at most the
// time-out given for progress. Writes never raise SIGPIPE.
class UsbmuxSocket {
public:
    // None when the socket cannot be made or nothing listens at `path`.
    static std::optional<UsbmuxSocket> connect(const std::string &path, std::chrono::milliseconds timeout);

    // Writes all of `data`; false on a failed, timed-out or empty write.
    bool writeAll(const char *data, std::size_t size);
    // Reads exactly `size` bytes; false when the peer closes first, on an error or a time-out.
    bool readExactly(char *data, std::size_t size);

private:
    explicit UsbmuxSocket(UniqueFd fd) : m_fd(std::move(fd)) {}
    UniqueFd m_fd;
};

} // namespace mv::host::usbmux
