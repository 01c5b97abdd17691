// Where the arrow keys take the keyboard's ring in the album grid.

#include "app/state/albums/grid_cursor.h"

#include <gtest/gtest.h>

namespace mv {
namespace {

// Three days: 5 tiles, 2 tiles, 7 tiles, four columns.
//   day 0:  0  1  2  3 | 4
//   day 1:  5  6
//   day 2:  7  8  9 10 | 11 12 13
QList<DayGroup> days()
{
    // A group's second number is its first tile's index in the whole album, so it equals the
    // counts before it: 0, then 5, then 5 + 2 = 7. The tiles run from 0 to 13.
    return {DayGroup{QDate(2024, 5, 10), 0, 5}, DayGroup{QDate(2024, 5, 9), 5, 2}, DayGroup{QDate(2024, 5, 8), 7, 7}};
}

using S = GridSpot;

// Rows restart at each day's first tile, so columns are counted from there and not from the
// album's start. Headers are stops of their own between days.
TEST(GridCursor, ArrowsFollowRowsDaysAndTheFooter)
{
    struct Case {
        const char *what;
        GridSpot from;
        GridMove move;
        // Whether the footer offers a retry. Only then is there a stop after the last tile.
        bool retry;
        GridSpot to;
    };
    // Tile spots carry the day and the album-wide index. Down from 10 (column 3 of day 2) aims at
    // 14, past the last tile, so it lands on 13. Up from 13 is 13 - 4 = 9. In the last case day 5
    // does not exist: the spot first falls back to header 2, and the move right then gives tile 7.
    const Case cases[] = {
        {"header, right: its first tile", S::header(0), GridMove::right, false, S::tile(0, 0)},
        {"header, down: its first tile", S::header(1), GridMove::down, false, S::tile(1, 5)},
        {"first header, up: stays", S::header(0), GridMove::up, false, S::header(0)},
        {"first header, left: stays", S::header(0), GridMove::left, false, S::header(0)},
        {"header, up: the last row of the day before", S::header(2), GridMove::up, false, S::tile(1, 5)},
        {"header, left: the last tile of the day before", S::header(1), GridMove::left, false, S::tile(0, 4)},
        {"tile, right: the next", S::tile(0, 1), GridMove::right, false, S::tile(0, 2)},
        {"last tile of a day, right: the next day's header", S::tile(0, 4), GridMove::right, false, S::header(1)},
        {"first tile, left: its header", S::tile(1, 5), GridMove::left, false, S::header(1)},
        {"down a row, same column", S::tile(2, 8), GridMove::down, false, S::tile(2, 12)},
        {"down to a short row: its last tile", S::tile(2, 10), GridMove::down, false, S::tile(2, 13)},
        {"down to a row of one", S::tile(0, 3), GridMove::down, false, S::tile(0, 4)},
        {"down from a day's last row: the next header", S::tile(0, 4), GridMove::down, false, S::header(1)},
        {"up from a first row: its header", S::tile(2, 9), GridMove::up, false, S::header(2)},
        {"up a row, same column", S::tile(2, 13), GridMove::up, false, S::tile(2, 9)},
        {"last tile, right: stays", S::tile(2, 13), GridMove::right, false, S::tile(2, 13)},
        {"last tile, right, a page failed: Try again", S::tile(2, 13), GridMove::right, true, S::retry()},
        {"last row, down, a page failed: Try again", S::tile(2, 11), GridMove::down, true, S::retry()},
        {"Try again, left: the last tile", S::retry(), GridMove::left, true, S::tile(2, 13)},
        {"Try again, up: the last row's first tile", S::retry(), GridMove::up, true, S::tile(2, 11)},
        {"Home", S::tile(2, 12), GridMove::first, false, S::header(0)},
        {"End", S::header(0), GridMove::last, false, S::tile(2, 13)},
        {"End, a page failed", S::header(0), GridMove::last, true, S::retry()},
        {"a tile that went: the nearest header", S::tile(5, 40), GridMove::right, false, S::tile(2, 7)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(moveInGrid(c.from, c.move, days(), 4, c.retry), c.to) << c.what;
}

TEST(GridCursor, PagesMoveByRowsAndStopAtTheEnds)
{
    // A page is that many single steps, with headers counting as rows: header 0, tile 0, tile 4,
    // header 1.
    EXPECT_EQ(moveInGrid(S::header(0), GridMove::pageDown, days(), 4, false, 3), S::header(1));
    // More steps than rows stop at the last row's first tile, 11, because the walk started from a
    // header and so keeps to column 0.
    EXPECT_EQ(moveInGrid(S::header(0), GridMove::pageDown, days(), 4, false, 100), S::tile(2, 11));
    // Tile 12 goes up to 8, then to its header. With 100 steps the walk goes on through the
    // earlier days and rests at the first header.
    EXPECT_EQ(moveInGrid(S::tile(2, 12), GridMove::pageUp, days(), 4, false, 2), S::header(2));
    EXPECT_EQ(moveInGrid(S::tile(2, 12), GridMove::pageUp, days(), 4, false, 100), S::header(0));
}

TEST(GridCursor, AnEmptyGridKeepsTheFirstHeader)
{
    // With no days at all, even End and a stale tile resolve to header 0, so callers always get a
    // spot back.
    for (GridMove m : {GridMove::left, GridMove::right, GridMove::up, GridMove::down, GridMove::last})
        EXPECT_EQ(moveInGrid(S::tile(0, 3), m, {}, 4, false), S::header(0));
    // The retry stop goes away once no page has failed, so a ring left there returns to the first
    // header. A tile that still exists, such as 6 in day 1, is kept as it is.
    EXPECT_EQ(keptInGrid(S::retry(), days(), false), S::header(0));
    EXPECT_EQ(keptInGrid(S::tile(1, 6), days(), false), S::tile(1, 6));
}

} // namespace
} // namespace mv
