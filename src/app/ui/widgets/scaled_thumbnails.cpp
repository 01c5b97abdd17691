/*
 * Scales a picture to cover a tile, crops it to the middle and keeps the result by id, so that
 * later paints at the same size and ratio reuse it.
 */
#include "app/ui/widgets/scaled_thumbnails.h"

#include <QPainter>

#include <algorithm>

namespace mv {

ScaledThumbnails::ScaledThumbnails(std::int64_t capacityBytes)
    : m_cache(static_cast<qsizetype>(std::max<std::int64_t>(0, capacityBytes))) {}

QImage ScaledThumbnails::scaled(const QString &id, const QImage &source, QSize size, qreal ratio) {
    if (source.isNull() || size.isEmpty())
        return {};
    const QSize device = (QSizeF(size) * ratio).toSize();
    if (device != m_device || ratio != m_ratio) {
        m_cache.clear();
        m_device = device;
        m_ratio = ratio;
    }
    // The cache key identifies the source's pixels, so a new picture under the same id misses here
    // and replaces the old entry below.
    if (const Entry *entry = m_cache.object(id); entry && entry->sourceKey == source.cacheKey())
        return entry->image;
    // Cover the size, then keep its middle.
    // Drawn as a painter draws the picture into a tile, so that it looks the same.
    QImage image(device, source.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    image.fill(Qt::transparent);
    {
        // A 400 × 300 source for a 100 × 100 tile becomes about 133 × 100, drawn from x = -16.7 so
        // both sides lose the same.
        const QSizeF covering = QSizeF(source.size()).scaled(QSizeF(device), Qt::KeepAspectRatioByExpanding);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRectF(QPointF((device.width() - covering.width()) / 2, (device.height() - covering.height()) / 2),
                                 covering),
                          source);
    }
    // Set after painting, which works in device pixels.
    image.setDevicePixelRatio(ratio);
    m_cache.insert(id, new Entry{source.cacheKey(), image}, static_cast<qsizetype>(image.sizeInBytes()));
    return image;
}

} // namespace mv
