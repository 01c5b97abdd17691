#pragma once

#include "app/core/async_mutex.h"
#include "app/services/transport/ftp/ftp_session.h"
#include "app/services/transport/transport.h"

#include <QSet>
#include <QThreadPool>

#include <memory>
#include <stdexcept>

namespace mv {

// A failure of the FTP client that is not about a file or a folder (a lost
// connection, a time-out), thrown by the reader operations and verify.
class FtpError : public std::runtime_error {
public:
    explicit FtpError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// The destination kind `ftp`: files written into a folder of an FTP server, plain
// or with explicit TLS (verified against the system's CAs), and read back to check
// them. Each copy is stored under a partial of its upload and then renamed (see
// remote_partial.h). Also a RemoteReader, through which the server source browses and copies.
//
// One libcurl handle per transport keeps the control connection (and its TLS
// session) between requests; its blocking requests run on the transport's own
// thread. An FTP connection has one working folder and carries one exchange at a
// time, so every operation but close holds the transport's lock throughout.
class FtpTransport : public DirectoryTransport, public RemoteReader {
public:
    struct Options {
        ftp::Timeouts timeouts;
        QString extraCaFile; // a CA to trust beside the system's (tests)
    };

    explicit FtpTransport(TransferTarget target, Options options = {});
    ~FtpTransport() override;

    QCoro::Task<Result<void>> connect() override;
    QCoro::Task<Result<QString>> test() override;
    QCoro::Task<bool> exists(QString path) override;
    QCoro::Task<Result<void>> ensureDirectory(QString dir) override;
    QCoro::Task<Result<QString>> upload(UploadRequest request, ProgressCallback onProgress) override;
    QCoro::Task<std::optional<VerifyResult>> verify(QString path, QString remote, VerifyInput input) override;
    // Deletes the partial the token names.
    QCoro::Task<> abandon(QString resumeToken) override;
    // Ends the connection at once, also in the middle of a transfer (within about a
    // second); operations still waiting answer as not connected.
    QCoro::Task<> close() override;

    QCoro::Task<QList<RemoteEntry>> list(QString path) override;
    // The bytes go straight into `file`: `tap` is never called, and `isCancelled` is
    // asked once the whole file has arrived. Closing the transport stops it sooner.
    QCoro::Task<> download(QString path, QString file, ProgressCallback onProgress, std::function<bool()> isCancelled,
                           std::function<void(QByteArrayView chunk)> tap = {}) override;

private:
    // One connection's state.
    struct Connection {
        std::shared_ptr<ftp::Session> session;
        QByteArray serverUrl;
        QString base;               // the base folder, checked and normalised
        QSet<QString> foldersMade;  // joined paths walked since connect
        bool listOnly = false;      // the server refused MLSD: LIST from then on
        bool closed = false;
    };
    using ConnectionPtr = std::shared_ptr<Connection>;

    QCoro::Task<Result<void>> connectLocked();
    QCoro::Task<Result<void>> ensureDirectoryLocked(ConnectionPtr connection, QString dir);
    QCoro::Task<Result<QString>> uploadLocked(ConnectionPtr connection, UploadRequest request, QString path,
                                              ProgressCallback onProgress);
    QCoro::Task<> retrieve(ConnectionPtr connection, QString path, QString file, ProgressCallback onProgress,
                           QString refusal);
    QCoro::Task<bool> folderRefused(ConnectionPtr connection, QString folder);
    QCoro::Task<> endSession(std::shared_ptr<ftp::Session> session);

    Options m_options;
    QThreadPool m_thread; // one thread: the only one that touches the handle
    AsyncMutex m_mutex;
    ConnectionPtr m_connection;
};

} // namespace mv
