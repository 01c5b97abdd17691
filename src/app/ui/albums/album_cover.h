#pragma once

#include "app/ui/widgets/asset_thumb.h"
#include "photolib/photo_library.h"

#include <memory>
#include <optional>

namespace mv {

// An album's first item as a 48 × 48 rounded tile; a plain tile with a photo icon
// while it is fetched, or when the album gives none.
class AlbumCover : public PaintedView {
    Q_OBJECT
public:
    static constexpr int kSide = 48;
    AlbumCover(std::shared_ptr<photolib::PhotoLibrary> library, photolib::Album album, ThumbnailCache *cache = nullptr,
               QWidget *parent = nullptr);
    ~AlbumCover() override;
    // The first item's id once known.
    const std::optional<QString> &coverId() const { return m_coverId; }
    bool hasImage() const { return !m_image.isNull(); }
    QSize sizeHint() const override { return {kSide, kSide}; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QCoro::Task<> fetch(std::shared_ptr<photolib::PhotoLibrary> library, photolib::Album album);
    void show(const photolib::Asset &asset);

    ThumbnailCache *m_cache;
    std::optional<QString> m_coverId;
    ThumbAsset m_asset;
    QImage m_image;
    std::shared_ptr<ThumbnailRequest> m_ticket;
};

} // namespace mv
