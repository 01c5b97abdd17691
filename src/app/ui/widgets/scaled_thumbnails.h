#pragma once

#include <QCache>
#include <QImage>
#include <QSize>
#include <QString>

#include <cstdint>

namespace mv {

// Thumbnails scaled once to the size a view paints them at, so that a repaint copies
// pixels instead of smoothly scaling every tile again. Bounded by bytes, the least
// recently used going first. A new size or pixel ratio drops every entry (they all
// have the old one); an entry is made again when its source image is another one.
class ScaledThumbnails {
public:
    static constexpr std::int64_t kDefaultCapacity = 48LL * 1024 * 1024;
    explicit ScaledThumbnails(std::int64_t capacityBytes = kDefaultCapacity);

    // `source` scaled to cover `size` (logical pixels) at `ratio`, centred and cropped
    // to it, with that pixel ratio set. Null for a null source.
    QImage scaled(const QString &id, const QImage &source, QSize size, qreal ratio);

    std::int64_t bytes() const { return m_cache.totalCost(); }
    int count() const { return static_cast<int>(m_cache.count()); }
    void clear() { m_cache.clear(); }

private:
    struct Entry {
        qint64 sourceKey = 0;
        QImage image;
    };
    QCache<QString, Entry> m_cache;
    QSize m_device;
    qreal m_ratio = 0;
};

} // namespace mv
