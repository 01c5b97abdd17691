// The sectioned grid's arithmetic against a plain scan of every rectangle it lays out.

#include "app/state/common/grid_sections.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

namespace mv {
namespace {

GridSection withHeader(qsizetype count, int maxWidth, int gap, double widthToHeight, int header = 40)
{
    GridSection s;
    s.headerHeight = header;
    s.count = count;
    s.maxTileWidth = maxWidth;
    s.columnGap = gap;
    s.rowGap = gap;
    s.widthToHeight = widthToHeight;
    s.spaceAfter = 12;
    return s;
}

GridSection fixedHeight(qsizetype count, int maxWidth, int columnGap, int height)
{
    GridSection s;
    s.headerHeight = 36;
    s.count = count;
    s.maxTileWidth = maxWidth;
    s.columnGap = columnGap;
    s.rowGap = 0;
    s.tileHeight = height;
    return s;
}

GridSection fixedColumns(qsizetype count, int columns, int gap, int header)
{
    GridSection s;
    s.headerHeight = header;
    s.count = count;
    s.columns = columns;
    s.columnGap = gap;
    s.rowGap = gap;
    s.spaceAfter = 16;
    return s;
}

GridSection fixedWidth(qsizetype count, int width, int gap, int header)
{
    GridSection s = fixedColumns(count, 0, gap, header);
    s.tileWidth = width;
    s.spaceAfter = 18;
    return s;
}

struct Layout {
    const char *what;
    QList<GridSection> sections;
    QMargins padding;
};

QList<Layout> layouts()
{
    return {
        {"folders over 0.72 day groups", {fixedHeight(7, 132, 8, 128), withHeader(13, 128, 5, 0.72),
                                           withHeader(1, 128, 5, 0.72), withHeader(40, 128, 5, 0.72)}},
        {"fixed squares, four columns", {fixedColumns(5, 4, 2, 44), fixedColumns(2, 4, 2, 44), fixedColumns(9, 4, 2, 44)}},
        {"sections without headers", {fixedColumns(3, 3, 0, 0), withHeader(11, 90, 6, 1.0, 0), fixedColumns(6, 2, 4, 0)}},
        {"an empty section between two", {withHeader(4, 100, 5, 0.72), withHeader(0, 100, 5, 0.72, 0),
                                           withHeader(3, 100, 5, 0.72)}},
        {"fixed-width squares", {fixedWidth(3, 112, 4, 44), fixedWidth(2, 112, 4, 44), fixedWidth(17, 112, 4, 44)}},
        {"fixed-width squares in padding",
         {fixedWidth(3, 112, 4, 44), fixedWidth(0, 112, 4, 44), fixedWidth(17, 112, 4, 44)},
         QMargins(16, 4, 16, 16)},
        {"fixed width and columns, mixed with stretched, in padding",
         {[] { GridSection s = fixedWidth(7, 60, 3, 30); s.columns = 3; return s; }(),
          withHeader(13, 128, 5, 0.72), fixedHeight(5, 90, 2, 50)},
         QMargins(9, 20, 3, 7)},
    };
}

const int kWidths[] = {1, 2, 7, 64, 128, 129, 133, 500, 1279, 1280, 4000};

// What a scan of every header and tile says is under a point.
GridHit scanHit(const GridSections &g, QPoint point)
{
    for (int s = 0; s < g.sectionCount(); ++s) {
        if (g.headerRect(s).contains(point))
            return GridHit{GridHit::Kind::header, s, -1};
    }
    for (qsizetype i = 0; i < g.entryCount(); ++i) {
        if (g.rectFor(i).contains(point))
            return GridHit{GridHit::Kind::tile, g.sectionOf(i), i};
    }
    return {};
}

QList<qsizetype> scanIn(const GridSections &g, const QRectF &area)
{
    QList<qsizetype> hits;
    for (qsizetype i = 0; i < g.entryCount(); ++i) {
        const QRectF r(g.rectFor(i));
        // Overlap with a positive area; touching edges are no overlap.
        if (std::max(r.left(), area.left()) < std::min(r.right(), area.right()) &&
            std::max(r.top(), area.top()) < std::min(r.bottom(), area.bottom()))
            hits.append(i);
    }
    return hits;
}

TEST(GridSections, ColumnsKeepTilesUnderTheirWidestAndShapesHold)
{
    GridSections g;
    g.setSections({fixedHeight(7, 132, 8, 128), withHeader(13, 128, 5, 0.72)}, 0, 28);
    g.layout(1280);
    // Folders: 10 columns of 120 (9 would be 135 wide), 128 high, no gap between rows.
    EXPECT_EQ(g.placed(0).columns, 10);
    EXPECT_EQ(g.rectFor(0), QRect(0, 36, 120, 128));
    EXPECT_EQ(g.rectFor(1), QRect(128, 36, 120, 128));
    // Files: 10 columns of 123, each 0.72 of its height.
    EXPECT_EQ(g.placed(1).columns, 10);
    EXPECT_EQ(g.rectFor(7).size(), QSize(123, 171));
    EXPECT_EQ(g.placed(1).top, 36 + 128);
    EXPECT_EQ(g.rectFor(17), QRect(0, 36 + 128 + 40 + 171 + 5, 123, 171));
    EXPECT_EQ(g.height(), 36 + 128 + 40 + 2 * 171 + 5 + 12 + 28);
    g.layout(128);
    EXPECT_EQ(g.placed(1).columns, 1);
    g.layout(129);
    EXPECT_EQ(g.placed(1).columns, 2);
    EXPECT_EQ(GridSections::columnsFor(1, 128, 5), 1);
}

// Every point near an edge or a gap: the hit is what a scan of every rectangle says.
TEST(GridSections, HitTestAgreesWithAScanAtEdgesAndGaps)
{
    for (const Layout &layout : layouts()) {
        for (int width : kWidths) {
            SCOPED_TRACE(testing::Message() << layout.what << " at " << width);
            GridSections g;
            g.setSections(layout.sections, 30, 28);
            g.setPadding(layout.padding);
            g.layout(width);
            QList<QPoint> points;
            for (qsizetype i = 0; i < g.entryCount(); ++i) {
                const QRect r = g.rectFor(i);
                ASSERT_FALSE(r.isEmpty());
                ASSERT_GE(r.left(), layout.padding.left());
                ASSERT_GE(r.top(), layout.padding.top());
                // Within the padding, unless the columns and their gaps cannot fit there:
                // fixed columns of tiles 1 wide, or fixed-width tiles.
                const PlacedSection &p = g.placed(g.sectionOf(i));
                const int narrowest = g.sections()[g.sectionOf(i)].tileWidth > 0 ? p.tileWidth : 1;
                if (p.columns * (narrowest + p.columnGap) - p.columnGap <=
                    width - layout.padding.left() - layout.padding.right()) {
                    ASSERT_LE(r.right(), width - 1 - layout.padding.right());
                }
                for (int dx : {-1, 0, 1})
                    for (int dy : {-1, 0, 1}) {
                        points << r.topLeft() + QPoint(dx, dy) << r.bottomRight() + QPoint(dx, dy)
                               << QPoint(r.right() + 1 + dx, r.top() + dy) << QPoint(r.left() + dx, r.bottom() + 1 + dy);
                    }
            }
            for (int s = 0; s < g.sectionCount(); ++s) {
                const PlacedSection &p = g.placed(s);
                for (int dy : {-1, 0, 1})
                    points << QPoint(0, p.top + dy) << QPoint(width - 1, p.tilesTop + dy) << QPoint(width, p.top)
                           << QPoint(0, p.bottom + dy);
            }
            points << QPoint(0, g.height()) << QPoint(0, g.height() - 1) << QPoint(-1, 0) << QPoint(0, -1);
            // Either side of the padding.
            for (int s = 0; s < g.sectionCount(); ++s)
                for (int dx : {-1, 0})
                    points << QPoint(layout.padding.left() + dx, g.placed(s).top)
                           << QPoint(layout.padding.left() + dx, g.placed(s).tilesTop)
                           << QPoint(width - layout.padding.right() + dx, g.placed(s).top);
            for (const QPoint &point : points)
                ASSERT_EQ(g.hitTest(point), scanHit(g, point)) << point.x() << "," << point.y();
        }
    }
}

TEST(GridSections, EntriesInAgreeWithAScanOfEveryRectangle)
{
    QRandomGenerator random(61);
    for (const Layout &layout : layouts()) {
        for (int width : kWidths) {
            SCOPED_TRACE(testing::Message() << layout.what << " at " << width);
            GridSections g;
            g.setSections(layout.sections, 0, 28);
            g.setPadding(layout.padding);
            g.layout(width);
            QList<QRectF> areas;
            for (qsizetype i = 0; i < g.entryCount(); ++i) {
                // A tile exactly, the gap after it (touching, so nothing), and a sliver into it.
                const QRectF r(g.rectFor(i));
                areas << r << QRectF(r.right(), r.top(), 1, r.height()) << QRectF(r.right() - 0.5, r.top(), 1, 1)
                      << QRectF(r.left(), r.bottom(), r.width(), 0.25);
            }
            for (int n = 0; n < 200; ++n) {
                const double x = random.bounded(width + 40) - 20, y = random.bounded(g.height() + 40) - 20;
                areas << QRectF(x, y, random.bounded(width + 1.0), random.bounded(g.height() / 2 + 1.0));
            }
            areas << QRectF(0, 0, width, g.height()) << QRectF(5, 5, 0, 100);
            for (const QRectF &area : areas)
                ASSERT_EQ(g.entriesIn(area), scanIn(g, area))
                    << area.x() << "," << area.y() << " " << area.width() << "x" << area.height();
        }
    }
}

// Tiles of a fixed width keep it at every width: a row holds as many as fit and the
// rest of the width stays empty at its end; a view too narrow for one still shows one.
TEST(GridSections, FixedWidthTilesKeepTheirWidthAndLeaveTheRestAtTheRowsEnd)
{
    struct Case {
        int width;
        int columns; // expected
    };
    // Tiles of 112, 4 apart, in 16 of padding either side.
    for (const Case c : {Case{960, 8}, Case{955, 7}, Case{32 + 112, 1}, Case{32 + 2 * 112 + 3, 1},
                         Case{32 + 2 * 112 + 4, 2}, Case{100, 1}, Case{1, 1}}) {
        SCOPED_TRACE(c.width);
        GridSections g;
        g.setSections({fixedWidth(3, 112, 4, 44), fixedWidth(20, 112, 4, 44)}, 0, 0);
        g.setPadding(QMargins(16, 4, 16, 16));
        g.layout(c.width);
        EXPECT_EQ(g.placed(1).columns, c.columns);
        const qsizetype lastInRow = std::min<qsizetype>(c.columns, 20) - 1;
        for (qsizetype i : {qsizetype(0), qsizetype(3), 3 + lastInRow, qsizetype(22)})
            EXPECT_EQ(g.rectFor(i).size(), QSize(112, 112)) << i;
        EXPECT_EQ(g.rectFor(3).topLeft(), QPoint(16, g.placed(1).tilesTop));
        EXPECT_EQ(g.rectFor(3 + lastInRow).left(), 16 + int(lastInRow) * 116);
        if (c.columns < 20)
            EXPECT_EQ(g.rectFor(3 + c.columns).topLeft(), QPoint(16, g.placed(1).tilesTop + 116));
        // The header keeps the whole inner width, not the tiles' row.
        EXPECT_EQ(g.headerRect(1), QRect(16, g.placed(1).top, std::max(1, c.width - 32), 44));
    }
    // Fixed columns of fixed-width tiles: the row is as wide as they make it.
    GridSection three = fixedWidth(7, 60, 3, 0);
    three.columns = 3;
    GridSections g;
    g.setSections({three});
    g.layout(1000);
    EXPECT_EQ(g.rectFor(2), QRect(126, 0, 60, 60));
    EXPECT_EQ(g.rectFor(3), QRect(0, 63, 60, 60));
    EXPECT_EQ(g.hitTest(QPoint(500, 10)), GridHit{});
}

// Padding moves everything in and down, and the space it makes is no hit.
TEST(GridSections, PaddingSurroundsHeadersRowsAndTheFooter)
{
    GridSections plain, padded;
    const QList<GridSection> sections{fixedColumns(5, 4, 2, 44), withHeader(13, 128, 5, 0.72)};
    plain.setSections(sections, 60, 28);
    padded.setSections(sections, 60, 28);
    padded.setPadding(QMargins(16, 10, 24, 8));
    plain.layout(1000 - 40);
    padded.layout(1000);
    EXPECT_EQ(padded.innerWidth(), 960);
    EXPECT_EQ(padded.height(), plain.height() + 10 + 8);
    for (int s = 0; s < 2; ++s)
        EXPECT_EQ(padded.headerRect(s), plain.headerRect(s).translated(16, 10));
    for (qsizetype i = 0; i < plain.entryCount(); ++i)
        ASSERT_EQ(padded.rectFor(i), plain.rectFor(i).translated(16, 10)) << i;
    EXPECT_EQ(padded.footerRect(), plain.footerRect().translated(16, 10));
    EXPECT_EQ(padded.sectionAt(9), -1);
    EXPECT_EQ(padded.sectionAt(10), 0);
    EXPECT_EQ(padded.hitTest(QPoint(15, 20)), GridHit{});
    EXPECT_EQ(padded.hitTest(QPoint(16, 20)), (GridHit{GridHit::Kind::header, 0, -1}));
    EXPECT_EQ(padded.hitTest(QPoint(975, 20)), (GridHit{GridHit::Kind::header, 0, -1}));
    EXPECT_EQ(padded.hitTest(QPoint(976, 20)), GridHit{});
    EXPECT_EQ(padded.entriesIn(QRectF(0, 0, 16, 1000)), QList<qsizetype>{});
    EXPECT_EQ(padded.entriesIn(QRectF(0, 0, 17, 60)), QList<qsizetype>{0});
    // Negative padding counts as none.
    padded.setPadding(QMargins(-5, -5, -5, -5));
    EXPECT_EQ(padded.padding(), QMargins());
    EXPECT_EQ(padded.rectFor(0).topLeft(), QPoint(0, 44));
}

TEST(GridSections, SpansCoverTheRowsOfABand)
{
    GridSections g;
    g.setSections({fixedColumns(10, 4, 2, 44), fixedColumns(6, 4, 2, 44)}, 0, 28);
    g.layout(402); // tiles of 99
    // Rows of section 0 at 44, 145 and 246; section 1 starts below them and 16 of space.
    const int secondTop = 44 + 3 * 99 + 2 * 2 + 16;
    ASSERT_EQ(g.placed(1).top, secondTop);
    EXPECT_EQ(g.spansIn(0, 44), QList<GridSpan>{});
    EXPECT_EQ(g.spansIn(0, 45), (QList<GridSpan>{{0, 0, 3}}));
    EXPECT_EQ(g.spansIn(150, secondTop + 44 + 1), (QList<GridSpan>{{0, 4, 9}, {1, 10, 13}}));
    EXPECT_EQ(g.sectionsIn(secondTop - 1, secondTop + 1), (QList<int>{0, 1}));
    EXPECT_EQ(g.sectionAt(secondTop - 1), 0);
    EXPECT_EQ(g.sectionAt(secondTop), 1);
    EXPECT_EQ(g.sectionAt(g.height() - 1), -1); // the end space
    // Every entry of a band that spans everything, once.
    qsizetype total = 0;
    for (const GridSpan &span : g.spansIn(-100, g.height() + 100))
        total += span.last - span.first + 1;
    EXPECT_EQ(total, 16);
}

} // namespace
} // namespace mv
