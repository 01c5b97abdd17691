#pragma once

#include "app/services/discovery/peer.h"
#include "app/services/explorer/explorer_backend.h"

#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

namespace mv {

class HttpClient;
struct HttpResponse;

// The peer asks for its receive user name and password.
class PeerAuthRequired : public std::runtime_error {
public:
    PeerAuthRequired() : std::runtime_error("This device needs its receive password.") {}
};

// The peer refuses its library: sharing off, no access to its own photos, or a
// version without library sharing.
class PeerAccessDenied : public std::runtime_error {
public:
    PeerAccessDenied(const QString &message, bool noPhotoAccess)
        : std::runtime_error(message.toStdString()), message(message), noPhotoAccess(noPhotoAccess) {}
    QString message;
    bool noPhotoAccess;
};

// The library another running instance shares: its albums are the folders, its assets
// the files, its all-photos album the media roll. Entry paths: the album id, then "/"
// and the asset id, each percent-encoded as a URI component.
class PeerBackend : public ExplorerBackend {
public:
    static constexpr int kPageSize = 500;
    // Full pages that make the roll's limit; no listing asks for more.
    static constexpr int kMaxPages = kMediaLimit / kPageSize;
    // What a listing keeps of a peer's answers. An item whose id is longer than a path
    // (the folder library's ids are relative paths) or whose name is longer than any
    // file's (255 characters of up to four bytes) is left out; and a listing ends once
    // the paths and names it keeps take this much memory, all together.
    static constexpr qsizetype kMaxIdBytes = 4096;
    static constexpr qsizetype kMaxNameBytes = 1020;
    static constexpr qsizetype kMaxListingTextBytes = qsizetype(32) << 20;

    struct Options {
        // The whole answer of a listing or thumbnail request must arrive within this.
        std::chrono::milliseconds requestDeadline{std::chrono::seconds(20)};
    };

    PeerBackend(Peer peer, std::optional<QString> user, std::optional<QString> password, Options options);
    PeerBackend(Peer peer, std::optional<QString> user, std::optional<QString> password);
    // Ends every request still running.
    ~PeerBackend() override;
    PeerBackend(const PeerBackend &) = delete;
    PeerBackend &operator=(const PeerBackend &) = delete;

    const Peer &peer() const { return m_peer; }

    QCoro::Task<QList<ExplorerEntry>> list(QString path, std::shared_ptr<CancelToken> token = {}) override;
    // The peer's all-photos album (else its first), newest first; the token is checked
    // between pages.
    QCoro::Task<QList<ExplorerEntry>> media(std::shared_ptr<CancelToken> token = {}) override;
    // None on every failure.
    QCoro::Task<std::optional<QByteArray>> thumbnail(ExplorerEntry entry, int px) override;
    // Streams the original into `target`; a cancel aborts the request at once, even one
    // that stopped sending.
    QCoro::Task<> copyFile(ExplorerEntry entry, QString target, CopyProgress progress,
                           std::shared_ptr<CancelToken> token, CopyTap tap, SourceDigest onSourceDigest = {}) override;

    // Refuses the peer's answer by its status: PeerAuthRequired, PeerAccessDenied or
    // an HTTP error "HTTP <status>: <body>"; below 400 nothing.
    static void checkStatus(const HttpResponse &response, const QString &peerName);

    // What a request needs, shared with the requests still running when the backend goes.
    struct Context;

private:
    std::shared_ptr<const Context> m_context;
    Peer m_peer;
    std::shared_ptr<HttpClient> m_client;
};

} // namespace mv
