#include "app/services/transport/sftp/sftp_session.h"

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/services/transport/sftp/known_hosts.h"
#include "app/services/transport/sftp/sftp_error.h"

#include <QFile>
#include <QStringList>

#include <libssh/libssh.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mv::sftp {
namespace {

using Clock = std::chrono::steady_clock;

const QString kNotConnected = QStringLiteral("Not connected");
const QString kKeyUnreadable = QStringLiteral("Private key unpack failed (correct password?)");
const QString kPasswordRefused = QStringLiteral("Authentication failed (username/password)");

// Host-key algorithms, best first; SHA-1 signatures (ssh-rsa) are left out, as
// OpenSSH leaves them out.
const QByteArrayList kHostKeyAlgorithms = {"ssh-ed25519",  "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp384",
                                           "ecdsa-sha2-nistp256", "rsa-sha2-512", "rsa-sha2-256"};

// The most listed names taken from one folder.
constexpr qsizetype kMaxListed = 1000000;

QString errnoText(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

QString seconds(std::chrono::milliseconds duration) { return QString::number(duration.count() / 1000.0); }

// Never asks anyone for a passphrase: without one, an encrypted key does not open.
int noPassphrase(const char *, char *, size_t, int, int, void *) { return -1; }

// Whether the key text is in a form libssh reads: OpenSSH's own, or the PEM forms
// of RSA, ECDSA and DSA keys that older ssh-keygen wrote.
bool isReadableKeyForm(const QByteArray &key) {
    for (const char *label : {"OPENSSH", "RSA", "EC", "DSA"}) {
        if (key.contains(QByteArray("-----BEGIN ") + label + " PRIVATE KEY-----"))
            return true;
    }
    return false;
}

// A local file descriptor closed whichever way a copy ends.
struct LocalFile {
    int fd = -1;
    ~LocalFile() {
        if (fd >= 0)
            ::close(fd);
    }
    // Closes now and reports the error, as a write's last failure may show here.
    int closeNow() {
        const int result = ::close(std::exchange(fd, -1));
        return result == 0 ? 0 : errno;
    }
};

struct KeyFree {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
using KeyPointer = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

// Answers nothing, so an encrypted key does not open, and notes that it was asked:
// only a key libssh has read as far as its encryption asks for a passphrase.
int notePassphraseAsked(const char *, char *, size_t, int, int, void *asked) {
    *static_cast<bool *>(asked) = true;
    return -1;
}

} // namespace

// A remote file read ahead: several READ requests in flight, answered in order.
struct Session::ReadAhead {
    struct Request {
        quint32 id = 0;
        qint64 offset = 0;
        quint32 length = 0;
        std::optional<wire::Reply> reply;
    };

    QByteArray handle;
    QString path;
    std::optional<qint64> size; // as the server said when the file was opened
    qint64 end = -1;    // the size known so far; -1 while unknown
    qint64 next = 0;    // the next offset to ask for
    bool done = false;  // the end or an error was seen: nothing more is asked
    std::deque<Request> queue;
};

Session::Session(QString knownHostsFile, Timeouts timeouts)
    : m_knownHostsFile(std::move(knownHostsFile)), m_timeouts(timeouts) {}

Session::~Session() { free(); }

void Session::abort() {
    std::lock_guard lock(m_socketMutex);
    m_aborted = true;
    if (m_socket >= 0)
        ::shutdown(m_socket, SHUT_RDWR);
}

void Session::free() {
    // After `abort` nothing here waits on the server: every send fails at once.
    m_files.clear();
    m_ready = false;
    if (m_channel) {
        ssh_channel_free(m_channel);
        m_channel = nullptr;
    }
    if (m_ssh) {
        ssh_disconnect(m_ssh);
        ssh_free(m_ssh);
        m_ssh = nullptr;
    }
    std::lock_guard lock(m_socketMutex);
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
}

// --- connecting ---

void Session::connect(const Login &login) {
    const Clock::time_point deadline = Clock::now() + m_timeouts.connect;
    m_connectDeadline = deadline;
    // Nothing goes out when the trusted keys cannot be read.
    const QList<HostKey> stored = KnownHosts(m_knownHostsFile).keysFor(login.host, login.port);
    openSocket(login, deadline);

    m_ssh = ssh_new();
    if (!m_ssh)
        throw std::runtime_error("could not start an SSH session");
    const QByteArray host = login.host.toUtf8();
    const QByteArray user = login.username.toUtf8();
    const int port = login.port;
    const int quiet = SSH_LOG_NOLOG;
    const bool no = false;
    // The user's and the system's ssh settings and known hosts play no part: this
    // connection is made only from the destination's fields.
    ssh_options_set(m_ssh, SSH_OPTIONS_LOG_VERBOSITY, &quiet);
    ssh_options_set(m_ssh, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(m_ssh, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(m_ssh, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    if (ssh_options_set(m_ssh, SSH_OPTIONS_HOST, host.constData()) != SSH_OK ||
        ssh_options_set(m_ssh, SSH_OPTIONS_PORT, &port) != SSH_OK)
        connectFailed();
    if (ssh_options_set(m_ssh, SSH_OPTIONS_USER, user.constData()) != SSH_OK)
        throw std::runtime_error(QStringLiteral("the user name %1 cannot be used").arg(login.username).toStdString());
    preferHostKeys(stored);
    preferFastCiphers();
    // libssh owns and closes its copy of the socket; this one stays for `abort`.
    int fd = ::fcntl(m_socket, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(errnoText(errno).toStdString());
    if (ssh_options_set(m_ssh, SSH_OPTIONS_FD, &fd) != SSH_OK) {
        ::close(fd);
        connectFailed();
    }

    setDeadline(deadline);
    if (ssh_connect(m_ssh) != SSH_OK)
        connectFailed();
    checkHostKey(login);
    authenticate(login, deadline);
    startSftp(deadline);
    setTimeout(m_timeouts.operation);
    m_lastUse = Clock::now();
}

void Session::openSocket(const Login &login, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const QByteArray host = login.host.toUtf8();
    const QByteArray port = QByteArray::number(login.port);
    if (const int rc = ::getaddrinfo(host.constData(), port.constData(), &hints, &found); rc != 0)
        throw std::runtime_error(QStringLiteral("%1: %2").arg(login.host, QString::fromLocal8Bit(gai_strerror(rc))).toStdString());
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

    QString failure = QStringLiteral("no address for %1").arg(login.host);
    for (const addrinfo *address = found; address; address = address->ai_next) {
        const int fd = ::socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            failure = errnoText(errno);
            continue;
        }
        {
            std::lock_guard lock(m_socketMutex);
            if (m_aborted) {
                ::close(fd);
                throw StateError(kNotConnected);
            }
            m_socket = fd;
        }
        int error = 0;
        if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
            error = errno;
            // Waits in short slices so that an abort before the socket was known is seen.
            while (error == EINPROGRESS && !m_aborted) {
                const int left = remainingMs(deadline);
                if (left == 0) {
                    error = ETIMEDOUT;
                    break;
                }
                pollfd waiting{fd, POLLOUT, 0};
                const int ready = ::poll(&waiting, 1, std::min(left, 100));
                if (ready > 0) {
                    socklen_t length = sizeof error;
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                } else if (ready < 0 && errno != EINTR) {
                    error = errno;
                }
            }
        }
        if (m_aborted)
            throw StateError(kNotConnected);
        if (error == 0) {
            // Stays non-blocking: libssh waits with its own time-outs, and a network
            // that stops taking bytes must not hold a send for ever.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return;
        }
        failure = error == ETIMEDOUT ? QStringLiteral("no answer from %1 port %2 within %3 s")
                                           .arg(login.host)
                                           .arg(login.port)
                                           .arg(seconds(m_timeouts.connect))
                                     : errnoText(error);
        std::lock_guard lock(m_socketMutex);
        ::close(fd);
        m_socket = -1;
    }
    throw std::runtime_error(failure.toStdString());
}

void Session::setTimeout(std::chrono::milliseconds timeout) {
    const long whole = static_cast<long>(timeout.count() / 1000);
    const long micro = static_cast<long>(timeout.count() % 1000) * 1000;
    ssh_options_set(m_ssh, SSH_OPTIONS_TIMEOUT, &whole);
    ssh_options_set(m_ssh, SSH_OPTIONS_TIMEOUT_USEC, &micro);
    m_wait = timeout;
}

void Session::setDeadline(Clock::time_point deadline) {
    const int left = remainingMs(deadline);
    if (left == 0)
        throw std::runtime_error(QStringLiteral("no login within %1 s").arg(seconds(m_timeouts.connect)).toStdString());
    m_connectDeadline = deadline;
    setTimeout(std::chrono::milliseconds(left));
}

QString Session::sshErrorText() const {
    const char *text = m_ssh ? ssh_get_error(m_ssh) : nullptr;
    if (text && *text)
        return QString::fromUtf8(text);
    return QStringLiteral("SSH error");
}

[[noreturn]] void Session::connectFailed(const QString &fallback) {
    if (m_aborted)
        throw StateError(kNotConnected);
    const QString why = fallback.isEmpty() ? sshErrorText() : fallback;
    if (remainingMs(m_connectDeadline) == 0)
        throw std::runtime_error(
            QStringLiteral("no answer within %1 s (%2)").arg(seconds(m_timeouts.connect), why).toStdString());
    throw std::runtime_error(why.toStdString());
}

// The key types stored for the server go first, so that a server with several
// keys shows the one that was trusted.
void Session::preferHostKeys(const QList<HostKey> &stored) {
    QByteArrayList order;
    for (const HostKey &key : stored) {
        // An RSA key is one type whatever hash signs with it.
        const QByteArrayList algorithms =
            key.type == "ssh-rsa" ? QByteArrayList{"rsa-sha2-512", "rsa-sha2-256"} : QByteArrayList{key.type};
        for (const QByteArray &algorithm : algorithms) {
            if (kHostKeyAlgorithms.contains(algorithm) && !order.contains(algorithm))
                order.append(algorithm);
        }
    }
    for (const QByteArray &algorithm : kHostKeyAlgorithms) {
        if (!order.contains(algorithm))
            order.append(algorithm);
    }
    if (ssh_options_set(m_ssh, SSH_OPTIONS_HOSTKEYS, order.join(',').constData()) != SSH_OK)
        connectFailed();
}

// The ciphers libssh offers by default, AES-GCM first: on processors with AES and
// carry-less multiply instructions it encrypts several times faster than
// ChaCha20-Poly1305, which stays next for servers without it.
void Session::preferFastCiphers() {
    static const char *const kCiphers = "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
                                        "aes256-ctr,aes192-ctr,aes128-ctr";
    if (ssh_options_set(m_ssh, SSH_OPTIONS_CIPHERS_C_S, kCiphers) != SSH_OK ||
        ssh_options_set(m_ssh, SSH_OPTIONS_CIPHERS_S_C, kCiphers) != SSH_OK)
        connectFailed();
}

void Session::checkHostKey(const Login &login) {
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(m_ssh, &raw) != SSH_OK || !raw)
        connectFailed();
    const KeyPointer key(raw);
    char *encoded = nullptr;
    if (ssh_pki_export_pubkey_base64(key.get(), &encoded) != SSH_OK || !encoded)
        connectFailed();
    const QByteArray blob = QByteArray::fromBase64(QByteArray(encoded));
    ssh_string_free_char(encoded);
    // The blob names its own type, as OpenSSH writes it into known_hosts.
    QByteArray type;
    try {
        type = wire::Reader(blob).string().toByteArray();
    } catch (const wire::ProtocolError &) {
        connectFailed(QStringLiteral("the server's host key cannot be read"));
    }
    const HostKey presented{type, blob};
    KnownHosts known(m_knownHostsFile);
    switch (known.check(login.host, login.port, presented)) {
    case KnownHosts::Verdict::known:
        return;
    case KnownHosts::Verdict::added:
        Log::i(QStringLiteral("sftp"),
               QStringLiteral("trusted %1:%2 %3").arg(login.host).arg(login.port).arg(presented.fingerprint()));
        return;
    case KnownHosts::Verdict::changed:
        break;
    }
    throw std::runtime_error(QStringLiteral("the server's host key has changed (%1); if the server was reinstalled, "
                                            "remove its line from %2")
                                 .arg(presented.fingerprint(), known.file())
                                 .toStdString());
}

// The key first (its passphrase is the password), then the password when the
// server offers it. When both fail, the key's failure is the one reported.
void Session::authenticate(const Login &login, Clock::time_point deadline) {
    setDeadline(deadline);
    int rc = ssh_userauth_none(m_ssh, nullptr);
    if (rc == SSH_AUTH_SUCCESS)
        return;
    if (rc == SSH_AUTH_ERROR || rc == SSH_AUTH_AGAIN)
        connectFailed();
    const int methods = ssh_userauth_list(m_ssh, nullptr);
    QStringList offered;
    if (methods & SSH_AUTH_METHOD_PUBLICKEY)
        offered << QStringLiteral("publickey");
    if (methods & SSH_AUTH_METHOD_PASSWORD)
        offered << QStringLiteral("password");
    if (methods & SSH_AUTH_METHOD_INTERACTIVE)
        offered << QStringLiteral("keyboard-interactive");
    if (methods & SSH_AUTH_METHOD_GSSAPI_MIC)
        offered << QStringLiteral("gssapi-with-mic");
    if (methods & SSH_AUTH_METHOD_HOSTBASED)
        offered << QStringLiteral("hostbased");
    const QString offeredText = offered.isEmpty() ? QStringLiteral("nothing") : offered.join(QLatin1Char(','));

    const QByteArray key = login.privateKey.trimmed().toUtf8();
    const QByteArray password = login.password.toUtf8();
    QString keyFailure;
    if (!key.isEmpty()) {
        if (!(methods & SSH_AUTH_METHOD_PUBLICKEY)) {
            keyFailure = QStringLiteral("the server does not take keys (it offers %1)").arg(offeredText);
        } else {
            ssh_key parsed = nullptr;
            rc = ssh_pki_import_privkey_base64(key.constData(), password.isEmpty() ? nullptr : password.constData(),
                                               &noPassphrase, nullptr, &parsed);
            const KeyPointer pair(parsed);
            if (rc != SSH_OK || !pair) {
                keyFailure = isReadableKeyForm(key)
                                 ? kKeyUnreadable
                                 : QStringLiteral("the private key is not in a form this system reads "
                                                  "(OpenSSH's form, as ssh-keygen writes it, is)");
            } else {
                setDeadline(deadline);
                rc = ssh_userauth_publickey(m_ssh, nullptr, pair.get());
                if (rc == SSH_AUTH_SUCCESS)
                    return;
                if (rc == SSH_AUTH_ERROR || rc == SSH_AUTH_AGAIN)
                    connectFailed();
                keyFailure = rc == SSH_AUTH_PARTIAL
                                 ? QStringLiteral("the server asks for a second login step after the key")
                                 : QStringLiteral("the server refused the key");
            }
        }
    }
    // An empty password is worth trying only when there is no key.
    if ((methods & SSH_AUTH_METHOD_PASSWORD) && (!password.isEmpty() || key.isEmpty())) {
        setDeadline(deadline);
        rc = ssh_userauth_password(m_ssh, nullptr, password.constData());
        if (rc == SSH_AUTH_SUCCESS)
            return;
        if (rc == SSH_AUTH_ERROR || rc == SSH_AUTH_AGAIN)
            connectFailed();
        throw std::runtime_error((keyFailure.isEmpty() ? kPasswordRefused : keyFailure).toStdString());
    }
    if (!keyFailure.isEmpty())
        throw std::runtime_error(keyFailure.toStdString());
    throw std::runtime_error(
        QStringLiteral("the server offers no login that works here (%1)").arg(offeredText).toStdString());
}

void Session::startSftp(Clock::time_point deadline) {
    m_channel = ssh_channel_new(m_ssh);
    if (!m_channel)
        connectFailed();
    setDeadline(deadline);
    if (ssh_channel_open_session(m_channel) != SSH_OK)
        connectFailed();
    setDeadline(deadline);
    if (ssh_channel_request_subsystem(m_channel, "sftp") != SSH_OK)
        connectFailed(QStringLiteral("the server has no SFTP (%1)").arg(sshErrorText()));
    try {
        setDeadline(deadline);
        send(wire::Packet(wire::Init).u32(3).finish());
        const wire::ServerVersion version = wire::parseVersion(readPacket());
        if (version.version < 3)
            throw wire::ProtocolError(QStringLiteral("the server speaks SFTP version %1; version 3 is needed")
                                          .arg(version.version)
                                          .toStdString());
        m_hasStatvfs = version.extensions.contains("statvfs@openssh.com");
        m_hasPosixRename = version.extensions.contains("posix-rename@openssh.com");
        m_ready = true;
        if (version.extensions.contains("limits@openssh.com")) {
            setDeadline(deadline);
            const quint32 id = nextId();
            wire::Packet asking(wire::Extended);
            asking.u32(id).string("limits@openssh.com");
            const wire::Reply reply = call(asking, id);
            if (reply.type == wire::ExtendedReply) {
                wire::Reader limits(reply.body);
                const quint64 packetLimit = limits.u64();
                const quint64 readLimit = limits.u64();
                const quint64 writeLimit = limits.u64();
                // Room for the request's own fields beside the data.
                const quint64 room = packetLimit > 1024 ? packetLimit - 1024 : 0;
                auto chunk = [room](quint64 stated) {
                    quint64 size = stated > 0 ? stated : kDefaultChunk;
                    if (room > 0)
                        size = std::min(size, room);
                    return quint32(std::clamp<quint64>(size, 1024, kMaxChunk));
                };
                m_readChunk = chunk(readLimit);
                m_writeChunk = chunk(writeLimit);
            }
        }
    } catch (const StateError &) {
        throw;
    } catch (const std::exception &e) {
        m_ready = false;
        connectFailed(QString::fromUtf8(e.what()));
    }
}

// --- the protocol ---

void Session::ensureUsable() const {
    if (m_aborted || !m_ready)
        throw StateError(kNotConnected);
    if (!m_broken.isEmpty())
        throw SshConnectionError(m_broken.toStdString());
}

[[noreturn]] void Session::breakConnection(const QString &why) {
    if (m_aborted)
        throw StateError(kNotConnected);
    // Nothing more goes out: the state of the stream is unknown now.
    m_broken = why;
    throw SshConnectionError(m_broken.toStdString());
}

[[noreturn]] void Session::lostOrTimedOut(bool timedOut) {
    if (timedOut)
        breakConnection(QStringLiteral("the server did not answer within %1 s").arg(seconds(m_wait)));
    breakConnection(QStringLiteral("the connection was lost (%1)").arg(sshErrorText()));
}

quint32 Session::nextId() { return ++m_lastId; }

void Session::send(QByteArrayView bytes) {
    m_lastUse = Clock::now();
    const char *data = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        const auto part = static_cast<uint32_t>(std::min<qsizetype>(left, 1 << 30));
        const int wrote = ssh_channel_write(m_channel, data, part);
        if (wrote == SSH_ERROR)
            lostOrTimedOut(false);
        // Short only when the window stayed shut past the time-out, or the session failed.
        if (static_cast<uint32_t>(wrote) < part)
            lostOrTimedOut((ssh_get_status(m_ssh) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0);
        data += wrote;
        left -= wrote;
    }
}

QByteArray Session::readPacket() {
    constexpr qsizetype kReadAtOnce = 256 * 1024;
    for (;;) {
        const QByteArrayView pending(m_in.constData() + m_inStart, m_in.size() - m_inStart);
        const std::optional<qsizetype> length = parsed([&] { return wire::packetLength(pending); });
        if (length && pending.size() >= 4 + *length) {
            QByteArray packet = pending.sliced(4, *length).toByteArray();
            m_inStart += 4 + *length;
            return packet;
        }
        // Keeps what is pending at the front, then reads more behind it.
        if (m_inStart > 0) {
            m_in.remove(0, m_inStart);
            m_inStart = 0;
        }
        const qsizetype had = m_in.size();
        m_in.resize(had + kReadAtOnce);
        const int got = ssh_channel_read_timeout(m_channel, m_in.data() + had, uint32_t(kReadAtOnce), 0,
                                                 static_cast<int>(m_wait.count()));
        m_in.resize(had + std::max(got, 0));
        if (got > 0)
            continue;
        if (got == SSH_ERROR || m_aborted)
            lostOrTimedOut(false);
        if (ssh_channel_is_eof(m_channel) || ssh_channel_is_closed(m_channel))
            breakConnection(QStringLiteral("the server closed the SFTP channel"));
        lostOrTimedOut(true);
    }
}

wire::Reply Session::receive() {
    const QByteArray packet = readPacket();
    return parsed([&] { return wire::parseReply(packet); });
}

// Sends `packet` and answers its reply; replies to requests nobody waits for any
// more are dropped on the way.
wire::Reply Session::call(wire::Packet &packet, quint32 id) {
    send(packet.finish());
    for (;;) {
        wire::Reply reply = receive();
        if (reply.id == id)
            return reply;
        if (!m_forgotten.remove(reply.id))
            breakConnection(QStringLiteral("the server answered a request that was not made"));
    }
}

void Session::forget(quint32 id) { m_forgotten.insert(id); }

[[noreturn]] void Session::unexpected(const wire::Reply &reply, const QString &path) {
    breakConnection(QStringLiteral("the server sent an answer of type %1 that does not fit the request for %2")
                        .arg(reply.type)
                        .arg(path));
}

void Session::expectOk(const wire::Reply &reply, const QString &path) {
    if (reply.type != wire::Status)
        unexpected(reply, path);
    const quint32 code = parsed([&] { return wire::parseStatus(reply.body); });
    if (code != wire::Ok)
        throw SftpError(code, path);
}

void Session::expectType(const wire::Reply &reply, wire::Type type, const QString &path) {
    if (reply.type == type)
        return;
    expectOk(reply, path);
    unexpected(reply, path);
}

QByteArray Session::openHandle(const QString &path, quint32 flags, wire::Type type) {
    const quint32 id = nextId();
    wire::Packet request(type);
    request.u32(id).string(path.toUtf8());
    if (type == wire::Open) {
        request.u32(flags);
        // A new file gets the usual mode, less the server's umask.
        if (flags & wire::OpenCreate)
            request.permissions(0666);
        else
            request.u32(0);
    }
    const wire::Reply reply = call(request, id);
    expectType(reply, wire::Handle, path);
    const QByteArray handle = parsed([&] { return wire::Reader(reply.body).string().toByteArray(); });
    // Handles are at most 256 bytes long.
    if (handle.isEmpty() || handle.size() > 256)
        breakConnection(QStringLiteral("the server sent a file handle of %1 bytes").arg(handle.size()));
    return handle;
}

void Session::closeHandle(const QByteArray &handle, const QString &path, bool report) {
    // A broken connection could only fail again; the server drops the handle with it.
    if (!report && (m_aborted || !m_broken.isEmpty() || !m_ready))
        return;
    try {
        const quint32 id = nextId();
        wire::Packet request(wire::Close);
        request.u32(id).string(handle);
        expectOk(call(request, id), path);
    } catch (...) {
        if (report)
            throw;
    }
}

Attributes Session::stat(const QString &path) {
    ensureUsable();
    const quint32 id = nextId();
    wire::Packet request(wire::Stat);
    request.u32(id).string(path.toUtf8());
    const wire::Reply reply = call(request, id);
    expectType(reply, wire::Attrs, path);
    return parsed([&] { return wire::Reader(reply.body).attributes(); });
}

void Session::makeDirectory(const QString &path) {
    ensureUsable();
    const quint32 id = nextId();
    wire::Packet request(wire::Mkdir);
    request.u32(id).string(path.toUtf8()).permissions(0777);
    expectOk(call(request, id), path);
}

void Session::remove(const QString &path) {
    ensureUsable();
    const quint32 id = nextId();
    wire::Packet request(wire::Remove);
    request.u32(id).string(path.toUtf8());
    expectOk(call(request, id), path);
}

void Session::rename(const QString &from, const QString &to, bool replace) {
    ensureUsable();
    if (replace && !m_hasPosixRename) {
        try {
            remove(to);
        } catch (const SftpError &e) {
            if (e.status() != wire::NoSuchFile)
                throw;
        }
    }
    const quint32 id = nextId();
    if (replace && m_hasPosixRename) {
        wire::Packet request(wire::Extended);
        request.u32(id).string("posix-rename@openssh.com").string(from.toUtf8()).string(to.toUtf8());
        expectOk(call(request, id), to);
        return;
    }
    wire::Packet request(wire::Rename);
    request.u32(id).string(from.toUtf8()).string(to.toUtf8());
    expectOk(call(request, id), to);
}

void Session::makeDirectories(const QString &path) {
    QString current = path.startsWith(QLatin1Char('/')) ? QString() : QStringLiteral(".");
    for (const QString &piece : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        current = current.isEmpty() ? QLatin1Char('/') + piece : current + QLatin1Char('/') + piece;
        std::optional<Attributes> found;
        try {
            found = stat(current);
        } catch (const SftpError &) {
        }
        if (!found) {
            try {
                makeDirectory(current);
                continue;
            } catch (const SftpError &) {
                // Another client may have made it a moment ago: asked again.
                try {
                    found = stat(current);
                } catch (const SftpError &) {
                }
                if (!found)
                    throw;
            }
        }
        if (found->permissions && !found->isDir())
            throw SftpError(wire::NotADirectory, current);
    }
}

SpaceInfo Session::spaceInfo(const QString &path) {
    ensureUsable();
    // As a server without the extension would answer the request.
    constexpr quint32 kUnsupported = 8;
    if (!m_hasStatvfs)
        throw SftpError(kUnsupported, path);
    const quint32 id = nextId();
    wire::Packet request(wire::Extended);
    request.u32(id).string("statvfs@openssh.com").string(path.toUtf8());
    const wire::Reply reply = call(request, id);
    expectType(reply, wire::ExtendedReply, path);
    return parsed([&] {
        wire::Reader fields(reply.body);
        SpaceInfo space;
        space.blockSize = fields.u64();
        space.fragmentSize = fields.u64();
        fields.u64(); // blocks
        fields.u64(); // free blocks
        space.available = fields.u64();
        return space;
    });
}

QList<DirEntry> Session::list(const QString &path) {
    ensureUsable();
    const QByteArray handle = openHandle(path, 0, wire::Opendir);
    QList<DirEntry> entries;
    try {
        for (;;) {
            const quint32 id = nextId();
            wire::Packet request(wire::Readdir);
            request.u32(id).string(handle);
            const wire::Reply reply = call(request, id);
            if (reply.type == wire::Status && parsed([&] { return wire::parseStatus(reply.body); }) == wire::Eof)
                break;
            expectType(reply, wire::Name, path);
            entries += parsed([&] { return wire::parseNames(reply.body); });
            if (entries.size() > kMaxListed)
                throw std::runtime_error(
                    QStringLiteral("%1 lists more than %2 names").arg(path).arg(kMaxListed).toStdString());
        }
    } catch (...) {
        closeHandle(handle, path, false);
        throw;
    }
    closeHandle(handle, path, true);
    return entries;
}

// --- reading files ---

quint32 Session::askToRead(const QByteArray &handle, qint64 offset, quint32 length) {
    const quint32 id = nextId();
    wire::Packet request(wire::Read);
    request.u32(id).string(handle).u64(quint64(offset)).u32(length);
    send(request.finish());
    return id;
}

QByteArray Session::nextChunk(ReadAhead &file) {
    // One request past the size known so far finds the end, or more bytes.
    while (!file.done && file.queue.size() < size_t(kMaxRequests) &&
           qint64(file.queue.size()) * m_readChunk < kMaxInFlight && (file.end < 0 || file.next <= file.end)) {
        file.queue.push_back({askToRead(file.handle, file.next, m_readChunk), file.next, m_readChunk, std::nullopt});
        file.next += m_readChunk;
    }
    if (file.queue.empty())
        return {};
    ReadAhead::Request &front = file.queue.front();
    // Answers may come in any order; each waits in its request's place.
    while (!front.reply) {
        wire::Reply reply = receive();
        const auto waiting = std::find_if(file.queue.begin(), file.queue.end(),
                                          [&](const ReadAhead::Request &request) { return request.id == reply.id; });
        if (waiting != file.queue.end() && !waiting->reply)
            waiting->reply = std::move(reply);
        else if (!m_forgotten.remove(reply.id))
            breakConnection(QStringLiteral("the server answered a request that was not made"));
    }
    const wire::Reply reply = std::move(*front.reply);
    if (reply.type == wire::Status) {
        const quint32 code = parsed([&] { return wire::parseStatus(reply.body); });
        file.queue.pop_front();
        abandon(file);
        if (code == wire::Eof)
            return {};
        throw SftpError(code, file.path);
    }
    expectType(reply, wire::Data, file.path);
    const QByteArrayView data = parsed([&] { return wire::Reader(reply.body).string(); });
    if (data.size() > qsizetype(front.length))
        breakConnection(QStringLiteral("the server sent more bytes of %1 than were asked for").arg(file.path));
    if (data.isEmpty()) {
        file.queue.pop_front();
        abandon(file);
        return {};
    }
    file.end = std::max(file.end, front.offset + data.size());
    if (data.size() < qsizetype(front.length)) {
        // A short answer: the rest of that range is asked for before anything later.
        const qint64 offset = front.offset + data.size();
        const quint32 length = front.length - quint32(data.size());
        front = {askToRead(file.handle, offset, length), offset, length, std::nullopt};
    } else {
        file.queue.pop_front();
    }
    return data.toByteArray();
}

// Nothing more is asked, and the answers still on their way are dropped.
void Session::abandon(ReadAhead &file) {
    for (const ReadAhead::Request &request : file.queue) {
        if (!request.reply)
            forget(request.id);
    }
    file.queue.clear();
    file.done = true;
}

std::shared_ptr<Session::ReadAhead> Session::openForReadAhead(const QString &path) {
    auto file = std::make_shared<ReadAhead>();
    file->path = path;
    file->handle = openHandle(path, wire::OpenRead, wire::Open);
    try {
        const quint32 id = nextId();
        wire::Packet request(wire::Fstat);
        request.u32(id).string(file->handle);
        const wire::Reply reply = call(request, id);
        expectType(reply, wire::Attrs, path);
        file->size = parsed([&] { return wire::Reader(reply.body).attributes().size; });
        file->end = file->size.value_or(-1);
    } catch (...) {
        closeHandle(file->handle, path, false);
        throw;
    }
    return file;
}

int Session::openForReading(const QString &path) {
    ensureUsable();
    const int id = m_nextFile++;
    m_files.insert(id, openForReadAhead(path));
    return id;
}

QByteArray Session::read(int id) {
    ensureUsable();
    const std::shared_ptr<ReadAhead> file = m_files.value(id);
    if (!file)
        throw StateError(QStringLiteral("The remote file is not open"));
    return nextChunk(*file);
}

void Session::closeFile(int id) {
    const std::shared_ptr<ReadAhead> file = m_files.take(id);
    if (!file)
        return;
    abandon(*file);
    closeHandle(file->handle, file->path, false);
}

void Session::download(const QString &remotePath, const QString &localFile, const Progress &progress,
                       const std::function<bool()> &isCancelled, const std::function<void(QByteArrayView)> &tap) {
    ensureUsable();
    const std::shared_ptr<ReadAhead> file = openForReadAhead(remotePath);
    try {
        const qint64 total = file->size.value_or(0);
        LocalFile out;
        out.fd = ::open(QFile::encodeName(localFile).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (out.fd < 0)
            throw FileSystemError(QStringLiteral("Could not write the copy"), localFile, errno);
        qint64 got = 0;
        for (;;) {
            const QByteArray chunk = nextChunk(*file);
            if (chunk.isEmpty())
                break;
            if (isCancelled && isCancelled())
                throw FileSystemError(QStringLiteral("Cancelled"), QString(), 0, QString(),
                                      FileSystemError::Kind::Other);
            if (tap)
                tap(QByteArrayView(chunk));
            for (qsizetype written = 0; written < chunk.size();) {
                const ssize_t w = ::write(out.fd, chunk.constData() + written, size_t(chunk.size() - written));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w < 0)
                    throw FileSystemError(QStringLiteral("Could not write the copy"), localFile, errno);
                written += w;
            }
            got += chunk.size();
            if (progress)
                progress(got, total);
        }
        if (const int error = out.closeNow(); error != 0)
            throw FileSystemError(QStringLiteral("Could not write the copy"), localFile, error);
    } catch (...) {
        abandon(*file);
        closeHandle(file->handle, remotePath, false);
        throw;
    }
    closeHandle(file->handle, remotePath, true);
}

// --- writing files ---

void Session::upload(const QString &localFile, const QString &remotePath, qint64 offset, qint64 total,
                     const Progress &progress) {
    ensureUsable();
    LocalFile in;
    in.fd = ::open(QFile::encodeName(localFile).constData(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0)
        throw FileSystemError(QStringLiteral("Could not read the file to send"), localFile, errno);
    const quint32 flags =
        offset > 0 ? quint32(wire::OpenWrite) : quint32(wire::OpenWrite | wire::OpenCreate | wire::OpenTruncate);
    const QByteArray handle = openHandle(remotePath, flags, wire::Open);

    struct Sent {
        quint32 id;
        quint32 length;
    };
    std::deque<Sent> inFlight;
    try {
        // Each request is the header and the file's bytes read right behind it.
        const qsizetype headerSize = wire::writeHeader(0, handle, 0, 0).size();
        std::vector<char> buffer(size_t(headerSize) + m_writeChunk);
        qint64 readAt = offset;
        qint64 acknowledged = offset;
        bool atEnd = false;
        for (;;) {
            while (!atEnd && inFlight.size() < size_t(kMaxRequests) &&
                   qint64(inFlight.size()) * m_writeChunk < kMaxInFlight) {
                qsizetype filled = 0;
                while (filled < qsizetype(m_writeChunk)) {
                    const ssize_t got = ::pread(in.fd, buffer.data() + headerSize + filled,
                                                size_t(qsizetype(m_writeChunk) - filled), readAt + filled);
                    if (got < 0 && errno == EINTR)
                        continue;
                    if (got < 0)
                        throw FileSystemError(QStringLiteral("Could not read the file to send"), localFile, errno);
                    if (got == 0) {
                        atEnd = true;
                        break;
                    }
                    filled += got;
                }
                if (filled == 0)
                    break;
                const quint32 id = nextId();
                const QByteArray header = wire::writeHeader(id, handle, quint64(readAt), quint32(filled));
                std::memcpy(buffer.data(), header.constData(), size_t(headerSize));
                send(QByteArrayView(buffer.data(), headerSize + filled));
                inFlight.push_back({id, quint32(filled)});
                readAt += filled;
            }
            if (inFlight.empty())
                break;
            const wire::Reply reply = receive();
            const auto sent = std::find_if(inFlight.begin(), inFlight.end(),
                                           [&](const Sent &request) { return request.id == reply.id; });
            if (sent == inFlight.end()) {
                if (!m_forgotten.remove(reply.id))
                    breakConnection(QStringLiteral("the server answered a request that was not made"));
                continue;
            }
            const quint32 length = sent->length;
            inFlight.erase(sent);
            expectOk(reply, remotePath);
            acknowledged += length;
            if (progress)
                progress(acknowledged, total);
        }
    } catch (...) {
        for (const Sent &request : inFlight)
            forget(request.id);
        closeHandle(handle, remotePath, false);
        throw;
    }
    closeHandle(handle, remotePath, true);
}

void Session::keepalive() {
    if (m_aborted || !m_ready || !m_broken.isEmpty())
        return;
    // The link's timer asks every interval; a second less here, lest a tick fall
    // just short of it.
    const auto idleEnough = std::max(std::chrono::milliseconds(0), m_timeouts.keepalive - std::chrono::seconds(1));
    if (Clock::now() - m_lastUse < idleEnough)
        return;
    try {
        stat(QStringLiteral("."));
    } catch (const std::exception &) {
        // Told by the next request, when the connection broke.
    }
}

bool isPrivateKeyText(const QString &text) {
    // Keys are a few kilobytes; a longer text is something else.
    constexpr qsizetype kLongestKey = 64 * 1024;
    if (text.size() > kLongestKey)
        return false;
    const QByteArray key = text.trimmed().toUtf8();
    if (key.isEmpty())
        return false;
    bool asked = false;
    ssh_key parsed = nullptr;
    const int rc = ssh_pki_import_privkey_base64(key.constData(), nullptr, &notePassphraseAsked, &asked, &parsed);
    const KeyPointer pair(parsed);
    return (rc == SSH_OK && pair) || asked;
}

} // namespace mv::sftp
