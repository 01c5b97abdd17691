#pragma once

// One connection to a service of the phone (lockdown or the file service). The phone
// library opens it through the muxer or over the network and closes it; every byte in
// between is sent and received here, in the clear or through this program's own TLS.
//
// The library only knows which TLS versions a phone speaks after its own handshake
// call, and offers TLS 1.0 alone until then; this program asks the phone's version
// itself and chooses: TLS 1.0 to 1.3 for iOS 10 and later (and for a phone whose
// version is unknown), TLS 1.0 with the old ciphers for older phones.

#include "host/iphone/imd/imd_io.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct idevice_private;
struct idevice_connection_private;
struct ssl_st;

namespace mv::host::iphone {

// The TLS versions offered to a phone.
enum class TlsRange {
    // TLS 1.0 only, with the old ciphers: phones older than iOS 10.
    Legacy,
    // TLS 1.0 to 1.3: iOS 10 and later, and any phone whose version is unknown.
    Current,
};

// The range for a phone of iOS `major` (none: unknown).
TlsRange tlsRangeFor(std::optional<int> major);

// The certificate and key this computer shows in TLS: the pair record's root
// certificate and its key, PEM. The key is wiped when the identity goes.
struct TlsIdentity {
    std::string certificate;
    std::string key;
    TlsIdentity() = default;
    TlsIdentity(const TlsIdentity &) = delete;
    TlsIdentity &operator=(const TlsIdentity &) = delete;
    TlsIdentity(TlsIdentity &&) = default;
    TlsIdentity &operator=(TlsIdentity &&) = default;
    ~TlsIdentity();
};

class ImdChannel {
public:
    // Connects to `port` on the phone; none when the library could not.
    static std::unique_ptr<ImdChannel> open(idevice_private *device, std::uint16_t port);
    ~ImdChannel();
    ImdChannel(const ImdChannel &) = delete;
    ImdChannel &operator=(const ImdChannel &) = delete;

    // One call of each kind, in the shape imd_io expects. A send waits at most the
    // link's silence for room; a receive at most `waitMs` for the first byte.
    bool send(const char *data, std::uint32_t n, std::uint32_t *sent);
    imd_io::Call receive(char *into, std::uint32_t n, std::uint32_t *got, unsigned int waitMs);

    // Encrypts the connection from here on, as the TLS client; false (and the channel
    // useless) when the handshake failed.
    bool startTls(const TlsIdentity &identity, TlsRange range);
    // Says close_notify and goes on in the clear (lockdown after a session ends).
    void endTls();
    bool encrypted() const { return m_ssl != nullptr; }
    // The negotiated version ("TLSv1.3"); empty in the clear.
    std::string tlsVersion() const;

    // Cuts the connection from any thread: a call waiting on the phone ends at once.
    void cut();

private:
    ImdChannel(idevice_connection_private *connection, int fd);
    // Waits until the socket is ready for `events` or `deadline`; false on timeout,
    // a cut or an error.
    bool waitFor(short events, std::chrono::steady_clock::time_point deadline) const;

    idevice_connection_private *m_connection = nullptr;
    const int m_fd;
    std::atomic<bool> m_cut{false};
    ssl_st *m_ssl = nullptr;
};

} // namespace mv::host::iphone
