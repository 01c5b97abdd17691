#include "app/services/transport/sftp/sftp_session.h"

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/services/transport/sftp/known_hosts.h"
#include "app/services/transport/sftp/private_key.h"
#include "app/services/transport/sftp/sftp_error.h"

#include <QFile>
#include <QStringList>

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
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
const QString kRsaRefused = QStringLiteral(
    "the server refused the RSA key (this system signs RSA keys with SHA-1 only); use an Ed25519 or ECDSA key");

void initLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { libssh2_init(0); });
}

QString errnoText(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

QByteArray typeName(int type) {
    switch (type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA:
        return "ssh-rsa";
    case LIBSSH2_HOSTKEY_TYPE_DSS:
        return "ssh-dss";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
        return "ecdsa-sha2-nistp256";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
        return "ecdsa-sha2-nistp384";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
        return "ecdsa-sha2-nistp521";
    case LIBSSH2_HOSTKEY_TYPE_ED25519:
        return "ssh-ed25519";
    default:
        return "unknown";
    }
}

Attributes attributesOf(const LIBSSH2_SFTP_ATTRIBUTES &raw) {
    Attributes attributes;
    if (raw.flags & LIBSSH2_SFTP_ATTR_SIZE)
        attributes.size = static_cast<qint64>(raw.filesize);
    if (raw.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS)
        attributes.permissions = static_cast<quint32>(raw.permissions);
    if (raw.flags & LIBSSH2_SFTP_ATTR_ACMODTIME)
        attributes.modified = static_cast<qint64>(raw.mtime);
    return attributes;
}

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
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

} // namespace

struct Session::OpenFile {
    LIBSSH2_SFTP_HANDLE *handle = nullptr;
    QString path;
};

bool Attributes::isDir() const { return permissions && LIBSSH2_SFTP_S_ISDIR(*permissions); }

Session::Session(QString knownHostsFile, Timeouts timeouts)
    : m_knownHostsFile(std::move(knownHostsFile)), m_timeouts(timeouts) {
    initLibrary();
}

Session::~Session() { free(); }

void Session::abort() {
    std::lock_guard lock(m_socketMutex);
    m_aborted = true;
    if (m_socket >= 0)
        ::shutdown(m_socket, SHUT_RDWR);
}

void Session::free() {
    // After `abort` nothing here waits on the server: every send fails at once.
    for (OpenFile *file : std::as_const(m_files)) {
        closeHandle(file->handle, file->path, false);
        delete file;
    }
    m_files.clear();
    if (m_sftp) {
        libssh2_sftp_shutdown(m_sftp);
        m_sftp = nullptr;
    }
    if (m_session) {
        libssh2_session_disconnect(m_session, "closed");
        libssh2_session_free(m_session);
        m_session = nullptr;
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
    openSocket(login, deadline);
    m_session = libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
    if (!m_session)
        throw std::runtime_error("could not start an SSH session");
    libssh2_session_set_blocking(m_session, 1);
    preferStoredHostKeys(login);
    setDeadline(deadline);
    if (const int rc = libssh2_session_handshake(m_session, m_socket); rc != 0)
        connectFailed(rc);
    checkHostKey(login);
    authenticate(login, deadline);
    setDeadline(deadline);
    m_sftp = libssh2_sftp_init(m_session);
    if (!m_sftp)
        connectFailed(libssh2_session_last_errno(m_session));
    libssh2_session_set_timeout(m_session, static_cast<long>(m_timeouts.operation.count()));
    // The link's timer asks every interval; libssh2 counts whole seconds, so its own
    // interval is a second shorter lest a tick fall just short of it.
    const auto keepalive = std::chrono::duration_cast<std::chrono::seconds>(m_timeouts.keepalive).count();
    libssh2_keepalive_config(m_session, 1, static_cast<unsigned>(std::max<long long>(1, keepalive - 1)));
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
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return;
        }
        failure = error == ETIMEDOUT
                      ? QStringLiteral("no answer from %1 port %2 within %3 s")
                            .arg(login.host)
                            .arg(login.port)
                            .arg(m_timeouts.connect.count() / 1000.0)
                      : errnoText(error);
        std::lock_guard lock(m_socketMutex);
        ::close(fd);
        m_socket = -1;
    }
    throw std::runtime_error(failure.toStdString());
}

void Session::setDeadline(Clock::time_point deadline) {
    const int left = remainingMs(deadline);
    if (left == 0)
        throw std::runtime_error(
            QStringLiteral("no login within %1 s").arg(m_timeouts.connect.count() / 1000.0).toStdString());
    libssh2_session_set_timeout(m_session, left);
}

[[noreturn]] void Session::connectFailed(int rc) {
    if (m_aborted)
        throw StateError(kNotConnected);
    if (rc == LIBSSH2_ERROR_TIMEOUT || libssh2_session_last_errno(m_session) == LIBSSH2_ERROR_TIMEOUT)
        throw std::runtime_error(QStringLiteral("no answer within %1 s (%2)")
                                     .arg(m_timeouts.connect.count() / 1000.0)
                                     .arg(lastErrorText(rc))
                                     .toStdString());
    throw std::runtime_error(lastErrorText(rc).toStdString());
}

// The key types stored for the server go first, so that a server with several
// keys shows the one that was trusted.
void Session::preferStoredHostKeys(const Login &login) {
    const QList<HostKey> stored = KnownHosts(m_knownHostsFile).keysFor(login.host, login.port);
    if (stored.isEmpty())
        return;
    const char **algorithms = nullptr;
    const int count = libssh2_session_supported_algs(m_session, LIBSSH2_METHOD_HOSTKEY, &algorithms);
    if (count <= 0)
        return;
    QByteArrayList supported;
    for (int i = 0; i < count; ++i)
        supported.append(QByteArray(algorithms[i]));
    libssh2_free(m_session, algorithms);
    QByteArrayList order;
    for (const HostKey &key : stored) {
        if (supported.contains(key.type) && !order.contains(key.type))
            order.append(key.type);
    }
    for (const QByteArray &algorithm : std::as_const(supported)) {
        if (!order.contains(algorithm))
            order.append(algorithm);
    }
    libssh2_session_method_pref(m_session, LIBSSH2_METHOD_HOSTKEY, order.join(',').constData());
}

void Session::checkHostKey(const Login &login) {
    size_t length = 0;
    int type = 0;
    const char *raw = libssh2_session_hostkey(m_session, &length, &type);
    if (!raw)
        connectFailed(libssh2_session_last_errno(m_session));
    const HostKey presented{typeName(type), QByteArray(raw, static_cast<qsizetype>(length))};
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
    const QByteArray user = login.username.toUtf8();
    setDeadline(deadline);
    const char *offered = libssh2_userauth_list(m_session, user.constData(), static_cast<unsigned>(user.size()));
    if (!offered) {
        if (libssh2_userauth_authenticated(m_session))
            return;
        connectFailed(libssh2_session_last_errno(m_session));
    }
    const QByteArrayList methods = QByteArray(offered).split(',');
    const QByteArray key = login.privateKey.trimmed().toUtf8();
    const QByteArray password = login.password.toUtf8();
    QString keyFailure;
    if (!key.isEmpty()) {
        if (!methods.contains("publickey")) {
            keyFailure = QStringLiteral("the server does not take keys (it offers %1)").arg(QString::fromUtf8(offered));
        } else {
            setDeadline(deadline);
            const int rc = libssh2_userauth_publickey_frommemory(
                m_session, user.constData(), user.size(), nullptr, 0, key.constData(), key.size(),
                password.isEmpty() ? nullptr : password.constData());
            if (rc == 0)
                return;
            if (m_aborted || rc == LIBSSH2_ERROR_TIMEOUT || rc == LIBSSH2_ERROR_SOCKET_SEND ||
                rc == LIBSSH2_ERROR_SOCKET_RECV || rc == LIBSSH2_ERROR_SOCKET_DISCONNECT)
                connectFailed(rc);
            // A key that could not be read is not the server's doing.
            keyFailure = rc != LIBSSH2_ERROR_FILE && isRsaPrivateKey(key) ? kRsaRefused : lastErrorText(rc);
        }
    }
    // An empty password is worth trying only when there is no key.
    if (methods.contains("password") && (!password.isEmpty() || key.isEmpty())) {
        setDeadline(deadline);
        const int rc = libssh2_userauth_password_ex(m_session, user.constData(), static_cast<unsigned>(user.size()),
                                                    password.constData(), static_cast<unsigned>(password.size()),
                                                    nullptr);
        if (rc == 0)
            return;
        if (!keyFailure.isEmpty() && !m_aborted && rc != LIBSSH2_ERROR_TIMEOUT)
            throw std::runtime_error(keyFailure.toStdString());
        connectFailed(rc);
    }
    if (!keyFailure.isEmpty())
        throw std::runtime_error(keyFailure.toStdString());
    throw std::runtime_error(
        QStringLiteral("the server offers no login that works here (%1)").arg(QString::fromUtf8(offered)).toStdString());
}

// --- requests ---

void Session::ensureUsable() const {
    if (m_aborted || !m_sftp)
        throw StateError(kNotConnected);
    if (!m_broken.isEmpty())
        throw SshConnectionError(m_broken.toStdString());
}

QString Session::lastErrorText(int rc) const {
    char *message = nullptr;
    int length = 0;
    if (m_session)
        libssh2_session_last_error(m_session, &message, &length, 0);
    if (message && length > 0)
        return QString::fromUtf8(message, length);
    return QStringLiteral("SSH error %1").arg(rc);
}

[[noreturn]] void Session::raise(int rc, const QString &path) {
    if (m_aborted)
        throw StateError(kNotConnected);
    if (rc == LIBSSH2_ERROR_SFTP_PROTOCOL && m_sftp) {
        const unsigned long status = libssh2_sftp_last_error(m_sftp);
        if (status != LIBSSH2_FX_OK)
            throw SftpError(status, path);
    }
    // Anything else leaves the session in an unknown state: nothing more goes out.
    m_broken = rc == LIBSSH2_ERROR_TIMEOUT
                   ? QStringLiteral("the server did not answer within %1 s (%2)")
                         .arg(m_timeouts.operation.count() / 1000.0)
                         .arg(lastErrorText(rc))
                   : QStringLiteral("the connection was lost (%1)").arg(lastErrorText(rc));
    throw SshConnectionError(m_broken.toStdString());
}

LIBSSH2_SFTP_HANDLE *Session::open(const QString &path, unsigned long flags, long mode, int type) {
    const QByteArray name = path.toUtf8();
    LIBSSH2_SFTP_HANDLE *handle =
        libssh2_sftp_open_ex(m_sftp, name.constData(), static_cast<unsigned>(name.size()), flags, mode, type);
    if (!handle)
        raise(libssh2_session_last_errno(m_session), path);
    return handle;
}

void Session::closeHandle(LIBSSH2_SFTP_HANDLE *handle, const QString &path, bool report) {
    // A broken connection could only time out again; the handle's memory goes
    // with the session.
    if (!handle || m_aborted || !m_broken.isEmpty() || !m_sftp)
        return;
    const int rc = libssh2_sftp_close_handle(handle);
    if (rc != 0 && report)
        raise(rc, path);
}

Attributes Session::stat(const QString &path) {
    ensureUsable();
    const QByteArray name = path.toUtf8();
    LIBSSH2_SFTP_ATTRIBUTES raw{};
    const int rc =
        libssh2_sftp_stat_ex(m_sftp, name.constData(), static_cast<unsigned>(name.size()), LIBSSH2_SFTP_STAT, &raw);
    if (rc != 0)
        raise(rc, path);
    return attributesOf(raw);
}

void Session::makeDirectory(const QString &path) {
    ensureUsable();
    const QByteArray name = path.toUtf8();
    const int rc = libssh2_sftp_mkdir_ex(m_sftp, name.constData(), static_cast<unsigned>(name.size()), 0777);
    if (rc != 0)
        raise(rc, path);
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
            throw SftpError(LIBSSH2_FX_NOT_A_DIRECTORY, current);
    }
}

SpaceInfo Session::spaceInfo(const QString &path) {
    ensureUsable();
    const QByteArray name = path.toUtf8();
    LIBSSH2_SFTP_STATVFS raw{};
    const int rc = libssh2_sftp_statvfs(m_sftp, name.constData(), static_cast<size_t>(name.size()), &raw);
    if (rc != 0)
        raise(rc, path);
    return SpaceInfo{raw.f_frsize, raw.f_bsize, raw.f_bavail};
}

QList<DirEntry> Session::list(const QString &path) {
    ensureUsable();
    LIBSSH2_SFTP_HANDLE *handle = open(path, 0, 0, LIBSSH2_SFTP_OPENDIR);
    QList<DirEntry> entries;
    std::vector<char> name(4096);
    try {
        for (;;) {
            LIBSSH2_SFTP_ATTRIBUTES raw{};
            const int rc = libssh2_sftp_readdir_ex(handle, name.data(), name.size(), nullptr, 0, &raw);
            if (rc == LIBSSH2_ERROR_BUFFER_TOO_SMALL && name.size() < 1024 * 1024) {
                name.resize(name.size() * 4);
                continue;
            }
            if (rc < 0)
                raise(rc, path);
            if (rc == 0)
                break;
            entries.append(DirEntry{QString::fromUtf8(name.data(), rc), attributesOf(raw)});
        }
    } catch (...) {
        closeHandle(handle, path, false);
        throw;
    }
    closeHandle(handle, path, true);
    return entries;
}

int Session::openForReading(const QString &path) {
    ensureUsable();
    auto *file = new OpenFile{open(path, LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE), path};
    const int id = m_nextFile++;
    m_files.insert(id, file);
    return id;
}

QByteArray Session::read(int id) {
    ensureUsable();
    OpenFile *file = m_files.value(id);
    if (!file)
        throw StateError(QStringLiteral("The remote file is not open"));
    QByteArray chunk(kReadChunk, Qt::Uninitialized);
    const ssize_t got = libssh2_sftp_read(file->handle, chunk.data(), static_cast<size_t>(chunk.size()));
    if (got < 0)
        raise(static_cast<int>(got), file->path);
    chunk.truncate(got);
    return chunk;
}

void Session::closeFile(int id) {
    std::unique_ptr<OpenFile> file(m_files.take(id));
    if (file)
        closeHandle(file->handle, file->path, false);
}

void Session::upload(const QString &localFile, const QString &remotePath, qint64 offset, qint64 total,
                     const Progress &progress) {
    ensureUsable();
    LocalFile in;
    in.fd = ::open(QFile::encodeName(localFile).constData(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0)
        throw FileSystemError(QStringLiteral("Could not read the file to send"), localFile, errno);
    const unsigned long flags =
        offset > 0 ? LIBSSH2_FXF_WRITE : LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC;
    LIBSSH2_SFTP_HANDLE *handle = open(remotePath, flags, 0666, LIBSSH2_SFTP_OPENFILE);
    try {
        if (offset > 0)
            libssh2_sftp_seek64(handle, static_cast<libssh2_uint64_t>(offset));
        // libssh2 pipelines what one write is given and answers what the server has
        // acknowledged; the rest is handed over again with the next call. Refilled
        // before less than kWriteAhead is left, so that much stays in flight.
        constexpr qsizetype kBuffer = 2 * kWriteAhead;
        std::vector<char> buffer(kBuffer);
        qsizetype start = 0;
        qsizetype end = 0;
        bool atEnd = false;
        qint64 readAt = offset;
        qint64 sent = offset;
        for (;;) {
            if (!atEnd && end - start < kWriteAhead) {
                std::memmove(buffer.data(), buffer.data() + start, static_cast<size_t>(end - start));
                end -= start;
                start = 0;
                while (!atEnd && end < kBuffer) {
                    const ssize_t got = ::pread(in.fd, buffer.data() + end, static_cast<size_t>(kBuffer - end), readAt);
                    if (got < 0 && errno == EINTR)
                        continue;
                    if (got < 0)
                        throw FileSystemError(QStringLiteral("Could not read the file to send"), localFile, errno);
                    atEnd = got == 0;
                    end += got;
                    readAt += got;
                }
            }
            if (start == end)
                break;
            const ssize_t acknowledged =
                libssh2_sftp_write(handle, buffer.data() + start, static_cast<size_t>(end - start));
            if (acknowledged < 0)
                raise(static_cast<int>(acknowledged), remotePath);
            start += acknowledged;
            sent += acknowledged;
            if (progress && acknowledged > 0)
                progress(sent, total);
        }
    } catch (...) {
        closeHandle(handle, remotePath, false);
        throw;
    }
    closeHandle(handle, remotePath, true);
}

void Session::download(const QString &remotePath, const QString &localFile, const Progress &progress,
                       const std::function<bool()> &isCancelled, const std::function<void(QByteArrayView)> &tap) {
    ensureUsable();
    LIBSSH2_SFTP_HANDLE *handle = open(remotePath, LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
    try {
        LIBSSH2_SFTP_ATTRIBUTES raw{};
        if (const int rc = libssh2_sftp_fstat_ex(handle, &raw, 0); rc != 0)
            raise(rc, remotePath);
        const qint64 total = attributesOf(raw).size.value_or(0);
        LocalFile out;
        out.fd = ::open(QFile::encodeName(localFile).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (out.fd < 0)
            throw FileSystemError(QStringLiteral("Could not write the copy"), localFile, errno);
        std::vector<char> chunk(static_cast<size_t>(kReadChunk));
        qint64 got = 0;
        for (;;) {
            const ssize_t n = libssh2_sftp_read(handle, chunk.data(), chunk.size());
            if (n < 0)
                raise(static_cast<int>(n), remotePath);
            if (n == 0)
                break;
            if (isCancelled && isCancelled())
                throw FileSystemError(QStringLiteral("Cancelled"), QString(), 0, QString(),
                                      FileSystemError::Kind::Other);
            if (tap)
                tap(QByteArrayView(chunk.data(), n));
            for (ssize_t written = 0; written < n;) {
                const ssize_t w = ::write(out.fd, chunk.data() + written, static_cast<size_t>(n - written));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w < 0)
                    throw FileSystemError(QStringLiteral("Could not write the copy"), localFile, errno);
                written += w;
            }
            got += n;
            if (progress)
                progress(got, total);
        }
        if (const int error = out.closeNow(); error != 0)
            throw FileSystemError(QStringLiteral("Could not write the copy"), localFile, error);
    } catch (...) {
        closeHandle(handle, remotePath, false);
        throw;
    }
    closeHandle(handle, remotePath, true);
}

void Session::keepalive() {
    if (m_aborted || !m_session || !m_sftp || !m_broken.isEmpty())
        return;
    int next = 0;
    if (const int rc = libssh2_keepalive_send(m_session, &next); rc != 0) {
        try {
            raise(rc, QString());
        } catch (const std::exception &) {
            // The next request reports it.
        }
    }
}

} // namespace mv::sftp
