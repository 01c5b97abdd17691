#pragma once

#include "app/services/transport/sftp/sftp_wire.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

struct ssh_session_struct;
struct ssh_channel_struct;

namespace mv::sftp {

struct HostKey;

struct Timeouts {
    std::chrono::milliseconds connect{20000};   // TCP, handshake and login, in all
    std::chrono::milliseconds operation{60000}; // each wait for the server later on
    std::chrono::milliseconds keepalive{30000}; // a keepalive while idle
};

struct Login {
    QString host;
    int port = 22;
    QString username;
    QString password;   // also the private key's passphrase
    QString privateKey; // PEM; blank means none
};

struct SpaceInfo {
    quint64 fragmentSize = 0;
    quint64 blockSize = 0;
    quint64 available = 0; // blocks free for unprivileged users
};

// Whether `text` is a private key libssh reads: one it parses, or an encrypted one it
// reads up to the passphrase it would need.
bool isPrivateKeyText(const QString &text);

// (done, total), called on the connection's thread.
using Progress = std::function<void(qint64 done, qint64 total)>;

// One SSH connection (libssh, blocking) with an SFTP channel on it, whose protocol
// this class speaks itself so that several reads or writes of a file can be in
// flight at once. Every member but `abort` runs on the connection's one thread,
// one call at a time.
//
// Failures throw: SftpError for a status the server answered (the connection
// stays usable), SshConnectionError when the connection broke, timed out or the
// server broke the protocol (every later call throws it again), StateError "Not
// connected" before `connect`, after `abort` and after `free`, FileSystemError for
// the local side of a copy.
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
    // Frees everything libssh holds and closes the socket.
    void free();

    Attributes stat(const QString &path);
    void makeDirectory(const QString &path);
    // Walks `path` ("/" first: from the root, else from ".") piece by piece, asks
    // each piece's attributes and makes the folders missing. A folder that another
    // client made between the two counts as made.
    void makeDirectories(const QString &path);
    SpaceInfo spaceInfo(const QString &path);
    void remove(const QString &path);
    // Names the file `from` `to`. Without `replace`, the plain rename of version 3,
    // which fails where `to` exists (OpenSSH links the new name and then unlinks the
    // old one); with it, "posix-rename@openssh.com" where the server has it, else
    // the file at `to` goes first.
    void rename(const QString &from, const QString &to, bool replace);
    // Every name the server returns, "." and ".." included, in its order.
    QList<DirEntry> list(const QString &path);

    // A remote file open for reading across calls; its id for `read` and `closeFile`.
    int openForReading(const QString &path);
    // The next chunk; empty at the end.
    QByteArray read(int file);
    void closeFile(int file);

    // Writes `localFile` from `offset` to its end into `remotePath` from the same
    // offset (truncating the remote file when the offset is 0), with several writes
    // in flight. `progress` gets (sent, total) as the server acknowledges them,
    // sent starting at `offset`.
    void upload(const QString &localFile, const QString &remotePath, qint64 offset, qint64 total,
                const Progress &progress);
    // Copies `remotePath` into `localFile`, replacing its content. For each chunk in
    // order: `isCancelled` (true: FileSystemError "Cancelled", the chunk neither
    // tapped nor written), `tap`, the write, `progress` (got, total).
    void download(const QString &remotePath, const QString &localFile, const Progress &progress,
                  const std::function<bool()> &isCancelled, const std::function<void(QByteArrayView)> &tap);

    // Asks the server something small when nothing went out for about the
    // keepalive interval, so that idle links stay open and a dead one is found.
    void keepalive();

    // What one read or write request carries at most, and how much may be in
    // flight: servers that state their limits (OpenSSH) get requests that large.
    static constexpr quint32 kDefaultChunk = 32 * 1024;
    static constexpr quint32 kMaxChunk = 255 * 1024;
    static constexpr qint64 kMaxInFlight = 8 * 1024 * 1024;
    static constexpr int kMaxRequests = 64;

private:
    struct ReadAhead;

    // Connecting.
    void openSocket(const Login &login, std::chrono::steady_clock::time_point deadline);
    void setTimeout(std::chrono::milliseconds timeout);
    void setDeadline(std::chrono::steady_clock::time_point deadline);
    void preferHostKeys(const QList<HostKey> &stored);
    void preferFastCiphers();
    void checkHostKey(const Login &login);
    void authenticate(const Login &login, std::chrono::steady_clock::time_point deadline);
    void startSftp(std::chrono::steady_clock::time_point deadline);
    [[noreturn]] void connectFailed(const QString &fallback = {});
    QString sshErrorText() const;

    // The protocol.
    void ensureUsable() const;
    [[noreturn]] void breakConnection(const QString &why);
    [[noreturn]] void lostOrTimedOut(bool timedOut);
    quint32 nextId();
    void send(QByteArrayView bytes);
    wire::Reply receive();
    wire::Reply call(wire::Packet &packet, quint32 id);
    QByteArray readPacket();
    void expectOk(const wire::Reply &reply, const QString &path);
    // Returns when the reply is of `type`; a status throws SftpError, anything else
    // breaks the connection.
    void expectType(const wire::Reply &reply, wire::Type type, const QString &path);
    [[noreturn]] void unexpected(const wire::Reply &reply, const QString &path);
    // What `read` makes of an answer; one that breaks the protocol breaks the connection.
    template <typename Read> auto parsed(Read read) -> decltype(read()) {
        try {
            return read();
        } catch (const wire::ProtocolError &e) {
            breakConnection(QString::fromUtf8(e.what()));
        }
    }
    QByteArray openHandle(const QString &path, quint32 flags, wire::Type type);
    void closeHandle(const QByteArray &handle, const QString &path, bool report);
    void forget(quint32 id);
    std::shared_ptr<ReadAhead> openForReadAhead(const QString &path);
    quint32 askToRead(const QByteArray &handle, qint64 offset, quint32 length);
    QByteArray nextChunk(ReadAhead &file);
    void abandon(ReadAhead &file);

    QString m_knownHostsFile;
    Timeouts m_timeouts;
    std::mutex m_socketMutex; // the socket against `abort` from other threads
    int m_socket = -1;
    std::atomic<bool> m_aborted{false};
    ssh_session_struct *m_ssh = nullptr;
    ssh_channel_struct *m_channel = nullptr;
    bool m_ready = false; // the SFTP channel answered its version
    QString m_broken;     // why the connection broke; empty while it works
    std::chrono::milliseconds m_wait{0}; // the longest wait for the server now
    std::chrono::steady_clock::time_point m_connectDeadline;

    quint32 m_lastId = 0;
    QSet<quint32> m_forgotten; // ids of requests whose answers nobody waits for
    QByteArray m_in;           // bytes of the channel not yet taken as packets
    qsizetype m_inStart = 0;
    bool m_hasStatvfs = false;
    bool m_hasPosixRename = false;
    quint32 m_readChunk = kDefaultChunk;
    quint32 m_writeChunk = kDefaultChunk;
    std::chrono::steady_clock::time_point m_lastUse;

    QHash<int, std::shared_ptr<ReadAhead>> m_files;
    int m_nextFile = 1;
};

} // namespace mv::sftp
