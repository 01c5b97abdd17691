// The sectioned grid paints through its hooks only what the frame shows, at the
// places its layout gives, and answers hits in viewport coordinates.

#include "app/ui/widgets/sectioned_grid.h"

#include "ui_fixture.h"

#include <QScrollBar>

namespace mv {
namespace {

class CountingGrid : public SectionedGrid {
public:
    // Without a tile width the tiles stretch to fill their rows.
    explicit CountingGrid(QMargins padding = {}, int tileWidth = 0) {
        QList<GridSection> sections;
        for (int d = 0; d < 50; ++d) {
            GridSection s;
            s.headerHeight = 40;
            s.count = 23;
            s.maxTileWidth = 128;
            s.tileWidth = tileWidth;
            s.columnGap = 5;
            s.rowGap = 5;
            s.widthToHeight = 0.72;
            s.spaceAfter = 12;
            sections << s;
        }
        setSections(sections, 60, 28);
        setPadding(padding);
    }
    QList<qsizetype> tiles;
    QList<int> headers;
    QList<QRect> tileBoxes;
    int footers = 0;

protected:
    void paintHeader(QPainter &, int section, const QRect &) override { headers << section; }
    void paintTile(QPainter &, qsizetype index, const QRect &box) override {
        tiles << index;
        tileBoxes << box;
    }
    void paintFooter(QPainter &, const QRect &) override { ++footers; }
};

class SectionedGridTest : public test::UiTest {};

struct Shape {
    const char *what;
    QMargins padding;
    int tileWidth;
};

TEST_F(SectionedGridTest, PaintsOnlyWhatIsInViewWhereTheLayoutSays)
{
    for (const Shape &shape : {Shape{"stretched tiles", {}, 0},
                               Shape{"fixed-width tiles in padding", {16, 4, 16, 16}, 112}}) {
        SCOPED_TRACE(shape.what);
        CountingGrid grid(shape.padding, shape.tileWidth);
        grid.resize(800, 600);
        grid.show();
        settle();
        const auto frameAt = [&](int scroll) {
            grid.verticalScrollBar()->setValue(scroll);
            grid.tiles.clear();
            grid.headers.clear();
            grid.tileBoxes.clear();
            grid.footers = 0;
            grid.viewport()->repaint();
        };
        ASSERT_GT(grid.contentHeight(), 20000);
        EXPECT_EQ(grid.verticalScrollBar()->maximum(), grid.contentHeight() - grid.viewport()->height());
        for (int scroll : {0, 7000, grid.verticalScrollBar()->maximum()}) {
            SCOPED_TRACE(scroll);
            frameAt(scroll);
            const QRect view = grid.visibleContent();
            ASSERT_FALSE(grid.tiles.isEmpty());
            // Every tile in view is painted, at its layout place; none far away is.
            for (qsizetype i = 0; i < grid.layout().entryCount(); ++i) {
                const QRect r = grid.layout().rectFor(i);
                const qsizetype at = grid.tiles.indexOf(i);
                if (r.intersects(view)) {
                    ASSERT_GE(at, 0) << i;
                    EXPECT_EQ(grid.tileBoxes[at], r);
                } else if (r.bottom() < view.top() - 300 || r.top() > view.bottom() + 300) {
                    EXPECT_LT(at, 0) << i;
                }
            }
            EXPECT_LT(grid.tiles.size(), 60); // a view's worth, not the 1,150 tiles
            for (int s : grid.headers)
                EXPECT_TRUE(grid.layout().headerRect(s).intersects(view));
            EXPECT_EQ(grid.footers, grid.layout().footerRect().intersects(view) ? 1 : 0);
        }
        // Hits are asked in viewport coordinates.
        frameAt(7000);
        const QRect tile = grid.layout().rectFor(grid.tiles.first());
        const GridHit hit = grid.hitAt(tile.center() - QPoint(0, 7000));
        EXPECT_EQ(hit.kind, GridHit::Kind::tile);
        EXPECT_EQ(hit.index, grid.tiles.first());
        // A narrower window lays the same sections out again.
        const int before = grid.contentHeight();
        grid.resize(400, 600);
        settle();
        EXPECT_GT(grid.contentHeight(), before);
        EXPECT_EQ(grid.layout().width(), grid.viewport()->width());
    }
}

} // namespace
} // namespace mv
