#pragma once

// The geometry and the words of the scanning placeholder, apart from its painting.

#include "app/services/explorer/explorer_backend.h"

#include <QRectF>
#include <QString>

#include <optional>

namespace mv {

// Portrait tiles in columns across a W × H canvas, one row more than the height needs.
struct MosaicLayout {
    int columns = 0;
    int rows = 0; // rows the height needs; rows + 1 are laid out
    double tileWidth = 0;
    double tileHeight = 0;
    int tiles = 0;
    int filled = 0; // the first tiles, filled by the fraction

    static constexpr double kInset = 20, kGap = 5, kAspect = 0.72, kColumnWidth = 128;

    // Tile i, row after row from the top.
    QRectF tileRect(int i) const;
    int columnOf(int i) const { return columns > 0 ? i % columns : 0; }
    int rowOf(int i) const { return columns > 0 ? i / columns : 0; }
};

// The layout for a canvas; none (no tiles) when it is 40 wide or less, or has no height.
MosaicLayout mosaicLayout(double width, double height, std::optional<double> fraction);

// done / total within 0..1 when total is at least 1 (a missing number counts 0).
std::optional<double> scanFraction(const std::optional<ScanProgress> &progress);
// What the stage says, else `label`.
QString scanCaption(const std::optional<ScanProgress> &progress, const QString &label);

} // namespace mv
