#pragma once

#include "app/services/transport/sftp/sftp_session.h"
#include "app/services/transport/transport.h"

#include <memory>
#include <utility>

namespace mv {

namespace sftp {
class Link;
}

struct SftpOptions {
    sftp::Timeouts timeouts;
    // The servers' keys; empty: "known_hosts" in the app data folder.
    QString knownHostsFile;
};

// The port to connect to: 22 for 0.
int sftpPort(int port);

// The destination kind `sftp`: files written into a folder of an SSH server, and
// the same server read as a source. Each copy is written under a partial of its
// upload and then renamed (see remote_partial.h).
//
// One connection serves every call: each queues to the connection's own thread
// and runs there in call order, awaited from the caller's loop. `close` cuts a
// running call. Progress comes on the caller's thread; a download's `isCancelled`
// and `tap` run on the connection's thread, in chunk order, so they must be safe
// to call from there.
class SftpTransport : public DirectoryTransport, public RemoteReader {
public:
    explicit SftpTransport(TransferTarget target, SftpOptions options = {});
    ~SftpTransport() override;

    QCoro::Task<Result<void>> connect() override;
    QCoro::Task<Result<QString>> test() override;
    QCoro::Task<bool> exists(QString path) override;
    QCoro::Task<Result<void>> ensureDirectory(QString dir) override;
    QCoro::Task<Result<QString>> upload(UploadRequest request, ProgressCallback onProgress) override;
    QCoro::Task<std::optional<VerifyResult>> verify(QString path, QString remote, VerifyInput input) override;
    QCoro::Task<std::optional<qint64>> freeSpace() override;
    // Removes the partial the token names.
    QCoro::Task<> abandon(QString resumeToken) override;
    QCoro::Task<> close() override;

    QCoro::Task<QList<RemoteEntry>> list(QString path) override;
    QCoro::Task<> download(QString path, QString file, ProgressCallback onProgress, std::function<bool()> isCancelled,
                           std::function<void(QByteArrayView chunk)> tap = {}) override;

    // The servers' keys this transport checks against.
    const QString &knownHostsFile() const { return m_options.knownHostsFile; }

private:
    std::shared_ptr<sftp::Link> connectedLink() const;
    // The link and the server's path for a reader call; throws StateError "Not
    // connected" and FileSystemError for a path that leaves the base.
    std::pair<std::shared_ptr<sftp::Link>, QString> readerCall(const QString &path) const;

    SftpOptions m_options;
    std::shared_ptr<sftp::Link> m_link;    // from connect until close
    std::weak_ptr<sftp::Link> m_closing;   // the link a close is ending
};

} // namespace mv
