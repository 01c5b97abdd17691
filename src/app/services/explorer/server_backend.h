#pragma once

#include "app/data/models/transfer_target.h"
#include "app/services/explorer/explorer_backend.h"

#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>

namespace mv {

class MacSystem;
class Transport;

// A destination kind that has no reader.
class UnsupportedOperation : public std::runtime_error {
public:
    explicit UnsupportedOperation(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// An SFTP or FTP destination read as a source, through the destination's own
// transport in its reader role. One connection serves every operation, one at a
// time in call order; it opens on the first operation and is dropped (closed) after
// any failure or a cancelled copy, so the next operation connects anew. The
// connection goes with the backend.
class ServerBackend : public ExplorerBackend {
public:
    using TransportMaker = std::function<std::unique_ptr<Transport>(const TransferTarget &)>;

    static constexpr int kMaxDepth = 8;
    // Larger pictures are not downloaded for a preview.
    static constexpr std::int64_t kThumbnailLimit = 40LL * 1024 * 1024;

    struct Options {
        TransportMaker transports; // none: buildTransport
        MacSystem *system = nullptr; // the host that makes previews; none: the process's
        QString cacheFolder;         // where previews are kept; empty: "server-thumbs" in the cache folder
    };

    explicit ServerBackend(TransferTarget destination);
    ServerBackend(TransferTarget destination, Options options);
    ~ServerBackend() override;
    ServerBackend(const ServerBackend &) = delete;
    ServerBackend &operator=(const ServerBackend &) = delete;

    const TransferTarget &destination() const;

    QCoro::Task<QList<ExplorerEntry>> list(QString path, std::shared_ptr<CancelToken> token = {}) override;
    // Folders down to kMaxDepth below the base; one that cannot be read is skipped.
    QCoro::Task<QList<ExplorerEntry>> media(std::shared_ptr<CancelToken> token = {}) override;
    // Images and RAW files below kThumbnailLimit, downloaded once per size and date
    // into the cache and handed to the host; none on every failure.
    QCoro::Task<std::optional<QByteArray>> thumbnail(ExplorerEntry entry, int px) override;
    QCoro::Task<> copyFile(ExplorerEntry entry, QString target, CopyProgress progress,
                           std::shared_ptr<CancelToken> token, CopyTap tap, SourceDigest onSourceDigest = {}) override;

    // Whether an entry name is housekeeping a NAS or a file system leaves behind.
    static bool isHousekeeping(const QString &name);
    // "<target id>|<path>|<size>|<local yyyy-MM-dd HH:mm:ss.zzz>", "null" for an absent value.
    static QString cacheKey(const QString &targetId, const ExplorerEntry &entry);
    // The SHA-1 of the key (the low byte of each UTF-16 unit) in hex, and the extension.
    static QString cacheFileName(const QString &targetId, const ExplorerEntry &entry);
    // The name's extension with its dot when it is 1 to 10 ASCII letters or digits;
    // else empty, so a remote name never adds a segment to the cache path.
    static QString cacheExtension(const QString &name);
    static QString defaultCacheFolder();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace mv
