/*
 * Turns a canvas size and a scan's progress into a tile grid, a number of filled tiles and a
 * caption. The functions keep no state: the share from scanFraction can go into mosaicLayout,
 * whose result then places each tile by its index.
 */
#include "app/state/devices/scan_mosaic.h"

#include <algorithm>
#include <cmath>

namespace mv {

QRectF MosaicLayout::tileRect(int i) const {
    return QRectF(kInset + columnOf(i) * (tileWidth + kGap), rowOf(i) * (tileHeight + kGap), tileWidth, tileHeight);
}

MosaicLayout mosaicLayout(double width, double height, std::optional<double> fraction) {
    MosaicLayout m;
    const double span = width - 2 * MosaicLayout::kInset;
    // Below this the tiles would have no width, and the rows would divide by it.
    if (span <= 0 || height <= 0)
        return m;
    // A 400 × 500 canvas has a span of 360, so ceil(360 / 128) gives 3 columns of (360 - 10) / 3 ≈
    // 116.7, and tiles about 162 high. 500 / 167 rounds up to 3 rows; the spare row makes 12
    // tiles, 6 of them filled at 0.5.
    m.columns = std::max(1, static_cast<int>(std::ceil(span / MosaicLayout::kColumnWidth)));
    m.tileWidth = (span - MosaicLayout::kGap * (m.columns - 1)) / m.columns;
    if (m.tileWidth <= 0)
        return MosaicLayout{};
    m.tileHeight = m.tileWidth / MosaicLayout::kAspect;
    m.rows = static_cast<int>(std::ceil(height / (m.tileHeight + MosaicLayout::kGap)));
    m.tiles = m.columns * (m.rows + 1);
    if (fraction)
        m.filled = static_cast<int>(std::lround(std::clamp(*fraction, 0.0, 1.0) * m.tiles));
    return m;
}

std::optional<double> scanFraction(const std::optional<ScanProgress> &progress) {
    if (!progress)
        return std::nullopt;
    const int total = progress->total.value_or(0);
    if (total < 1)
        return std::nullopt;
    // The cast comes before the division, since whole numbers would give 0 until the scan ends. A
    // count past the total is held at 1.
    return std::clamp(static_cast<double>(progress->done.value_or(0)) / total, 0.0, 1.0);
}

QString scanCaption(const std::optional<ScanProgress> &progress, const QString &label) {
    if (progress) {
        if (progress->stage == QLatin1String("listing"))
            return QStringLiteral("Reading the roll");
        if (progress->stage == QLatin1String("sizing"))
            return QStringLiteral("Sizing and dating files");
        if (progress->stage == QLatin1String("arranging"))
            return QStringLiteral("Arranging by date");
        if (progress->stage == QLatin1String("indexing"))
            return QStringLiteral("Reading the phone\u2019s photo index");
    }
    return label;
}

} // namespace mv
