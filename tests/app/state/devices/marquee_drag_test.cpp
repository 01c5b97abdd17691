// The selection marquee over a laid-out grid: a tap is no marquee, a drag replaces
// or adds, and a marquee held at the bottom edge scrolls to the end with its first
// rows, far out of view, still selected.

#include "app/state/devices/marquee_drag.h"

#include <gtest/gtest.h>

namespace mv {
namespace {

struct Grid {
    GridSections layout;
    QList<ExplorerEntry> display;
    Grid(int days, int perDay) {
        QList<GridSection> sections;
        for (int d = 0; d < days; ++d) {
            GridSection s;
            s.headerHeight = 40;
            s.count = perDay;
            s.maxTileWidth = 128;
            s.columnGap = 5;
            s.rowGap = 5;
            s.widthToHeight = 0.72;
            s.spaceAfter = 12;
            sections << s;
            for (int i = 0; i < perDay; ++i) {
                ExplorerEntry e;
                e.path = QStringLiteral("d%1/f%2").arg(d).arg(i);
                display << e;
            }
        }
        layout.setSections(sections, 0, 28);
        layout.layout(800);
    }
};

QStringList paths(const EntrySelection &s) {
    QStringList out;
    for (const ExplorerEntry &e : s.entries)
        out << e.path;
    return out;
}

TEST(MarqueeDrag, ATapIsNoMarqueeAndADragReplacesOrAdds)
{
    Grid grid(2, 12);
    EntrySelection chosen;
    chosen.add(grid.display[23]);
    MarqueeDrag drag;
    drag.down(QPointF(2, 42), 0, false, chosen);
    EXPECT_FALSE(drag.move(QPointF(5, 46), 0)); // 5 points
    EXPECT_TRUE(drag.rect(0).isEmpty());
    EXPECT_TRUE(drag.pressed());
    drag.end();
    EXPECT_FALSE(drag.pressed());
    EXPECT_FALSE(drag.move(QPointF(300, 300), 0)); // no press: ignored

    // From the first tile's corner across the first two tiles of the first row.
    const QRect second = grid.layout.rectFor(1);
    drag.down(QPointF(2, 42), 0, false, chosen);
    EXPECT_TRUE(drag.move(QPointF(second.left() + 4, 50), 0));
    EXPECT_EQ(paths(drag.apply(grid.layout, grid.display, 0)), (QStringList{"d0/f0", "d0/f1"}));
    drag.end();

    drag.down(QPointF(2, 42), 0, true, chosen);
    drag.move(QPointF(second.left() + 4, 50), 0);
    EXPECT_EQ(paths(drag.apply(grid.layout, grid.display, 0)), (QStringList{"d1/f11", "d0/f0", "d0/f1"}));
    // Touching a tile's edge is no hit: the gap after the first tile.
    drag.end();
    const QRect first = grid.layout.rectFor(0);
    drag.down(QPointF(first.right() + 1, 42), 0, false, chosen);
    drag.move(QPointF(second.left(), 200), 0);
    EXPECT_TRUE(paths(drag.apply(grid.layout, grid.display, 0)).isEmpty());
}

TEST(MarqueeDrag, HeldAtTheBottomItScrollsToTheEndAndKeepsItsFirstRows)
{
    Grid grid(30, 14);
    const double height = 600;
    const double maxScroll = grid.layout.height() - height;
    MarqueeDrag drag;
    drag.down(QPointF(3, 45), 0, false, {});
    ASSERT_TRUE(drag.move(QPointF(780, height - 10), 0));
    // The 16 ms ticks, until the offset stops moving.
    double scroll = 0;
    int ticks = 0;
    for (;;) {
        const double next = drag.scrolled(scroll, maxScroll, height);
        if (next == scroll)
            break;
        scroll = next;
        ASSERT_LT(++ticks, 100000);
    }
    EXPECT_DOUBLE_EQ(scroll, maxScroll);
    EXPECT_DOUBLE_EQ(drag.scrolled(scroll, maxScroll, height), maxScroll);
    const EntrySelection s = drag.apply(grid.layout, grid.display, scroll);
    // Everything from the first row on, the first rows included though far above the view.
    EXPECT_EQ(s.size(), grid.display.size());
    EXPECT_EQ(s.entries.first().path, QStringLiteral("d0/f0"));
    EXPECT_EQ(s.entries.last().path, QStringLiteral("d29/f13"));

    // Near the top edge it scrolls back up, not past 0; in the middle it stays.
    drag.move(QPointF(300, 10), scroll);
    EXPECT_DOUBLE_EQ(drag.scrolled(scroll, maxScroll, height), scroll - (48 - 10) / 3.0);
    EXPECT_DOUBLE_EQ(drag.scrolled(5, maxScroll, height), 0);
    drag.move(QPointF(300, 300), scroll);
    EXPECT_DOUBLE_EQ(drag.scrolled(scroll, maxScroll, height), scroll);
    // Released, it no longer scrolls.
    drag.end();
    EXPECT_DOUBLE_EQ(drag.scrolled(scroll, maxScroll, height), scroll);
}

} // namespace
} // namespace mv
