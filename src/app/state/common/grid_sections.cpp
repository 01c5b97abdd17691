/*
 * Turns a list of tile sections and a width into pixel geometry, then answers questions about it.
 * layout is the one place that computes positions: it stacks the sections from top to bottom,
 * numbers their entries in a single run and puts the footer last. The setters end in layout, so a
 * change takes effect at the last known width. The queries read the placed sections, whose tops
 * and first indexes do not decrease from one to the next, which is what makes binary search
 * possible.
 */
#include "app/state/common/grid_sections.h"

#include <algorithm>
#include <cmath>

namespace mv {
namespace {

// Floor division that stays right for negative numerators.
int sectionFloorDiv(double a, int b) { return static_cast<int>(std::floor(a / b)); }

} // namespace

// Rounds up, so that the tiles come out no wider than maxTileWidth. For width 1000, maximum 200
// and gap 10 the step is 210, and (1000 + 10 + 209) / 210 gives 5 columns, which layout makes 192
// wide; 4 columns would be 242.
int GridSections::columnsFor(int width, int maxTileWidth, int gap) {
    const int step = std::max(1, maxTileWidth + gap);
    return std::max(1, (std::max(1, width) + gap + step - 1) / step);
}

void GridSections::setSections(QList<GridSection> sections, int footerHeight, int endSpace) {
    m_sections = std::move(sections);
    m_footerHeight = std::max(0, footerHeight);
    m_endSpace = std::max(0, endSpace);
    layout(m_width);
}

void GridSections::setFooter(int footerHeight, int endSpace) {
    m_footerHeight = std::max(0, footerHeight);
    m_endSpace = std::max(0, endSpace);
    layout(m_width);
}

void GridSections::setPadding(QMargins padding) {
    m_padding = QMargins(std::max(0, padding.left()), std::max(0, padding.top()), std::max(0, padding.right()),
                         std::max(0, padding.bottom()));
    layout(m_width);
}

int GridSections::innerWidth() const { return std::max(1, m_width - m_padding.left() - m_padding.right()); }

void GridSections::layout(int width) {
    m_width = std::max(1, width);
    const int inner = innerWidth();
    m_placed.clear();
    m_placed.reserve(m_sections.size());
    int y = m_padding.top();
    qsizetype first = 0;
    for (const GridSection &section : std::as_const(m_sections)) {
        PlacedSection p;
        p.first = first;
        p.count = std::max<qsizetype>(0, section.count);
        p.columnGap = std::max(0, section.columnGap);
        p.rowGap = std::max(0, section.rowGap);
        p.left = m_padding.left();
        if (section.tileWidth > 0) {
            // Fixed tiles round down instead, so they fit: 500 pixels with tiles of 100 and a gap
            // of 10 give 510 / 110, so 4 columns. The added gap makes up for the last column
            // having none after it.
            p.tileWidth = section.tileWidth;
            p.columns = section.columns > 0 ? section.columns
                                            : std::max(1, (inner + p.columnGap) / (p.tileWidth + p.columnGap));
        } else {
            p.columns = section.columns > 0 ? section.columns
                                            : columnsFor(inner, std::max(1, section.maxTileWidth), p.columnGap);
            // The division drops the remainder: 1000 pixels in 3 columns with a gap of 10 give
            // tiles of 326, and 2 pixels stay free at the right.
            p.tileWidth = std::max(1, (inner - (p.columns - 1) * p.columnGap) / p.columns);
        }
        p.tileHeight = section.tileHeight > 0
                           ? section.tileHeight
                           : std::max(1, static_cast<int>(std::lround(
                                             p.tileWidth / (section.widthToHeight > 0 ? section.widthToHeight : 1.0))));
        p.headerHeight = std::max(0, section.headerHeight);
        p.top = y;
        p.tilesTop = y + p.headerHeight;
        // Rounds up, so 10 entries in 4 columns take 3 rows. No entries give no rows, and the max
        // in the next statement then keeps the row gap from counting as negative.
        p.rows = static_cast<int>((p.count + p.columns - 1) / p.columns);
        p.bottom = p.tilesTop + p.rows * p.tileHeight + std::max(0, p.rows - 1) * p.rowGap +
                   std::max(0, section.spaceAfter);
        y = p.bottom;
        first += p.count;
        m_placed.append(p);
    }
    m_entries = first;
    m_footerTop = y;
    m_height = y + m_footerHeight + m_endSpace + m_padding.bottom();
}

QRect GridSections::headerRect(int section) const {
    if (section < 0 || section >= m_placed.size() || m_placed[section].headerHeight == 0)
        return {};
    return QRect(m_padding.left(), m_placed[section].top, innerWidth(), m_placed[section].headerHeight);
}

int GridSections::sectionOf(qsizetype index) const {
    if (index < 0 || index >= m_entries)
        return -1;
    // Finds the last section whose first is not past the index. Counts 3, 0 and 5 give firsts 0, 3
    // and 3, so index 3 lands in section 2. The range check above ensures that a section starts at
    // or before the index, so stepping back one is valid.
    const auto it = std::upper_bound(m_placed.cbegin(), m_placed.cend(), index,
                                     [](qsizetype i, const PlacedSection &p) { return i < p.first; });
    // Sections without entries share their `first` with the next: step back to the one holding it.
    auto at = it - 1;
    while (at->count == 0)
        --at;
    return static_cast<int>(at - m_placed.cbegin());
}

QRect GridSections::rectFor(qsizetype index) const {
    const int s = sectionOf(index);
    if (s < 0)
        return {};
    return tileIn(m_placed[s], index - m_placed[s].first);
}

QRect GridSections::tileIn(const PlacedSection &p, qsizetype offset) {
    const int row = static_cast<int>(offset / p.columns);
    const int column = static_cast<int>(offset % p.columns);
    return QRect(p.left + column * (p.tileWidth + p.columnGap), p.tilesTop + row * (p.tileHeight + p.rowGap),
                 p.tileWidth, p.tileHeight);
}

QRect GridSections::footerRect() const {
    if (m_footerHeight == 0)
        return {};
    return QRect(m_padding.left(), m_footerTop, innerWidth(), m_footerHeight);
}

// Gives -1 above the first section and from the last one's bottom on, where the footer begins. A y
// equal to a section's bottom already belongs to the next one.
int GridSections::sectionAt(int y) const {
    const auto it = std::upper_bound(m_placed.cbegin(), m_placed.cend(), y,
                                     [](int v, const PlacedSection &p) { return v < p.top; });
    if (it == m_placed.cbegin())
        return -1;
    // Empty sections have no height: the band is the last one starting at or above y.
    const int s = static_cast<int>(it - m_placed.cbegin()) - 1;
    return y < m_placed[s].bottom ? s : -1;
}

GridHit GridSections::hitTest(QPoint point) const {
    const int x = point.x() - m_padding.left();
    if (x < 0)
        return {};
    const int s = sectionAt(point.y());
    if (s < 0)
        return {};
    const PlacedSection &p = m_placed[s];
    const int y = point.y();
    if (y < p.tilesTop)
        return x < innerWidth() ? GridHit{GridHit::Kind::header, s, -1} : GridHit{};
    const int rowStep = p.tileHeight + p.rowGap;
    const int columnStep = p.tileWidth + p.columnGap;
    // y is at or below tilesTop and x is not negative here, so plain integer division is enough.
    // The remainders reject the gaps: with tiles of 100 and a gap of 10, x = 105 is column 0 with
    // remainder 105, which is past the tile.
    const int row = (y - p.tilesTop) / rowStep;
    const int column = x / columnStep;
    if (row >= p.rows || (y - p.tilesTop) % rowStep >= p.tileHeight || column >= p.columns ||
        x % columnStep >= p.tileWidth)
        return {};
    const qsizetype offset = static_cast<qsizetype>(row) * p.columns + column;
    if (offset >= p.count)
        return {};
    return GridHit{GridHit::Kind::tile, s, p.first + offset};
}

// The area is normalized, so a rectangle dragged up or to the left works too. A tile counts only
// if it truly overlaps: sharing an edge is not enough, and an area without width or height hits
// nothing.
QList<qsizetype> GridSections::entriesIn(const QRectF &area) const {
    QList<qsizetype> hits;
    const QRectF a = area.normalized();
    if (a.width() <= 0 || a.height() <= 0)
        return hits;
    for (int s : sectionsIn(sectionFloorDiv(a.top(), 1), static_cast<int>(std::ceil(a.bottom())))) {
        const PlacedSection &p = m_placed[s];
        const int rowStep = p.tileHeight + p.rowGap;
        const int columnStep = p.tileWidth + p.columnGap;
        // Floor division matters when the area starts above or left of the tiles: -5 / 110 becomes
        // -1, which the max then raises to 0. These ranges may still include a row or column
        // touched only in its gap, so each tile is tested below.
        const int rowFrom = std::max(0, sectionFloorDiv(a.top() - p.tilesTop, rowStep));
        const int rowTo = std::min(p.rows - 1, sectionFloorDiv(a.bottom() - p.tilesTop, rowStep));
        const int columnFrom = std::max(0, sectionFloorDiv(a.left() - p.left, columnStep));
        const int columnTo = std::min(p.columns - 1, sectionFloorDiv(a.right() - p.left, columnStep));
        for (int row = rowFrom; row <= rowTo; ++row) {
            const double top = p.tilesTop + row * rowStep;
            if (!(top < a.bottom() && top + p.tileHeight > a.top()))
                continue;
            for (int column = columnFrom; column <= columnTo; ++column) {
                const qsizetype offset = static_cast<qsizetype>(row) * p.columns + column;
                // The last row may be partly filled, and once one offset is past the count the
                // rest of the row is too.
                if (offset >= p.count)
                    break;
                const double left = p.left + column * columnStep;
                if (left < a.right() && left + p.tileWidth > a.left())
                    hits.append(p.first + offset);
            }
        }
    }
    return hits;
}

QList<int> GridSections::sectionsIn(int top, int bottom) const {
    QList<int> out;
    if (bottom <= top)
        return out;
    auto it = std::upper_bound(m_placed.cbegin(), m_placed.cend(), top,
                               [](int v, const PlacedSection &p) { return v < p.top; });
    // The section before the found one starts at or above top and may still reach into the range.
    if (it != m_placed.cbegin())
        --it;
    for (; it != m_placed.cend() && it->top < bottom; ++it) {
        // A section without height that sits exactly at top would fail the first test, so it is
        // let in by its position.
        if (it->bottom > top || (it->bottom == it->top && it->top >= top))
            out.append(static_cast<int>(it - m_placed.cbegin()));
    }
    return out;
}

QList<GridSpan> GridSections::spansIn(int top, int bottom) const {
    QList<GridSpan> out;
    for (int s : sectionsIn(top, bottom)) {
        const PlacedSection &p = m_placed[s];
        if (p.count == 0)
            continue;
        const int rowStep = p.tileHeight + p.rowGap;
        const int rowFrom = std::max(0, sectionFloorDiv(top - p.tilesTop, rowStep));
        // bottom is exclusive, so the last row is looked up at bottom - 1. With a row step of 110,
        // 4 columns, 10 entries and tilesTop 0, the range 0 to 220 ends in row 1 and gives entries
        // 0 to 7; 0 to 221 reaches row 2 and gives 0 to 9. If only the header is in range, rowTo
        // is negative and the section is skipped.
        const int rowTo = std::min(p.rows - 1, sectionFloorDiv(bottom - 1 - p.tilesTop, rowStep));
        if (rowTo < rowFrom)
            continue;
        const qsizetype first = p.first + static_cast<qsizetype>(rowFrom) * p.columns;
        const qsizetype last = std::min(p.first + p.count, p.first + static_cast<qsizetype>(rowTo + 1) * p.columns) - 1;
        out.append(GridSpan{s, first, last});
    }
    return out;
}

} // namespace mv
