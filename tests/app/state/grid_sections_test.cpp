// The sectioned grid's arithmetic against a plain scan of every rectangle it lays out.

#include "app/state/grid_sections.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

namespace mv {
namespace {

// The tile height follows from the width through the ratio: at 0.72 a tile 123 wide comes out 171
// high. Passing 0 as header gives a section without one, and the 12 of space after the tiles
// counts in the grid's height.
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

// Sets tileHeight instead of a ratio, so tiles keep their height whatever width the columns leave
// them. With one row, the next section is expected directly below it, at 36 + 128.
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

// Names the column count instead of a widest tile, so the width changes only the tile size: four
// columns with gaps of 2 in 402 get (402 - 6) / 4 = 99 each.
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

struct Layout {
    const char *what;
    QList<GridSection> sections;
};

// Entry numbers run on through the sections. In the last layout entries 0 to 3 belong to section
// 0, section 1 owns none, and entry 4 is the first of section 2.
QList<Layout> layouts()
{
    return {
        {"folders over 0.72 day groups", {fixedHeight(7, 132, 8, 128), withHeader(13, 128, 5, 0.72),
                                           withHeader(1, 128, 5, 0.72), withHeader(40, 128, 5, 0.72)}},
        {"fixed squares, four columns", {fixedColumns(5, 4, 2, 44), fixedColumns(2, 4, 2, 44), fixedColumns(9, 4, 2, 44)}},
        {"sections without headers", {fixedColumns(3, 3, 0, 0), withHeader(11, 90, 6, 1.0, 0), fixedColumns(6, 2, 4, 0)}},
        {"an empty section between two", {withHeader(4, 100, 5, 0.72), withHeader(0, 100, 5, 0.72, 0),
                                           withHeader(3, 100, 5, 0.72)}},
    };
}

// 128 and 129 straddle the widest file tile, where one column becomes two; 133 does the same for
// folders, whose widest is 132. The smallest widths leave less than a pixel for some fixed
// columns.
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
    // The default hit stands for a gap, an end space or a point outside, so hitTest must return an
    // equal value there.
    return {};
}

QList<qsizetype> scanIn(const GridSections &g, const QRectF &area)
{
    QList<qsizetype> hits;
    for (qsizetype i = 0; i < g.entryCount(); ++i) {
        // QRectF counts right() as left plus width, while QRect's right() is the last pixel
        // inside. Without the conversion each tile would measure one short here.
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
    // Entry 17 is the eleventh of section 1, whose entries start at 7, so with 10 columns it opens
    // the second row.
    EXPECT_EQ(g.rectFor(17), QRect(0, 36 + 128 + 40 + 171 + 5, 123, 171));
    EXPECT_EQ(g.height(), 36 + 128 + 40 + 2 * 171 + 5 + 12 + 28);
    // At 128 one column is just within the widest tile. One pixel more would stretch it to 129, so
    // a second column is needed.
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
            g.layout(width);
            QList<QPoint> points;
            for (qsizetype i = 0; i < g.entryCount(); ++i) {
                const QRect r = g.rectFor(i);
                ASSERT_FALSE(r.isEmpty());
                ASSERT_GE(r.left(), 0);
                // Within the width, unless fixed columns of 1 and their gaps do not fit.
                const PlacedSection &p = g.placed(g.sectionOf(i));
                // Each column takes at least one pixel: four with gaps of 2 need 4 * 3 - 2 = 10.
                // Widths 1, 2 and 7 therefore skip the bound for them.
                if (p.columns * (1 + p.columnGap) - p.columnGap <= width) {
                    ASSERT_LE(r.right(), width - 1);
                }
                for (int dx : {-1, 0, 1})
                    for (int dy : {-1, 0, 1}) {
                        // Probes a 3 by 3 block around the first and last pixel inside, then
                        // around the first pixel past the right edge and past the bottom edge,
                        // where an off-by-one would show.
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
            for (const QPoint &point : points)
                ASSERT_EQ(g.hitTest(point), scanHit(g, point)) << point.x() << "," << point.y();
        }
    }
}

TEST(GridSections, EntriesInAgreeWithAScanOfEveryRectangle)
{
    // The fixed seed gives the same areas on every run, so a failure can be repeated.
    QRandomGenerator random(61);
    for (const Layout &layout : layouts()) {
        for (int width : kWidths) {
            SCOPED_TRACE(testing::Message() << layout.what << " at " << width);
            GridSections g;
            g.setSections(layout.sections, 0, 28);
            g.layout(width);
            QList<QRectF> areas;
            for (qsizetype i = 0; i < g.entryCount(); ++i) {
                // A tile exactly, the gap after it (touching, so nothing), and a sliver into it.
                const QRectF r(g.rectFor(i));
                // Expected results come from scanIn, so the strips also work where a gap is 0 and
                // the strip after a tile lies on its neighbour.
                areas << r << QRectF(r.right(), r.top(), 1, r.height()) << QRectF(r.right() - 0.5, r.top(), 1, 1)
                      << QRectF(r.left(), r.bottom(), r.width(), 0.25);
            }
            for (int n = 0; n < 200; ++n) {
                // Corners range from 20 before the grid to 19 past it, and sizes may run over the
                // end, so areas partly or wholly outside are tried too.
                const double x = random.bounded(width + 40) - 20, y = random.bounded(g.height() + 40) - 20;
                areas << QRectF(x, y, random.bounded(width + 1.0), random.bounded(g.height() / 2 + 1.0));
            }
            // The second area has no width, so it must give nothing although it lies across tiles.
            areas << QRectF(0, 0, width, g.height()) << QRectF(5, 5, 0, 100);
            for (const QRectF &area : areas)
                ASSERT_EQ(g.entriesIn(area), scanIn(g, area))
                    << area.x() << "," << area.y() << " " << area.width() << "x" << area.height();
        }
    }
}

TEST(GridSections, SpansCoverTheRowsOfABand)
{
    GridSections g;
    g.setSections({fixedColumns(10, 4, 2, 44), fixedColumns(6, 4, 2, 44)}, 0, 28);
    g.layout(402); // tiles of 99
    // Rows of section 0 at 44, 145 and 246; section 1 starts below them and 16 of space.
    const int secondTop = 44 + 3 * 99 + 2 * 2 + 16;
    ASSERT_EQ(g.placed(1).top, secondTop);
    // The band's end is exclusive: 0 to 44 holds only the header and gives no span, while 45 takes
    // in the first pixel of row one and so all its entries, 0 to 3.
    EXPECT_EQ(g.spansIn(0, 44), QList<GridSpan>{});
    EXPECT_EQ(g.spansIn(0, 45), (QList<GridSpan>{{0, 0, 3}}));
    // 150 falls in the second row (145 to 243), so the span starts at entry 4. A span's last entry
    // is inclusive and stays within its section, hence 9 and then 10.
    EXPECT_EQ(g.spansIn(150, secondTop + 44 + 1), (QList<GridSpan>{{0, 4, 9}, {1, 10, 13}}));
    // The space after a section still belongs to it, so the pixel just above secondTop counts as
    // section 0.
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
