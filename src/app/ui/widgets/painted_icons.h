#pragma once

// Icons drawn outside a view of their own: an icon tile inside a painted row, and an
// icon for a stock button.

#include "app/ui/widgets/app_icon.h"

#include <optional>

class QIcon;

namespace mv {

// The icon tile's look (IconTile) drawn into the square `box`.
void paintIconTile(QPainter &p, const QRectF &box, const KitIcon &icon, std::optional<Argb> tint,
                   const AppPalette &palette);

// The icon `px` square in `color`.
QIcon kitQIcon(const KitIcon &icon, const QColor &color, double px = 18);

} // namespace mv
