/*
 * Paints a fixed-size tile showing the first asset of an album. Construction starts an
 * asynchronous read of that asset, whose thumbnail then comes from the cache or is requested
 * through it. Until an image arrives, or if none does, painting falls back to a plain tile with an
 * icon.
 */
#include "app/ui/albums/album_cover.h"

#include "app/core/launch.h"
#include "app/ui/widgets/app_text.h"

#include <QPainter>
#include <QPainterPath>
#include <QPointer>

namespace mv {

AlbumCover::AlbumCover(std::shared_ptr<photolib::PhotoLibrary> library, photolib::Album album, ThumbnailCache *cache,
                       QWidget *parent)
    : PaintedView(parent), m_cache(cache ? cache : &ThumbnailCache::shared())
{
    setFixedSize(kSide, kSide);
    if (library)
        launch(fetch(std::move(library), std::move(album)), QStringLiteral("media"));
}

AlbumCover::~AlbumCover()
{
    // The thumbnail callback captures a bare `this`, so a request still open must be cancelled
    // before the widget goes.
    if (m_ticket)
        m_ticket->cancel();
}

QCoro::Task<> AlbumCover::fetch(std::shared_ptr<photolib::PhotoLibrary> library, photolib::Album album)
{
    // The read can outlast the widget, so this is checked before `show` is called. The library is
    // held by the coroutine's own parameter meanwhile.
    QPointer<AlbumCover> self(this);
    photolib::AssetList first;
    try {
        // Asks for one asset from offset 0, so the rest of the album is not requested.
        QCoro::Task<photolib::AssetList> reading = library->assetPage(album, 0, 1);
        first = co_await std::move(reading);
    } catch (...) {
        co_return; // the plain tile stays
    }
    if (!self || first.isEmpty() || !first.first())
        co_return;
    show(*first.first());
}

void AlbumCover::show(const photolib::Asset &asset)
{
    m_coverId = asset.id;
    m_asset = ThumbAsset{asset.id, asset.isVideo(), asset.durationUs, asset.subtypes};
    // A cached image is used at once and no request is made.
    if (const std::optional<QImage> cached = m_cache->lookup(asset.id, AssetThumb::kThumbSize)) {
        m_image = *cached;
        update();
        return;
    }
    m_ticket = m_cache->request(asset.id, AssetThumb::kThumbSize, [this](QImage image) {
        // The request has delivered, so the destructor has nothing left to cancel.
        m_ticket.reset();
        m_image = std::move(image);
        update();
    });
}

void AlbumCover::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset keeps the one-pixel outline, which is centred on the path, inside the
    // widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath rounded;
    rounded.addRoundedRect(box, 12, 12);
    if (!m_image.isNull()) {
        p.setClipPath(rounded);
        paintAssetThumb(p, rect(), colors(), m_asset, m_image, AssetThumbLook{.hasImage = true});
        return;
    }
    p.setPen(QPen(argb(colors().divider), 1));
    p.setBrush(argb(colors().raised));
    p.drawPath(rounded);
    paintIcon(p, box, Icons::photoLibrary, 20, argb(colors().faint));
}

} // namespace mv
