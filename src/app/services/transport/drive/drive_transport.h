#pragma once

#include "app/services/transport/drive/google_oauth.h"
#include "app/services/transport/transport.h"
#include "clock/clock.h"

#include <QList>
#include <QStringList>
#include <QUrl>

#include <memory>

namespace mv {

namespace drive {
struct DriveState;
}

// What tests change of a DriveTransport; buildTransport takes the defaults.
struct DriveOptions {
    // Times the waits Drive asks for (none: the system's clock).
    Clock *clock = nullptr;
    // The bytes of one chunk of a resumable upload: a multiple of 256 KiB.
    qint64 chunkSize = 8 * 1024 * 1024;
};

// A shared drive the account can see.
struct SharedDrive {
    QString id;
    QString name;

    friend bool operator==(const SharedDrive &, const SharedDrive &) = default;
};

// The destination kind "drive": files go into a folder of the user's Google Drive,
// or of a shared drive, through resumable uploads of 8 MiB chunks; copies are
// compared with the checksums Drive keeps. The refresh token is the destination's
// password, the shared drive's id its bucket, the access level its endpoint. Resume
// token: {"drive":1,"uri":…,"size":…}. Rate limits, and server errors where a
// repeat is harmless, are waited out a bounded number of times; a chunk so refused
// goes on from where Drive says the upload stands.
class DriveTransport : public Transport {
public:
    // Google's API host; only tests pass another.
    static QUrl defaultApiBase();

    explicit DriveTransport(TransferTarget target, QUrl apiBase = defaultApiBase(),
                            QUrl tokenEndpoint = GoogleOAuth::defaultTokenEndpoint(), DriveOptions options = {});
    ~DriveTransport() override;

    // Asks for a new access token.
    QCoro::Task<Result<void>> connect() override;
    // Connects, reads the free space and makes the destination folder.
    QCoro::Task<Result<QString>> test() override;
    // Whether a file (not a folder) of that name is in that folder.
    QCoro::Task<bool> exists(QString path) override;
    // Ok carries the Drive file id. A file of the same name is replaced.
    QCoro::Task<Result<QString>> upload(UploadRequest request, ProgressCallback onProgress) override;
    QCoro::Task<std::optional<VerifyResult>> verify(QString path, QString remote, VerifyInput input) override;
    // Free bytes of My Drive; none with a shared drive or without a limit. Drive's
    // refusals are thrown.
    QCoro::Task<std::optional<qint64>> freeSpace() override;
    // Deletes the upload session a resume token names; never fails.
    QCoro::Task<> abandon(QString resumeToken) override;
    // Forgets the access token and the folder ids and cuts the requests in flight;
    // the transport can connect again.
    QCoro::Task<> close() override;

    // For the destination editor's pickers; both throw what Drive refuses.
    // The shared drives the account sees, in Drive's order (the first 100).
    QCoro::Task<QList<SharedDrive>> sharedDrives();
    // The names of the folders directly inside `path` ("/"-separated from the root of
    // the drive, whatever the base path), by name; empty when a folder on the way is
    // missing.
    QCoro::Task<QStringList> folders(QString path);
    // The sign-in covers the whole Drive (the endpoint field is "drive"), not only
    // what this program made.
    bool fullAccess() const;

    static constexpr qint64 kChunkSize = DriveOptions{}.chunkSize;

private:
    std::shared_ptr<drive::DriveState> m_state;
};

} // namespace mv
