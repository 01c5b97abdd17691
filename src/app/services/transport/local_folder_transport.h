#pragma once

#include "app/services/transport/local_folder_connection.h"
#include "app/services/transport/transport.h"

#include <functional>
#include <memory>
#include <optional>

namespace mv {

// The transport of a folder on this computer or on a drive attached to it: a folder
// picked by absolute path (found again on its volume when that was mounted
// elsewhere), or a path inside the user's Documents folder. Copies go through a
// hidden partial that is synced and then renamed onto the final name.
class LocalFolderTransport : public DirectoryTransport {
public:
    // Finds a picked folder again; none when it is not there.
    using FolderResolver = std::function<QCoro::Task<std::optional<QString>>(TransferTarget target)>;

    // `resolver` defaults to the host bridge's volume search.
    explicit LocalFolderTransport(TransferTarget target, FolderResolver resolver = {});
    ~LocalFolderTransport() override;

    QCoro::Task<Result<void>> connect() override;
    QCoro::Task<Result<QString>> test() override;
    QCoro::Task<bool> exists(QString path) override;
    QCoro::Task<Result<QString>> upload(UploadRequest request, ProgressCallback onProgress) override;
    QCoro::Task<Result<QString>> uploadToFreeName(UploadRequest request, std::shared_ptr<CollisionClaims> claims,
                                                  ProgressCallback onProgress) override;
    QCoro::Task<std::optional<VerifyResult>> verify(QString path, QString remote, VerifyInput input) override;
    QCoro::Task<std::optional<qint64>> freeSpace() override;
    QCoro::Task<> close() override;
    QCoro::Task<Result<void>> ensureDirectory(QString dir) override;

    // The connected folder; none before connect and after close.
    std::optional<QString> folder() const;

private:
    QString notConnectedMessage() const;

    FolderResolver m_resolver;
    std::shared_ptr<localfolder::Connection> m_connection;
};

} // namespace mv
