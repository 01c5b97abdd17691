/*
 * Declares a tile for one photo or video in three parts: plain data for the asset and its look, a
 * paint function that takes all it draws from as arguments, and the widget that keeps the asset,
 * its image, the pending request and the press state between events.
 */
#pragma once

// The photo tile of the library grid.

#include "app/ui/widgets/painted.h"
#include "app/ui/widgets/thumbnail_cache.h"

#include <QImage>

#include <functional>
#include <memory>

namespace mv {

// What a tile shows of a photo-library asset.
struct ThumbAsset {
    QString id;
    bool video = false;
    std::int64_t durationUs = 0;
    std::uint32_t subtypes = 0; // bit value 8: live photo
    // Tests one bit, whatever the others hold: subtypes 10 (8 + 2) is a live photo, 7 (4 + 2 + 1)
    // is not.
    bool livePhoto() const { return (subtypes & 8u) != 0; }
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
    // Refers to the tile's own member, so the reference must not be kept beyond the tile's life.
    const ThumbAsset &asset() const { return m_asset; }
    bool hasImage() const { return !m_image.isNull(); }
    bool broken() const { return m_broken; }
    // Answered from the ticket alone: it stays true for as long as m_ticket is held, so whatever
    // ends a request must also reset the ticket.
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
    // No defaults here, unlike the flags below: a constructor has to set all three.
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
