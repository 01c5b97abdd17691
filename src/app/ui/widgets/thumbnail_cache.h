#pragma once

// Thumbnails of the grids: where they come from, and the cache that holds them decoded.
// No widget: the device grid's picture source and its tests use it without a screen.

#include <QImage>
#include <QString>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace mv {

class ThumbnailRequest {
public:
    virtual ~ThumbnailRequest() = default;
    virtual void cancel() = 0;
};

// Where thumbnails come from (the photo library). Answers once, on the main thread,
// with the image or a null image on failure, unless cancelled first.
class ThumbnailSource {
public:
    virtual ~ThumbnailSource() = default;
    virtual std::shared_ptr<ThumbnailRequest> requestThumbnail(const QString &assetId, int size,
                                                               std::function<void(QImage)> done) = 0;
};

// Decoded thumbnails, bounded by their bytes (least recently used go first). Tiles
// asking for the same image share one source request; when every tile that asked
// has gone, the source request is cancelled.
class ThumbnailCache {
public:
    static constexpr std::int64_t kDefaultCapacity = 192LL * 1024 * 1024;
    explicit ThumbnailCache(std::int64_t capacityBytes = kDefaultCapacity);
    ~ThumbnailCache();

    static ThumbnailCache &shared();
    void setSource(ThumbnailSource *source) { m_source = source; }
    ThumbnailSource *source() const { return m_source; }

    std::optional<QImage> lookup(const QString &assetId, int size);
    // `done` gets the image (null on failure) unless the ticket was cancelled first.
    std::shared_ptr<ThumbnailRequest> request(const QString &assetId, int size, std::function<void(QImage)> done);

    std::int64_t bytes() const { return m_bytes; }
    std::int64_t capacity() const { return m_capacity; }
    int count() const { return static_cast<int>(m_entries.size()); }
    int pendingRequests() const { return static_cast<int>(m_pending.size()); }
    void clear();

private:
    struct Pending;
    class Ticket;
    void insert(const QString &key, const QImage &img);
    void withdraw(const QString &key, Ticket *ticket);
    void deliver(const QString &key, const QImage &img);
    struct Entry {
        QImage image;
        std::int64_t bytes;
        std::list<QString>::iterator pos;
    };
    std::int64_t m_capacity;
    std::int64_t m_bytes = 0;
    std::list<QString> m_lru; // front: most recent
    std::unordered_map<QString, Entry> m_entries;
    std::unordered_map<QString, std::shared_ptr<Pending>> m_pending;
    ThumbnailSource *m_source = nullptr;
};

} // namespace mv
