#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

using LIBSSH2_SESSION = struct _LIBSSH2_SESSION;
using LIBSSH2_SFTP = struct _LIBSSH2_SFTP;
using LIBSSH2_SFTP_HANDLE = struct _LIBSSH2_SFTP_HANDLE;

namespace mv::sftp {

struct Timeouts {
    std::chrono::milliseconds connect{20000};   // TCP, handshake and login, in all
    std::chrono::milliseconds operation{60000}; // each later libssh2 call
    std::chrono::milliseconds keepalive{30000}; // a keepalive while idle
};

struct Login {
    QString host;
    int port = 22;
    QString username;
    QString password;   // also the private key's passphrase
    QString privateKey; // PEM; blank means none
};

struct Attributes {
    std::optional<qint64> size;
    std::optional<quint32> permissions;
    std::optional<qint64> modified; // seconds since 1970

    bool isDir() const;
};

struct DirEntry {
    QString name;
    Attributes attributes;
};

struct SpaceInfo {
    quint64 fragmentSize = 0;
    quint64 blockSize = 0;
    quint64 available = 0; // blocks free for unprivileged users
};

// (done, total), called on the connection's thread.
using Progress = std::function<void(qint64 done, qint64 total)>;

// One SSH connection with its SFTP channel, in libssh2's blocking mode. Every
// member but `abort` runs on the connection's one thread, one call at a time.
//
// Failures throw: SftpError for a status the server answered (the connection
// stays usable), SshConnectionError when the connection broke or timed out (every
// later call throws it again), StateError "Not connected" before `connect`, after
// `abort` and after `free`, FileSystemError for the local side of a copy.
class Session {
public:
    Session(QString knownHostsFile, Timeouts timeouts);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Opens the connection: TCP, handshake, the host-key check, login and the SFTP
    // channel. Throws std::runtime_error whose text says why (for the user, no
    // secret in it), or StateError when aborted.
    void connect(const Login &login);

    // From any thread: a running or later call fails at once with StateError (the
    // socket is shut down under it). The session still has to be freed.
    void abort();
    // Frees everything libssh2 holds and closes the socket.
    void free();

    Attributes stat(const QString &path);
    void makeDirectory(const QString &path);
    // Walks `path` ("/" first: from the root, else from ".") piece by piece, asks
    // each piece's attributes and makes the folders missing. A folder that another
    // client made between the two counts as made.
    void makeDirectories(const QString &path);
    SpaceInfo spaceInfo(const QString &path);
    // Every name the server returns, "." and ".." included, in its order.
    QList<DirEntry> list(const QString &path);

    // A remote file open for reading across calls; its id for `read` and `closeFile`.
    int openForReading(const QString &path);
    // The next chunk; empty at the end.
    QByteArray read(int file);
    void closeFile(int file);

    // Writes `localFile` from `offset` to its end into `remotePath` from the same
    // offset (truncating the remote file when the offset is 0), keeping at least
    // 1 MiB beyond the acknowledged offset in flight. `progress` gets (sent, total)
    // after each acknowledgement, sent starting at `offset`.
    void upload(const QString &localFile, const QString &remotePath, qint64 offset, qint64 total,
                const Progress &progress);
    // Copies `remotePath` into `localFile`, replacing its content. For each chunk in
    // order: `isCancelled` (true: FileSystemError "Cancelled", the chunk neither
    // tapped nor written), `tap`, the write, `progress` (got, total).
    void download(const QString &remotePath, const QString &localFile, const Progress &progress,
                  const std::function<bool()> &isCancelled, const std::function<void(QByteArrayView)> &tap);

    // Sends a keepalive when nothing went out for the keepalive interval.
    void keepalive();

    static constexpr qsizetype kReadChunk = 256 * 1024;
    static constexpr qsizetype kWriteAhead = 2 * 1024 * 1024;

private:
    struct OpenFile;

    void openSocket(const Login &login, std::chrono::steady_clock::time_point deadline);
    void setDeadline(std::chrono::steady_clock::time_point deadline);
    void preferStoredHostKeys(const Login &login);
    void checkHostKey(const Login &login);
    void authenticate(const Login &login, std::chrono::steady_clock::time_point deadline);
    [[noreturn]] void connectFailed(int rc);
    void ensureUsable() const;
    [[noreturn]] void raise(int rc, const QString &path);
    QString lastErrorText(int rc) const;
    LIBSSH2_SFTP_HANDLE *open(const QString &path, unsigned long flags, long mode, int type);
    void closeHandle(LIBSSH2_SFTP_HANDLE *handle, const QString &path, bool report);

    QString m_knownHostsFile;
    Timeouts m_timeouts;
    std::mutex m_socketMutex; // the socket against `abort` from other threads
    int m_socket = -1;
    std::atomic<bool> m_aborted{false};
    LIBSSH2_SESSION *m_session = nullptr;
    LIBSSH2_SFTP *m_sftp = nullptr;
    QString m_broken; // why the connection broke; empty while it works
    QHash<int, OpenFile *> m_files;
    int m_nextFile = 1;
};

} // namespace mv::sftp
