#pragma once

// The photo tile of the library grid, and the thumbnail cache behind it.

#include "app/ui/widgets/painted.h"

#include <QImage>

#include <functional>
#include <list>
#include <memory>
#include <unordered_map>

namespace mv {

// What a tile shows of a photo-library asset.
struct ThumbAsset {
    QString id;
    bool video = false;
    std::int64_t durationUs = 0;
    std::uint32_t subtypes = 0; // bit value 8: live photo
    bool livePhoto() const { return (subtypes & 8u) != 0; }
};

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

struct AssetThumbLook {
    bool hasImage = false;
    bool broken = false;
    bool selected = false, selecting = false, sent = false;
    double selection = 0; // the selection circle's animation, 0..1
};

// The tile's layers over `box`, bottom to top.
void paintAssetThumb(QPainter &p, const QRectF &box, const AppPalette &palette, const ThumbAsset &asset,
                     const QImage &image, const AssetThumbLook &look);

class AssetThumb : public PaintedView {
    Q_OBJECT
public:
    AssetThumb(ThumbAsset asset, bool selected, bool selecting, bool sent, std::function<void()> onTap,
               std::function<void()> onLongPress, ThumbnailCache *cache = nullptr, QWidget *parent = nullptr);
    ~AssetThumb() override;
    void setAsset(const ThumbAsset &asset);
    void setFlags(bool selected, bool selecting, bool sent);
    const ThumbAsset &asset() const { return m_asset; }
    bool hasImage() const { return !m_image.isNull(); }
    bool broken() const { return m_broken; }
    bool loading() const { return m_ticket != nullptr; }
    static QString durationText(std::int64_t durationUs);
    static constexpr int kThumbSize = 280;
    QSize sizeHint() const override { return {120, 120}; }

protected:
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override;
    void mousePressEvent(QMouseEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void keyPressEvent(QKeyEvent *) override;

private:
    void load();
    ThumbAsset m_asset;
    bool m_selected, m_selecting, m_sent;
    std::function<void()> m_onTap, m_onLongPress;
    ThumbnailCache *m_cache;
    QImage m_image;
    bool m_broken = false;
    std::shared_ptr<ThumbnailRequest> m_ticket;
    std::shared_ptr<TimerHandle> m_longPress;
    bool m_longPressed = false;
    bool m_pressed = false;
    Tween m_selection{0, std::chrono::milliseconds(120), motion::Curve::easeOut};
    FrameRequest m_frames;
};

} // namespace mv
