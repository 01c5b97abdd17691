#pragma once

// Where the headers and tiles of a sectioned grid go, by arithmetic alone: no
// widget, no painting. A grid is a run of sections, each an optional header over
// rows of equal tiles; entries are numbered through all sections in order, so a
// section's tiles are the entries `first` to `first + count - 1`.

#include <QList>
#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QRectF>

namespace mv {

struct GridSection {
    int headerHeight = 0; // 0: no header
    qsizetype count = 0;
    // Columns: `columns` when above 0; otherwise as many as needed so that no tile is
    // wider than `maxTileWidth`, the tiles stretched to fill the row.
    int columns = 0;
    int maxTileWidth = 128;
    // Tile width: when above 0 the tiles keep this width (even wider than the grid),
    // a row holds as many as fit (at least 1; `columns` when above 0) and what is
    // left of the width stays empty at the row's end.
    int tileWidth = 0;
    int columnGap = 0;
    int rowGap = 0;
    // Tile height: `tileHeight` when above 0; otherwise the tile's width divided by
    // `widthToHeight` (1: squares).
    int tileHeight = 0;
    double widthToHeight = 1.0;
    int spaceAfter = 0; // below the last row
};

// One section as laid out at a width, in content coordinates.
struct PlacedSection {
    qsizetype first = 0;
    qsizetype count = 0;
    int top = 0;      // the header's top
    int tilesTop = 0; // the first row's top
    int bottom = 0;   // below the last row and the space after it
    int left = 0;     // the first column's left edge
    int rows = 0;
    int columns = 1;
    int tileWidth = 1;
    int tileHeight = 1;
    int columnGap = 0;
    int rowGap = 0;
    int headerHeight = 0;
};

struct GridHit {
    enum class Kind { none, header, tile };
    Kind kind = Kind::none;
    int section = -1;
    qsizetype index = -1; // the entry, for a tile
    friend bool operator==(const GridHit &, const GridHit &) = default;
};

// The entries of one section from `first` to `last`, both included.
struct GridSpan {
    int section = 0;
    qsizetype first = 0;
    qsizetype last = -1;
    friend bool operator==(const GridSpan &, const GridSpan &) = default;
};

class GridSections {
public:
    // The columns that keep every tile at most `maxTileWidth` wide (at least 1).
    static int columnsFor(int width, int maxTileWidth, int gap);

    // Sections, then a footer of `footerHeight` and `endSpace` below everything.
    void setSections(QList<GridSection> sections, int footerHeight = 0, int endSpace = 0);
    void setFooter(int footerHeight, int endSpace);
    // Empty space round everything: headers, rows and the footer are laid out in the
    // width less the left and right padding, starting below the top padding; the
    // bottom padding comes after the end space. None by default.
    void setPadding(QMargins padding);
    QMargins padding() const { return m_padding; }
    // Lays everything out at `width` (at least 1).
    void layout(int width);

    int width() const { return m_width; }
    int height() const { return m_height; }
    qsizetype entryCount() const { return m_entries; }
    int sectionCount() const { return static_cast<int>(m_placed.size()); }
    const PlacedSection &placed(int section) const { return m_placed[section]; }
    const QList<GridSection> &sections() const { return m_sections; }

    // The width headers, rows and the footer are laid out in (at least 1).
    int innerWidth() const;
    // Empty for a section without a header or out of range.
    QRect headerRect(int section) const;
    // The entry's tile; empty out of range.
    QRect rectFor(qsizetype index) const;
    // The tile at `offset` in a placed section, without range checks.
    static QRect tileIn(const PlacedSection &placed, qsizetype offset);
    QRect footerRect() const;
    // The section whose band (its header's top to the next section's top) holds `y`;
    // -1 above the first and below the last.
    int sectionAt(int y) const;
    // The section holding the entry; -1 out of range.
    int sectionOf(qsizetype index) const;
    // The header or tile under a point; gaps, the space after a section and the
    // footer are no hit.
    GridHit hitTest(QPoint point) const;
    // Every entry whose tile overlaps `area` with a positive area (touching edges do
    // not count), in entry order.
    QList<qsizetype> entriesIn(const QRectF &area) const;
    // The entries on rows reaching into the band from `top` to `bottom` (excluded), by
    // section, in order.
    QList<GridSpan> spansIn(int top, int bottom) const;
    // The sections whose header or rows reach into that band.
    QList<int> sectionsIn(int top, int bottom) const;

private:
    QList<GridSection> m_sections;
    QList<PlacedSection> m_placed;
    int m_footerHeight = 0;
    int m_endSpace = 0;
    QMargins m_padding;
    int m_width = 1;
    int m_height = 0;
    int m_footerTop = 0;
    qsizetype m_entries = 0;
};

} // namespace mv
