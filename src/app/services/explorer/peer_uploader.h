#pragma once

#include "app/services/explorer/cancel_token.h"
#include "app/services/explorer/copy_state.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace mv {
class HttpClient;
}

namespace mv::explorercopy {

// Sends the staged files of one copy run to a peer's receive server, each in one plain
// POST /api/upload, over one HTTP client that the run closes at its end.
class PeerUploader {
public:
    explicit PeerUploader(PeerDestination destination);
    ~PeerUploader();
    PeerUploader(const PeerUploader &) = delete;
    PeerUploader &operator=(const PeerUploader &) = delete;

    // GET /api/hello with the run's credentials, before anything is read: false when
    // the peer wants its password. Any other answer, or none, lets the run go on; a
    // cancel ends the request at once.
    QCoro::Task<bool> signedIn(std::shared_ptr<CancelToken> token);
    // Uploads `file` to `remotePath` (relative to the peer's inbox). `progress` gets the
    // body's bytes sent so far. Throws CopyCancelled once `token` is cancelled (the
    // request is aborted at once, even with a peer that stopped reading),
    // DestinationAuthRequired on 401, a runtime_error "<peer> replied HTTP <status>:
    // <body>" on another answer than 200 or 201, HttpError or FileSystemError otherwise.
    QCoro::Task<> send(QString file, QString remotePath, std::function<void(std::int64_t sent)> progress,
                       std::shared_ptr<CancelToken> token);
    void close();

private:
    PeerDestination m_destination;
    std::unique_ptr<HttpClient> m_client;
};

} // namespace mv::explorercopy
