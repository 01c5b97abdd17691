#pragma once

#include "app/state/common/grid_sections.h"

#include <QAbstractScrollArea>

namespace mv {

// A scroll area of sections, each an optional header over rows of equal tiles, laid
// out by `GridSections` and painted through hooks: no widget per tile, and only the
// headers, tiles and footer the frame's exposed band reaches are painted. Subclasses
// give the sections (`relayout` runs on every width change) and paint the pieces.
class SectionedGrid : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit SectionedGrid(QWidget *parent = nullptr);

    const GridSections &layout() const { return m_layout; }
    int contentHeight() const { return m_layout.height(); }
    int scrollTop() const;
    // The content rectangle the viewport shows.
    QRect visibleContent() const;
    QPoint toContent(QPoint viewportPoint) const;
    // The header or tile under a viewport point.
    GridHit hitAt(QPoint viewportPoint) const;
    // Scrolls by the least amount that shows `contentRect` whole, with `margin` around.
    void reveal(const QRect &contentRect, int margin = 0);
    // The tiles in view, then those within `margin` below it, then above it, each once:
    // the order in which pictures are worth asking for.
    QList<qsizetype> tilesNearView(int margin) const;

protected:
    // Lays the grid out at the viewport's width; the default keeps the sections.
    virtual void relayout();
    // Sets the sections and lays them out at the viewport's width.
    void setSections(QList<GridSection> sections, int footerHeight = 0, int endSpace = 0);
    // Empty space round the headers, rows and footer; none by default.
    void setPadding(QMargins padding);

    // The hooks, in content coordinates, in this order.
    virtual void paintBackground(QPainter &p, const QRect &viewportRect);
    virtual void paintHeader(QPainter &, int /*section*/, const QRect & /*box*/) {}
    virtual void paintTile(QPainter &, qsizetype /*index*/, const QRect & /*box*/) {}
    virtual void paintFooter(QPainter &, const QRect & /*box*/) {}
    // Over everything else (a focus mark, a marquee).
    virtual void paintOver(QPainter &, const QRect & /*band*/) {}
    // After each frame, the painter closed.
    virtual void framePainted() {}

    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void updateRange();
    GridSections m_layout;
};

} // namespace mv
