#pragma once

// What a Drive transport's operations share, and the requests they are made of.
// Operations hold their own reference, so a transport that goes away while they
// wait leaves them a state that is still there.

#include "app/core/async_mutex.h"
#include "app/core/result.h"
#include "app/data/models/json.h"
#include "app/data/models/transfer_target.h"
#include "app/services/transport/cloud/service_wait.h"
#include "app/services/transport/drive/drive_transport.h"
#include "app/services/transport/drive/google_oauth.h"
#include "app/services/transport/http/http_client.h"
#include "app/services/transport/upload_request.h"
#include "clock/clock.h"

#include <QHash>
#include <QStringList>
#include <QUrl>

#include <exception>
#include <memory>
#include <optional>

namespace mv::drive {

struct DriveState {
    DriveState(TransferTarget target, QUrl apiBase, QUrl tokenEndpoint, DriveOptions options);

    const TransferTarget target;
    const QUrl apiBase;
    const QStringList base;                  // the destination folder's segments
    const std::optional<QString> sharedDrive; // the bucket, when there is one
    const qint64 chunkSize;
    HttpClient client;
    GoogleOAuth oauth;
    // The waits Drive asks for; close cuts them.
    const std::shared_ptr<ServiceWaits> waits;

    std::optional<QString> accessToken;
    // Grows on every connect and close: answers that arrive later are not kept.
    quint64 generation = 0;
    // Folder path from the drive's root (base included) → Drive id.
    QHash<QString, QString> folderIds;
    // Folder creation runs one at a time: Drive allows two folders of one name.
    AsyncMutex folderLock;
    AsyncMutex refreshLock;
    // The last refused renewal, so that callers holding the same token fail alike.
    std::optional<QString> refusedToken;
    std::exception_ptr refusal;
};

using State = std::shared_ptr<DriveState>;

// Which "not now" answers an API request waits out and sends again: rate limits
// always, server errors only where sending twice does no harm.
enum class Repeat { afterRateLimits, afterServerErrorsToo };

// An API request with the access token. A 401 renews the token (one renewal for
// every caller that held the same token) and the request goes once more. An answer
// that means "not now" is waited out (a bounded number of times, then a DriveError
// says so).
QCoro::Task<HttpResponse> apiRequest(State s, QByteArray method, QUrl url, HttpHeaders headers, HttpBody body,
                                     Repeat repeat = Repeat::afterRateLimits);
// The first file or folder named `name` directly in `parent`; none when there is none.
QCoro::Task<std::optional<Json>> findChild(State s, QString parent, QString name, bool folder);
// The id of the folder at `path` below the destination folder; none when one is
// missing and `create` is false.
QCoro::Task<std::optional<QString>> folderId(State s, QString path, bool create);
// The metadata of the file at `path` below the destination folder, or none.
QCoro::Task<std::optional<Json>> fileAt(State s, QString path);
// The resumable upload of a file whose path was checked.
QCoro::Task<Result<QString>> uploadFile(State s, UploadRequest request, QString path, ProgressCallback onProgress);

// "root", or the shared drive's id.
QString rootId(const DriveState &s);
// Query items for file searches and folder listings, and for everything else that
// names an item.
QList<std::pair<QString, QString>> listingScope(const DriveState &s);
QList<std::pair<QString, QString>> allDrivesFlag(const DriveState &s);

} // namespace mv::drive
