#pragma once

// The phone's file service, spoken by this program over a connection the phone library
// opened (see imd_channel.h; encrypted when the service asks for it). Every answer comes
// from the phone and is checked before it is believed: its header, its packet number
// and its lengths, each bounded before anything is received or allocated. A connection
// whose answers lost their framing (a lost link, a lying header) is broken for good:
// every later request fails at once, as a lost connection, so the caller opens anew.

#include "host/iphone/mobile_device_api.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct idevice_private;

namespace mv::host::iphone {

class ImdChannel;
struct TlsIdentity;
enum class TlsRange;

class ImdAfcClient {
public:
    // The size of a packet header: magic, entire length, this length, number, operation.
    static constexpr std::size_t kHeaderSize = 40;
    // Most bytes of a folder listing or a file's information.
    static constexpr std::size_t kMaxListing = std::size_t(8) << 20;
    // Most bytes of any other answer that is not file data (a status, a file handle).
    static constexpr std::size_t kMaxSmallAnswer = 64 * 1024;
    // Most bytes one read asks for.
    static constexpr std::uint32_t kMaxRead = 4u << 20;

    enum Operation : std::uint64_t {
        kStatus = 0x01,
        kData = 0x02,
        kReadDirectory = 0x03,
        kGetFileInfo = 0x0A,
        kFileOpen = 0x0D,
        kFileOpenResult = 0x0E,
        kFileRead = 0x0F,
        kFileClose = 0x14,
    };

    // Connects to the started service on `port`, encrypted with TLS in `range` when `ssl`;
    // a status of the file service on failure.
    static Status connect(idevice_private *device, std::uint16_t port, bool ssl, const TlsIdentity &identity,
                          TlsRange range, std::unique_ptr<ImdAfcClient> *client);
    ~ImdAfcClient();
    ImdAfcClient(const ImdAfcClient &) = delete;
    ImdAfcClient &operator=(const ImdAfcClient &) = delete;

    // Cuts the connection from any thread, for good: a request waiting on the phone ends
    // at once as interrupted, and every later one fails.
    void interrupt();

    // A folder's names, as the phone gives them (with "." and "..").
    Status readDirectory(const std::string &path, std::vector<std::string> *names);
    // A file's information: key, value, key, value...
    Status fileInfo(const std::string &path, std::vector<std::string> *pairs);
    Status fileOpen(const std::string &path, std::uint64_t mode, std::uint64_t *handle);
    // Reads at most `ask` bytes (at most kMaxRead) straight into `buffer`; *got is
    // what the phone sent, never more than asked. 0 bytes: the end of the file.
    Status fileRead(std::uint64_t handle, char *buffer, std::uint32_t ask, std::uint32_t *got);
    Status fileClose(std::uint64_t handle);

    // Whether the connection lost its framing (every request now fails).
    bool broken() const;

    // Splits NUL-terminated strings; bytes after the last NUL are not a whole string
    // and are dropped.
    static std::vector<std::string> splitStrings(std::string_view bytes);

    // The longest the phone may stay silent within an answer, and the longest a whole
    // answer may take.
    static constexpr std::chrono::milliseconds kSilence{20000};
    static constexpr std::chrono::milliseconds kAnswerTime{120000};

private:
    explicit ImdAfcClient(std::unique_ptr<ImdChannel> channel);

    struct Answer {
        std::uint64_t operation = 0;
        std::string body; // parameters and payload, unless the data went to the caller
        std::size_t length = 0;
    };
    // One request and its answer, under the lock. A data answer goes to `into` when
    // given (at most `dataBound` bytes), or to the answer's body. A status answer other
    // than success is returned as the status.
    Status exchange(std::uint64_t operation, std::string_view params, std::size_t dataBound, char *into,
                    Answer *answer);
    Status sendAll(const std::string &packet);
    Status receiveExactly(char *into, std::size_t n, std::chrono::steady_clock::time_point deadline);
    Status listing(std::uint64_t operation, const std::string &path, std::vector<std::string> *items);

    mutable std::mutex m_mutex;
    std::unique_ptr<ImdChannel> m_service;
    std::atomic<bool> m_cut{false};
    std::uint64_t m_packet = 0;
    bool m_broken = false;
};

} // namespace mv::host::iphone
