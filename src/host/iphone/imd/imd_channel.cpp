/*
 * Carries bytes between this program and one port of the phone over a non-blocking socket, in the
 * clear or through OpenSSL. After open has the connection and its descriptor, sending, receiving
 * and the two TLS steps follow one pattern: try the operation, wait in waitFor when it cannot go
 * on, then try again until a deadline. m_ssl decides which path a call takes, so startTls and
 * endTls switch the same connection from one to the other. m_cut is set once and never cleared: it
 * ends waits in other threads and also marks a channel whose handshake failed.
 */
#include "host/iphone/imd/imd_channel.h"

#include "host/iphone/imd/imd_afc_client.h"

#include <libimobiledevice/libimobiledevice.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

namespace mv::host::iphone {
namespace imd_tls {

using Steady = std::chrono::steady_clock;

struct CtxFree {
    void operator()(SSL_CTX *p) const { SSL_CTX_free(p); }
};
struct X509Free {
    void operator()(X509 *p) const { X509_free(p); }
};
struct KeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct BioFree {
    void operator()(BIO *p) const { BIO_free(p); }
};

// The BIO reads straight from the string's memory without copying it, so `bytes` must outlive the
// BIO.
std::unique_ptr<BIO, BioFree> memoryBio(const std::string &bytes) {
    return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// The client's context for one handshake: the identity shown, no check of the phone's
// own certificate (it is self-made and the pairing already proved it), and the range.
std::unique_ptr<SSL_CTX, CtxFree> clientContext(const TlsIdentity &identity, TlsRange range) {
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx)
        return nullptr;
    // Phones sign with SHA-1 and older ones speak only TLS 1.0: the system's default
    // security level would refuse both before a byte is sent.
    SSL_CTX_set_security_level(ctx.get(), 0);
    // This list governs TLS 1.2 and older; OpenSSL configures the TLS 1.3 suites separately, and
    // they keep their defaults here.
    if (SSL_CTX_set_cipher_list(ctx.get(), "ALL:!aNULL:!eNULL:@SECLEVEL=0") != 1)
        return nullptr;
    // The lower end is the same for both ranges, so Legacy pins exactly TLS 1.0, while Current
    // lets the handshake settle anywhere up to 1.3.
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), range == TlsRange::Legacy ? TLS1_VERSION : TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    auto certBio = memoryBio(identity.certificate);
    std::unique_ptr<X509, X509Free> cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)
                                                 : nullptr);
    auto keyBio = memoryBio(identity.key);
    std::unique_ptr<EVP_PKEY, KeyFree> key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr)
                                                  : nullptr);
    // Empty or malformed PEM text ends here as a null certificate or key. The certificate goes in
    // first, so that OpenSSL can check the key against it and refuse a mismatch. The context takes
    // its own references, and the local owners may let go on return.
    if (!cert || !key || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1)
        return nullptr;
    return ctx;
}

} // namespace imd_tls


// A known 9 gives Legacy and a known 10 gives Current. With no version the test stops before the
// dereference.
TlsRange tlsRangeFor(std::optional<int> major) {
    return major && *major < 10 ? TlsRange::Legacy : TlsRange::Current;
}

// A plain memset just before destruction may be optimised away; OPENSSL_cleanse is not. The
// certificate needs no wiping, since it is shown to the phone anyway.
TlsIdentity::~TlsIdentity() {
    if (!key.empty())
        OPENSSL_cleanse(key.data(), key.size());
}

ImdChannel::ImdChannel(idevice_connection_private *connection, int fd) : m_connection(connection), m_fd(fd) {}

std::unique_ptr<ImdChannel> ImdChannel::open(idevice_private *device, std::uint16_t port) {
    if (!device)
        return nullptr;
    idevice_connection_t connection = nullptr;
    if (idevice_connect(device, port, &connection) != IDEVICE_E_SUCCESS || !connection)
        return nullptr;
    int fd = -1;
    // From here on each failure must disconnect by hand, because the ImdChannel whose destructor
    // would do it does not exist yet.
    if (idevice_connection_get_fd(connection, &fd) != IDEVICE_E_SUCCESS || fd < 0) {
        idevice_disconnect(connection);
        return nullptr;
    }
    // Every wait is bounded here, by poll; nothing else reads or writes the socket.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        idevice_disconnect(connection);
        return nullptr;
    }
    return std::unique_ptr<ImdChannel>(new ImdChannel(connection, fd));
}

// The TLS object goes first because it still refers to the socket. SSL_set_fd does not make it the
// owner, so the descriptor stays open until the library disconnects.
ImdChannel::~ImdChannel() {
    if (m_ssl)
        SSL_free(m_ssl);
    idevice_disconnect(m_connection);
}

// The flag goes up before the shutdown, so a poll woken by it already finds the cut. The
// descriptor is shut down but not closed, so its number cannot be reused while another thread
// still waits on it.
void ImdChannel::cut() {
    m_cut = true;
    ::shutdown(m_fd, SHUT_RDWR);
}

// The time left is worked out anew each round, so a signal or an expired slice never extends the
// deadline. With 150,000 ms left, the polls last at most 60,000, 60,000 and about 30,000 ms.
bool ImdChannel::waitFor(short events, imd_tls::Steady::time_point deadline) const {
    for (;;) {
        if (m_cut)
            return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - imd_tls::Steady::now()).count();
        if (left <= 0)
            return false;
        pollfd p{m_fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        // This includes error and hang-up events, which poll reports even when not asked for; the
        // caller's next read or write then brings out the actual error.
        if (n > 0)
            return !m_cut;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

// One successful write ends the call, even if it took fewer than `n` bytes; imd_io::sendAll comes
// back for the rest.
bool ImdChannel::send(const char *data, std::uint32_t n, std::uint32_t *sent) {
    *sent = 0;
    const auto deadline = imd_tls::Steady::now() + ImdAfcClient::kSilence;
    for (;;) {
        if (m_cut)
            return false;
        if (m_ssl) {
            std::size_t written = 0;
            // SSL_get_error also looks at the thread's error queue, so an old entry left there
            // could turn a simple wait into a failure.
            ERR_clear_error();
            if (SSL_write_ex(m_ssl, data, n, &written) == 1) {
                *sent = static_cast<std::uint32_t>(written);
                return true;
            }
            // TLS may have to read before it can write, so the wait follows what OpenSSL asks for.
            // The retry passes the same data and length, as OpenSSL requires of a repeated write.
            const int e = SSL_get_error(m_ssl, 0);
            const short want = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
            if (!want || !waitFor(want, deadline))
                return false;
            continue;
        }
        // With this flag a closed connection gives an error instead of a SIGPIPE.
        const ssize_t r = ::send(m_fd, data, n, MSG_NOSIGNAL);
        if (r > 0) {
            *sent = static_cast<std::uint32_t>(r);
            return true;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLOUT, deadline))
            continue;
        return false;
    }
}

imd_io::Call ImdChannel::receive(char *into, std::uint32_t n, std::uint32_t *got, unsigned int waitMs) {
    using imd_io::Call;
    *got = 0;
    const auto deadline = imd_tls::Steady::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (m_cut)
            return Call::failed;
        short want = POLLIN;
        if (m_ssl) {
            std::size_t read = 0;
            ERR_clear_error();
            // Reading comes before waiting: OpenSSL may already hold decrypted bytes, which a poll
            // on the socket would not show.
            if (SSL_read_ex(m_ssl, into, n, &read) == 1) {
                *got = static_cast<std::uint32_t>(read);
                return Call::ok;
            }
            const int e = SSL_get_error(m_ssl, 0);
            if (e == SSL_ERROR_WANT_WRITE)
                want = POLLOUT;
            else if (e != SSL_ERROR_WANT_READ)
                return Call::failed;
        } else {
            const ssize_t r = ::recv(m_fd, into, n, 0);
            if (r > 0) {
                *got = static_cast<std::uint32_t>(r);
                return Call::ok;
            }
            if (r == 0)
                return Call::failed; // closed by the phone
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return Call::failed;
        }
        if (!waitFor(want, deadline))
            return m_cut || imd_tls::Steady::now() < deadline ? Call::failed : Call::timeout;
    }
}

// The caller must have read the last plain answer whole before this, as the next bytes from the
// phone belong to the handshake.
bool ImdChannel::startTls(const TlsIdentity &identity, TlsRange range) {
    if (m_ssl || m_cut)
        return false;
    const std::unique_ptr<SSL_CTX, imd_tls::CtxFree> ctx = imd_tls::clientContext(identity, range);
    if (!ctx) {
        m_cut = true; // no identity to show: the phone would wait for a handshake
        return false;
    }
    // The TLS object keeps its own reference to the context, so `ctx` may go when this function
    // returns.
    m_ssl = SSL_new(ctx.get());
    if (!m_ssl || SSL_set_fd(m_ssl, m_fd) != 1) {
        m_cut = true;
        return false;
    }
    SSL_set_connect_state(m_ssl);
    const auto deadline = imd_tls::Steady::now() + ImdAfcClient::kSilence;
    for (;;) {
        ERR_clear_error();
        const int r = SSL_do_handshake(m_ssl);
        if (r == 1)
            return true;
        const int e = SSL_get_error(m_ssl, r);
        const short want = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (!want || !waitFor(want, deadline)) {
            // A phone that refused every version offered: the channel is done.
            m_cut = true;
            return false;
        }
    }
}

void ImdChannel::endTls() {
    if (!m_ssl)
        return;
    // Only our close_notify: the phone goes on in the clear without sending its own.
    const auto deadline = imd_tls::Steady::now() + ImdAfcClient::kSilence;
    for (;;) {
        ERR_clear_error();
        const int r = SSL_shutdown(m_ssl);
        // Zero means our notice is out and the phone's has not come, which is enough here. A
        // negative result is tried again only when the socket had no room.
        if (r >= 0)
            break;
        const int e = SSL_get_error(m_ssl, r);
        if (e != SSL_ERROR_WANT_WRITE || !waitFor(POLLOUT, deadline))
            break;
    }
    // Reached after a failed notice too: once m_ssl is null, send and receive use the plain
    // socket.
    SSL_free(m_ssl);
    m_ssl = nullptr;
}

std::string ImdChannel::tlsVersion() const { return m_ssl ? std::string(SSL_get_version(m_ssl)) : std::string(); }

} // namespace mv::host::iphone
