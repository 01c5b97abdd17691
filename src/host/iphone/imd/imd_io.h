#pragma once

// Sending and receiving whole runs of bytes through one of the library's connections,
// for the file service and lockdown alike.

#include "host/iphone/imd/imd_afc_client.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace mv::host::iphone::imd_io {

enum class Outcome { whole, timeout, lost };
// What one receive call reported: a success, a timeout, or any other failure.
enum class Call { ok, timeout, failed };

// `receive(into, chunk, &got, waitMs)` is one call of the library. The count it
// writes is believed only on success or a timeout, and never past what was asked; the
// phone's silence is bounded by the link's own time, the whole by `deadline`.
template <typename Receive>
Outcome receiveExactly(Receive &&receive, char *into, std::size_t n, std::chrono::steady_clock::time_point deadline) {
    std::size_t done = 0;
    while (done < n) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return Outcome::timeout;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        const auto wait = static_cast<unsigned int>(
            std::max<std::int64_t>(1, std::min(left, ImdAfcClient::kSilence).count()));
        const auto chunk =
            static_cast<std::uint32_t>(std::min<std::size_t>(n - done, std::numeric_limits<std::uint32_t>::max()));
        std::uint32_t got = 0;
        const Call call = receive(into + done, chunk, &got, wait);
        if (call == Call::failed || got > chunk)
            return Outcome::lost;
        if (got == 0)
            // A closed connection reads nothing; silence past the wait is a timeout.
            return call == Call::timeout ? Outcome::timeout : Outcome::lost;
        done += got;
    }
    return Outcome::whole;
}

// `send(data, chunk, &sent)` is one call of the library, true on success. False when a
// call fails or claims to have sent nothing or more than it was given.
template <typename Send> bool sendAll(Send &&send, const std::string &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto chunk = static_cast<std::uint32_t>(
            std::min<std::size_t>(bytes.size() - done, std::numeric_limits<std::uint32_t>::max()));
        std::uint32_t sent = 0;
        if (!send(bytes.data() + done, chunk, &sent) || sent == 0 || sent > chunk)
            return false;
        done += sent;
    }
    return true;
}

} // namespace mv::host::iphone::imd_io
