#pragma once

#include "app/core/result.h"
#include "app/data/models/transfer_target.h"
#include "app/services/transport/collision.h"
#include "app/services/transport/upload_request.h"
#include "app/services/transport/verify.h"
#include "clock/timestamp.h"

#include <QByteArrayView>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace mv {

// One entry of a remote folder listing.
struct RemoteEntry {
    QString name; // without its folder
    bool isDir = false;
    std::optional<qint64> size;         // none for folders and when the server does not say
    std::optional<Timestamp> modified;  // none when the server does not say
};

// Every write to a destination goes through a Transport; callers never look at the
// destination kind. Paths are relative to the destination's root with "/" between
// segments. connect, test, upload (and ensureDirectory) answer failures as Err and
// never throw; exists answers false on errors, freeSpace none; verify may throw.
// A connected transport takes several exists/upload/verify calls in flight at once.
class Transport {
public:
    explicit Transport(TransferTarget target) : m_target(std::move(target)) {}
    virtual ~Transport() = default;
    Transport(const Transport &) = delete;
    Transport &operator=(const Transport &) = delete;

    // The destination record; secrets already loaded from the secure store.
    const TransferTarget &target() const { return m_target; }

    virtual QCoro::Task<Result<void>> connect() = 0;
    // Connects and probes; the Ok text is one line for the user.
    virtual QCoro::Task<Result<QString>> test() = 0;
    virtual QCoro::Task<bool> exists(QString path) = 0;
    // Ok carries the remote reference that `verify` later receives as `remote`.
    // Without a connection: Err "Not connected".
    virtual QCoro::Task<Result<QString>> upload(UploadRequest request, ProgressCallback onProgress) = 0;
    // None: this destination cannot check now (not a mismatch).
    virtual QCoro::Task<std::optional<VerifyResult>> verify(QString path, QString remote, VerifyInput input) = 0;
    // Free bytes at the destination; none when it cannot be told.
    virtual QCoro::Task<std::optional<qint64>> freeSpace();
    // Drops an unfinished server-side upload named by a resume token.
    virtual QCoro::Task<> abandon(QString resumeToken);
    // Ends the connection and forgets cached state; completes when the connection
    // has ended. May be called more than once, and without a connect.
    virtual QCoro::Task<> close() = 0;

    // A free name for `path` under the destination's overwrite rule (see the free
    // function of the same name); with `claims`, concurrent searches sharing the set
    // never answer the same path.
    QCoro::Task<QString> resolveCollision(QString path, std::shared_ptr<CollisionClaims> claims = nullptr);
    // Uploads to the path that `resolveCollision(request.path, claims)` answers. The
    // default does just that; a kind that can search names next to its files (the
    // local folder) does the search, the folders and the copy in one go.
    virtual QCoro::Task<Result<QString>> uploadToFreeName(UploadRequest request,
                                                          std::shared_ptr<CollisionClaims> claims,
                                                          ProgressCallback onProgress);

private:
    const TransferTarget m_target;
};

// The kinds that write into folders (local folder, SFTP, FTP, WebDAV, the ingest's
// folder transport).
class DirectoryTransport : public Transport {
public:
    using Transport::Transport;
    // Creates `dir` with all missing parents.
    virtual QCoro::Task<Result<void>> ensureDirectory(QString dir) = 0;
};

// A destination that can also be read as a source (SFTP, FTP).
class RemoteReader {
public:
    virtual ~RemoteReader() = default;
    // The entries of the folder at `path`, without "." and "..". Throws when not
    // connected or when the folder cannot be read.
    virtual QCoro::Task<QList<RemoteEntry>> list(QString path) = 0;
    // Copies the remote file at `path` into the local `file`. `isCancelled` answering
    // true stops it with the file-system error "Cancelled"; `tap` sees every chunk.
    virtual QCoro::Task<> download(QString path, QString file, ProgressCallback onProgress,
                                   std::function<bool()> isCancelled,
                                   std::function<void(QByteArrayView chunk)> tap = {}) = 0;
};

} // namespace mv
