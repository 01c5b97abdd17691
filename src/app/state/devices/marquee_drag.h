#pragma once

// A selection marquee dragged over a sectioned grid: it starts once the pointer is
// 6 points from where it went down, covers every laid-out entry under it (also
// those scrolled out of view while it is held at an edge), and gives the selection
// it started from followed by its hits.

#include "app/state/common/grid_sections.h"
#include "app/state/devices/device_grid_rules.h"

#include <QPointF>
#include <QRectF>

#include <optional>

namespace mv {

class MarqueeDrag {
public:
    // A primary-button press. `additive`: shift or Ctrl held, so the hits join the
    // selection of this moment; otherwise they replace it.
    void down(QPointF viewportPoint, double scroll, bool additive, const EntrySelection &selection);
    // A move; true while dragging (from 6 points on). Ignored without a press.
    bool move(QPointF viewportPoint, double scroll);
    // Pointer up or cancel.
    void end();

    bool pressed() const { return m_origin.has_value(); }
    bool dragging() const { return m_dragging; }
    // Between the origin and the pointer, in content coordinates; empty unless dragging.
    QRectF rect(double scroll) const;
    // The base followed by the entries of `display` whose tiles the marquee overlaps.
    EntrySelection apply(const GridSections &layout, const EntryOrder &display, double scroll) const;
    // One 16 ms tick of the scroll at an edge: the new offset, between 0 and `maxScroll`.
    double scrolled(double scroll, double maxScroll, double viewportHeight) const;

private:
    std::optional<QPointF> m_origin; // content coordinates
    QPointF m_point;                 // viewport coordinates
    EntrySelection m_base;
    bool m_dragging = false;
};

} // namespace mv
