#pragma once

// Folders on this computer as ingest destinations.
//
// - `FolderTransport`: the Transport of one such folder, for the ingest's writers and
//   for testing names at the landing destination. `connect` makes the folder (never a
//   drive's mount point: see `makeIngestFolder`); copies are synced and renamed into
//   place through durable::FileOps, their cached pages dropped so the check reads the
//   drive; `uploadNew` never replaces.
// - `makeIngestFolder`: the folder making of `connect`, also the pre-check's probe.
// - `resolveMacFolders`: localFolder destinations found again as folder plans.

#include "app/core/result.h"
#include "app/services/ingest/ingest_models.h"
#include "app/services/transport/file_ops.h"
#include "app/services/transport/local_folder_connection.h"
#include "app/services/transport/transport.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <sys/types.h>

namespace mv::explorercopy {
class DestinationFolder;
}

namespace mv::ingest {

// Where drives are mounted: "<media>/<name>" or "<media>/<user>/<name>",
// "<runMedia>/<user>/<name>", "<mnt>/<name>". Tests give stand-ins.
struct MountRoots {
    QString media = QStringLiteral("/media");
    QString runMedia = QStringLiteral("/run/media");
    QString mnt = QStringLiteral("/mnt");
};

// Makes `folder` (absolute) with its missing parents, each new one's parent synced.
// A missing folder at a drive's mount depth or above is never made: a drive that is
// not plugged in answers Err "Could not open <folder>: <mount path> isn’t connected"
// rather than filling the system disk. So does a folder at that depth that is there
// but no mount point (nor any folder between it and the root): what a drive that went
// leaves behind. Other failures: "Could not open <folder>:
// <error>" with a FileSystemError cause. Runs on a worker.
QCoro::Task<Result<void>> makeIngestFolder(QString folder, MountRoots roots = {});

// Which file a name leads to: its length and inode.
struct FileIdentity {
    qint64 size = 0;
    qint64 inode = 0;
    friend bool operator==(const FileIdentity &, const FileIdentity &) = default;
};

class FolderTransport : public DirectoryTransport {
public:
    // `folder`: absolute. `ops`: the durable-write calls of the copies.
    explicit FolderTransport(QString folder, MountRoots roots = {},
                             std::shared_ptr<durable::FileOps> ops = durable::FileOps::real());
    ~FolderTransport() override;

    const QString &folder() const { return m_folder; }

    QCoro::Task<Result<void>> connect() override;
    // "<folder> is ready", or connect's error.
    QCoro::Task<Result<QString>> test() override;
    // Whether a regular file is at the path (a folder, link to one or FIFO is not).
    QCoro::Task<bool> exists(QString path) override;
    // Copies over whatever has the name; answers the absolute path. The copy keeps
    // the source's modification time.
    QCoro::Task<Result<QString>> upload(UploadRequest request, ProgressCallback onProgress) override;
    // The same for a name just found free: never replaces. A name taken meanwhile
    // answers Err with a FileSystemError (EEXIST) as its cause.
    QCoro::Task<Result<QString>> uploadNew(UploadRequest request, ProgressCallback onProgress);
    // verifyLocalFile of the copy; its errors (PathNotFound for a deleted copy) go to
    // the caller.
    QCoro::Task<std::optional<VerifyResult>> verify(QString path, QString remote, VerifyInput input) override;
    // The regular file at the path, not following a link; none when there is none.
    QCoro::Task<std::optional<FileIdentity>> identify(QString path);
    // The folder a job's first write here went to: connect fails "… isn’t connected"
    // when the path leads to another (another drive mounted there, the folder made
    // again). Set before connect.
    void expectFolder(FolderIdentity folder) { m_expected = std::move(folder); }
    // The folder connect opened and holds until the transport goes, and what it is;
    // none before.
    const std::optional<FolderIdentity> &folderIdentity() const { return m_identity; }
    std::shared_ptr<const explorercopy::DestinationFolder> heldFolder() const { return m_held; }
    QCoro::Task<> close() override;
    QCoro::Task<Result<void>> ensureDirectory(QString dir) override;

    // Test hook: handed to every copy (see localfolder::Connection).
    std::function<QString(qint64 written)> afterChunkForTests;

private:
    std::optional<QString> absolute(const QString &path) const;
    // Ok while the folder's path leads to the folder first connected (the same device
    // and inode); else "… isn’t connected".
    Result<void> sameFolder();
    Result<void> notConnected() const;

    QString m_folder;
    MountRoots m_roots;
    std::shared_ptr<durable::FileOps> m_ops;
    std::shared_ptr<localfolder::Connection> m_connection;
    std::shared_ptr<const explorercopy::DestinationFolder> m_held;
    std::optional<FolderIdentity> m_identity;
    std::optional<FolderIdentity> m_expected;
};

// What the open folder is (see FolderIdentity). Blocking; throws FileSystemError.
FolderIdentity identifyFolder(int folderFd);

// Syncs the file's data and drops its cached pages, so that the next read of it comes
// from the drive, not from memory. Errors are left to that read. Blocking.
void dropCachedPages(const QString &path);

// The plans in the same order, each localFolder target plan without a folder whose
// base path is absolute replaced by a folder plan where `resolve` finds its folder
// (same id, target, root, priority and sizeOnly); others unchanged.
using FolderResolver = std::function<QCoro::Task<std::optional<QString>>(TransferTarget target)>;
QCoro::Task<QList<DestinationPlan>> resolveMacFolders(QList<DestinationPlan> plans, FolderResolver resolve = {});

} // namespace mv::ingest
