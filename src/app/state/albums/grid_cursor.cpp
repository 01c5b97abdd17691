/*
 * Works out where a keyboard move lands in a grid of days, each a header followed by rows of
 * tiles, with an optional button at the end. moveInGrid first passes the starting spot through
 * keptInGrid, since the groups may have changed since it was stored, then hands it to one of the
 * direction methods of Grid. Those methods keep no state: each takes a spot and returns the next
 * one, or the same spot when there is nowhere to go. Paging relies on that, repeating up or down
 * until the spot stops changing.
 */
#include "app/state/albums/grid_cursor.h"

#include <algorithm>
#include <optional>

namespace mv {

namespace {

// Holds the groups by reference, so it must not outlive the list it was made from. Tile indexes
// count through the whole album, so a day's own offset is the index minus its first. columns must
// be at least 1, as the row arithmetic divides by it.
struct Grid {
    const QList<DayGroup> &groups;
    int columns;
    bool retry;

    int count() const { return static_cast<int>(groups.size()); }
    // Rounds up so that a short last row counts: 10 tiles in 4 columns give (10 + 3) / 4 = 3 rows.
    qsizetype rows(int g) const { return (groups[g].count + columns - 1) / columns; }
    bool hasTiles(int g) const { return groups[g].count > 0; }
    GridSpot lastTile(int g) const { return GridSpot::tile(g, groups[g].first + groups[g].count - 1); }
    // The tile at `row`, `column` of day `g`, or the row's last one when it is short.
    GridSpot at(int g, qsizetype row, qsizetype column) const
    {
        // With 10 tiles in 4 columns, row 2 and column 3 give 11, cut to 9, the last tile. The day
        // must have tiles: a count of 0 would give offset -1, so callers check hasTiles first or
        // start from a tile of that day.
        const qsizetype offset = std::min(row * columns + column, groups[g].count - 1);
        return GridSpot::tile(g, groups[g].first + offset);
    }
    // The last place of the grid: the footer's button, else the last day's last tile.
    GridSpot end() const
    {
        if (retry)
            return GridSpot::retry();
        if (groups.isEmpty())
            return GridSpot::header(0);
        const int g = count() - 1;
        return hasTiles(g) ? lastTile(g) : GridSpot::header(g);
    }
    // What follows day `g` going down: the next day's header, the footer's button.
    std::optional<GridSpot> after(int g) const
    {
        if (g + 1 < count())
            return GridSpot::header(g + 1);
        if (retry)
            return GridSpot::retry();
        return std::nullopt;
    }

    GridSpot right(const GridSpot &s) const
    {
        switch (s.kind) {
        case GridSpot::Kind::header:
            if (hasTiles(s.group))
                return GridSpot::tile(s.group, groups[s.group].first);
            // A day without tiles is stepped over to whatever follows it; with nothing after it,
            // the spot itself comes back.
            return after(s.group).value_or(s);
        case GridSpot::Kind::tile:
            if (s.index + 1 < groups[s.group].first + groups[s.group].count)
                return GridSpot::tile(s.group, s.index + 1);
            return after(s.group).value_or(s);
        case GridSpot::Kind::retry: break;
        }
        return s;
    }

    GridSpot left(const GridSpot &s) const
    {
        switch (s.kind) {
        case GridSpot::Kind::header:
            if (s.group == 0)
                return s;
            // Goes to the very last tile of the day before, the reverse of right, while up goes to
            // the first column of that day's last row.
            return hasTiles(s.group - 1) ? lastTile(s.group - 1) : GridSpot::header(s.group - 1);
        case GridSpot::Kind::tile:
            if (s.index > groups[s.group].first)
                return GridSpot::tile(s.group, s.index - 1);
            return GridSpot::header(s.group);
        case GridSpot::Kind::retry: break;
        }
        if (groups.isEmpty())
            return s;
        const int g = count() - 1;
        return hasTiles(g) ? lastTile(g) : GridSpot::header(g);
    }

    GridSpot down(const GridSpot &s) const
    {
        switch (s.kind) {
        case GridSpot::Kind::header:
            if (hasTiles(s.group))
                return GridSpot::tile(s.group, groups[s.group].first);
            return after(s.group).value_or(s);
        case GridSpot::Kind::tile: {
            const qsizetype offset = s.index - groups[s.group].first;
            const qsizetype row = offset / columns;
            // The column is taken from the current tile and not remembered: with 10 tiles in 4
            // columns, down from offset 7 lands on 9, and up from there gives 5, not 7.
            if (row + 1 < rows(s.group))
                return at(s.group, row + 1, offset % columns);
            return after(s.group).value_or(s);
        }
        case GridSpot::Kind::retry: break;
        }
        return s;
    }

    GridSpot up(const GridSpot &s) const
    {
        switch (s.kind) {
        case GridSpot::Kind::header:
            if (s.group == 0)
                return s;
            if (!hasTiles(s.group - 1))
                return GridSpot::header(s.group - 1);
            return at(s.group - 1, rows(s.group - 1) - 1, 0);
        case GridSpot::Kind::tile: {
            const qsizetype offset = s.index - groups[s.group].first;
            const qsizetype row = offset / columns;
            if (row > 0)
                return at(s.group, row - 1, offset % columns);
            return GridSpot::header(s.group);
        }
        case GridSpot::Kind::retry: break;
        }
        if (groups.isEmpty())
            return s;
        const int g = count() - 1;
        return hasTiles(g) ? at(g, rows(g) - 1, 0) : GridSpot::header(g);
    }
};

} // namespace

GridSpot keptInGrid(const GridSpot &spot, const QList<DayGroup> &groups, bool retry)
{
    switch (spot.kind) {
    case GridSpot::Kind::retry:
        if (retry)
            return spot;
        break;
    case GridSpot::Kind::header:
        if (spot.group >= 0 && spot.group < groups.size())
            return spot;
        break;
    case GridSpot::Kind::tile:
        // A tile has to lie within its own day's range. If that day still exists but the index is
        // no longer in it, the result below is that day's header.
        if (spot.group >= 0 && spot.group < groups.size() && spot.index >= groups[spot.group].first &&
            spot.index < groups[spot.group].first + groups[spot.group].count)
            return spot;
        break;
    }
    // Handled before the clamp, whose upper bound would otherwise be -1, below its lower one.
    if (groups.isEmpty())
        return GridSpot::header(0);
    // The nearest: the last day's header when the grid got shorter.
    return GridSpot::header(std::clamp(spot.group, 0, static_cast<int>(groups.size()) - 1));
}

GridSpot moveInGrid(const GridSpot &from, GridMove move, const QList<DayGroup> &groups, int columns, bool retry,
                    int pageRows)
{
    const Grid grid{groups, std::max(1, columns), retry};
    const GridSpot s = keptInGrid(from, groups, retry);
    // With neither days nor a button, s is header(0), and every move leaves it there.
    if (groups.isEmpty() && !retry)
        return s;
    switch (move) {
    case GridMove::left: return grid.left(s);
    case GridMove::right: return grid.right(s);
    case GridMove::up: return grid.up(s);
    case GridMove::down: return grid.down(s);
    case GridMove::first: return groups.isEmpty() ? s : GridSpot::header(0);
    case GridMove::last: return grid.end();
    case GridMove::pageUp:
    case GridMove::pageDown: {
        GridSpot at = s;
        // Each step is one down or up, so a header uses up a step like a row of tiles: in a day of
        // 3 rows, 3 steps down from the first row end on the next day's header. A pageRows below 1
        // still moves one step.
        for (int i = 0; i < std::max(1, pageRows); ++i) {
            const GridSpot next = move == GridMove::pageDown ? grid.down(at) : grid.up(at);
            if (next == at)
                break;
            at = next;
        }
        return at;
    }
    }
    return s;
}

} // namespace mv
