/*
 * Turns a press, pointer moves and the scroll offset into a rectangle and a selection. The origin
 * is kept in content coordinates and the pointer in viewport coordinates, so scrolling under a
 * still pointer stretches the rectangle.
 */
#include "app/state/devices/marquee_drag.h"

#include <QLineF>

#include <algorithm>

namespace mv {

void MarqueeDrag::down(QPointF viewportPoint, double scroll, bool additive, const EntrySelection &selection) {
    m_origin = viewportPoint + QPointF(0, scroll);
    m_point = viewportPoint;
    m_base = additive ? selection : EntrySelection();
    // The old entries go but the anchor stays in the base.
    if (!additive)
        m_base.anchor = selection.anchor;
    m_dragging = false;
}

bool MarqueeDrag::move(QPointF viewportPoint, double scroll) {
    if (!m_origin)
        return false;
    m_point = viewportPoint;
    if (!m_dragging && QLineF(*m_origin, viewportPoint + QPointF(0, scroll)).length() >= kMarqueeThreshold)
        m_dragging = true;
    return m_dragging;
}

void MarqueeDrag::end() {
    m_origin.reset();
    m_dragging = false;
    m_base = {};
}

QRectF MarqueeDrag::rect(double scroll) const {
    if (!m_origin || !m_dragging)
        return {};
    // Normalized because a drag up or left has negative size: from (50, 50) to (20, 30) becomes 30
    // by 20 at (20, 30).
    return QRectF(*m_origin, m_point + QPointF(0, scroll)).normalized();
}

EntrySelection MarqueeDrag::apply(const GridSections &layout, const EntryOrder &display, double scroll) const {
    QList<ExplorerEntry> hits;
    for (qsizetype index : layout.entriesIn(rect(scroll))) {
        if (index < display.size())
            hits.append(display[index]);
    }
    return withHits(m_base, hits);
}

double MarqueeDrag::scrolled(double scroll, double maxScroll, double viewportHeight) const {
    if (!m_dragging)
        return scroll;
    const double step = autoScrollStep(m_point.y(), viewportHeight);
    return std::clamp(scroll + step, 0.0, std::max(0.0, maxScroll));
}

} // namespace mv
