#pragma once

// The keyboard's place in the album grid, and how the arrow keys move it: along a
// day's rows, from a day's first row up to its header, from its last row down to
// the next day's header, and last to the footer's "Try again" while it shows.

#include "app/state/albums/album_pager.h"

#include <QList>

namespace mv {

struct GridSpot {
    enum class Kind { header, tile, retry };
    Kind kind = Kind::header;
    int group = 0;       // the day (header and tile)
    qsizetype index = 0; // the asset's index in the album (tile)
    friend bool operator==(const GridSpot &, const GridSpot &) = default;

    static GridSpot header(int group) { return {Kind::header, group, 0}; }
    static GridSpot tile(int group, qsizetype index) { return {Kind::tile, group, index}; }
    static GridSpot retry() { return {Kind::retry, 0, 0}; }
};

enum class GridMove { left, right, up, down, first, last, pageUp, pageDown };

// Where `move` takes the keyboard from `from` in a grid of `columns` (at least 1)
// holding `groups`; `retry` says whether the footer's button shows. A page moves by
// `pageRows` rows. A move past an end stays put.
GridSpot moveInGrid(const GridSpot &from, GridMove move, const QList<DayGroup> &groups, int columns, bool retry,
                    int pageRows = 1);

// `spot` if the grid still has it, else the nearest place it has (the first header
// when the grid is empty).
GridSpot keptInGrid(const GridSpot &spot, const QList<DayGroup> &groups, bool retry);

} // namespace mv
