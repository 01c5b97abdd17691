/*
 * Shows a vertically scrolled grid whose geometry lives in one layout object, m_layout, in content
 * coordinates. A change of sections, padding or viewport width lays that object out again, then
 * resets the scroll range and asks for a repaint. Painting and hit testing both turn viewport
 * positions into content positions by adding the scroll value, then ask the layout what lies
 * there. Subclasses supply the sections and draw the pieces through the hooks.
 */
#include "app/ui/widgets/sectioned_grid.h"

#include "app/ui/widgets/app_theme.h"

#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSet>

namespace mv {

SectionedGrid::SectionedGrid(QWidget *parent) : QAbstractScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    verticalScrollBar()->setSingleStep(40);
}

int SectionedGrid::scrollTop() const { return verticalScrollBar()->value(); }

QList<qsizetype> SectionedGrid::tilesNearView(int margin) const {
    const int top = scrollTop();
    const int height = viewport()->height();
    QList<qsizetype> order;
    QSet<qsizetype> seen;
    // Keeps the first sighting of each tile. A row straddling two bands is reported by both, so
    // without `seen` its tiles would be listed twice.
    const auto collect = [&](int from, int to) {
        for (const GridSpan &span : m_layout.spansIn(from, to))
            for (qsizetype i = span.first; i <= span.last; ++i)
                if (!seen.contains(i)) {
                    seen.insert(i);
                    order.append(i);
                }
    };
    collect(top, top + height);
    collect(top + height, top + height + margin);
    collect(top - margin, top);
    return order;
}

QRect SectionedGrid::visibleContent() const {
    return QRect(0, scrollTop(), viewport()->width(), viewport()->height());
}

QPoint SectionedGrid::toContent(QPoint viewportPoint) const { return viewportPoint + QPoint(0, scrollTop()); }

GridHit SectionedGrid::hitAt(QPoint viewportPoint) const { return m_layout.hitTest(toContent(viewportPoint)); }

void SectionedGrid::reveal(const QRect &r, int margin) {
    if (r.isEmpty())
        return;
    QScrollBar *bar = verticalScrollBar();
    const int top = bar->value(), bottom = top + viewport()->height();
    // The top edge is tested first, so a rectangle taller than the viewport is shown from its top.
    // The scroll bar clamps either target to its range.
    if (r.top() - margin < top)
        bar->setValue(r.top() - margin);
    else if (r.bottom() + margin > bottom)
        bar->setValue(r.bottom() + margin - viewport()->height());
}

void SectionedGrid::relayout() {
    m_layout.layout(viewport()->width());
    updateRange();
}

void SectionedGrid::setSections(QList<GridSection> sections, int footerHeight, int endSpace) {
    m_layout.setSections(std::move(sections), footerHeight, endSpace);
    // Calls the layout directly rather than relayout(), so an override of relayout() may call
    // setSections() without recursing.
    m_layout.layout(viewport()->width());
    updateRange();
}

void SectionedGrid::setPadding(QMargins padding) {
    m_layout.setPadding(padding);
    m_layout.layout(viewport()->width());
    updateRange();
}

void SectionedGrid::updateRange() {
    verticalScrollBar()->setPageStep(viewport()->height());
    // Content 1000 high in a viewport of 600 scrolls from 0 to 400; content shorter than the
    // viewport gives 0 to 0. Shrinking the range also pulls the current value back inside it.
    verticalScrollBar()->setRange(0, std::max(0, m_layout.height() - viewport()->height()));
    viewport()->update();
}

void SectionedGrid::resizeEvent(QResizeEvent *e) {
    QAbstractScrollArea::resizeEvent(e);
    relayout();
}

void SectionedGrid::scrollContentsBy(int, int) { viewport()->update(); }

void SectionedGrid::paintBackground(QPainter &p, const QRect &viewportRect) {
    p.fillRect(viewportRect, argb(AppColors::of(this).background));
}

void SectionedGrid::paintEvent(QPaintEvent *e) {
    QPainter p(viewport());
    // Drawn before the translation below, so this hook alone works in viewport coordinates.
    paintBackground(p, e->rect());
    const int scroll = scrollTop();
    // The band of content this frame exposes.
    const int top = scroll + e->rect().top();
    // QRect::bottom() is the last row inside, so one is added to make the band half open: scroll
    // 300 with rows 10 to 59 exposed gives 310 to 360.
    const int bottom = scroll + e->rect().bottom() + 1;
    p.translate(0, -scroll);
    for (int s : m_layout.sectionsIn(top, bottom)) {
        const QRect header = m_layout.headerRect(s);
        if (!header.isEmpty() && header.bottom() >= top && header.top() < bottom)
            paintHeader(p, s, header);
    }
    // Tile indexes run on across sections; subtracting placed.first gives the position within the
    // section, which tileIn needs.
    for (const GridSpan &span : m_layout.spansIn(top, bottom)) {
        const PlacedSection &placed = m_layout.placed(span.section);
        for (qsizetype i = span.first; i <= span.last; ++i)
            paintTile(p, i, GridSections::tileIn(placed, i - placed.first));
    }
    const QRect footer = m_layout.footerRect();
    if (!footer.isEmpty() && footer.bottom() >= top && footer.top() < bottom)
        paintFooter(p, footer);
    paintOver(p, QRect(0, top, viewport()->width(), bottom - top));
    p.end();
    framePainted();
}

} // namespace mv
