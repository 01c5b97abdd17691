#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace mv::sftp {

// One key of a server: its type as OpenSSH names it ("ssh-ed25519") and its blob.
struct HostKey {
    QByteArray type;
    QByteArray blob;

    // "SHA256:" and the unpadded base64 of the blob's SHA-256, as ssh-keygen -l prints it.
    QString fingerprint() const;
};

// The servers' keys, trusted on first use, in a file of OpenSSH's known_hosts
// format, unhashed: "<host> <type> <base64>" for port 22 and
// "[<host>]:<port> <type> <base64>" for other ports, the host as typed. Lines of
// any other form (hashed, markers, comments, anything not understood) are kept as
// they are. Safe from several threads and processes: a change re-reads and
// rewrites the whole file under a process-wide mutex and a lock file beside it.
//
// Trust fails closed: a file that exists but cannot be read, or that is damaged
// where it speaks of the server asked about, answers with an error and is never
// rewritten.
class KnownHosts {
public:
    enum class Verdict {
        known,   // equals a key stored for the host and port
        added,   // none stored: recorded now
        changed, // others are stored for the host and port
    };

    explicit KnownHosts(QString file) : m_file(std::move(file)) {}

    const QString &file() const { return m_file; }

    // The keys stored for `host` and `port`, in file order; none when there is no
    // file. Throws std::runtime_error "Murnavelle cannot read its list of trusted
    // servers: <file>: <reason>" when the file cannot be read, holds NUL bytes, or
    // has a line for this host and port whose key cannot be read.
    QList<HostKey> keysFor(const QString &host, int port) const;

    // Throws as `keysFor` does, and std::runtime_error when a new key cannot be
    // recorded.
    Verdict check(const QString &host, int port, const HostKey &key);

    // How a host and port are named in the file.
    static QString entryName(const QString &host, int port);

private:
    QString m_file;
};

} // namespace mv::sftp
