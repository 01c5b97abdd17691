/*
 * Shows a review's tiles, loads their thumbnails and turns mouse and keyboard input into calls on
 * the Actions callbacks. setSections numbers the tiles through all sections and hands the geometry
 * to SectionedGrid, which calls back with an entry number for each tile to paint; tileAt turns
 * that number into a tile. follow() runs after new sections, a new layout and a scroll, and keeps
 * requests and images to the tiles near the view. Which tiles are chosen is not stored here:
 * painting asks Actions::chosen, so the owner must call refresh() when that changes. Clicks and
 * keys share one current tile, held as a section and an index in it.
 */
#include "app/ui/declutter/review_grid.h"

#include "app/ui/widgets/app_icons_more.h"
#include "app/ui/widgets/app_theme.h"
#include "app/ui/widgets/asset_thumb.h"
#include "app/ui/widgets/focus_ring.h"
#include "app/ui/widgets/ui_clock.h"

#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace mv {
namespace {

constexpr double kReviewRadius = 8;
constexpr int kReviewInset = 5;
constexpr int kMark = 20;
// Thumbnails are asked for this many viewport heights above and below the view.
constexpr double kReviewMargin = 1.0;

// The 10 and 4 added here are the insets of 5 and 2 a side that paintBadge takes off again, so the
// two must change together. Text 20.3 wide with a line height of 11.2 gives a badge of 31 by 16.
QRectF badgeRect(const QString &text, const TextStyle &style, double x, double y)
{
    const QSizeF s = measureText(text, style);
    return {x, y, std::ceil(s.width()) + 10, std::ceil(lineHeight(style)) + 4};
}

void paintBadge(QPainter &p, const QRectF &r, const QString &text, const TextStyle &style, const QColor &fill,
                const QColor &ink)
{
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(r, 4, 4);
    drawText(p, r.adjusted(5, 2, -5, -2), text, style, ink);
}

} // namespace

ReviewGrid::ReviewGrid(bool grouped, int tileSize, ThumbnailCache *cache, Actions actions, QWidget *parent)
    : SectionedGrid(parent), m_grouped(grouped), m_maxTile(tileSize), m_cache(cache), m_actions(std::move(actions))
{
    // paintOver marks a single tile as focused, so the grid declares through this property that it
    // draws its own ring.
    setFocusPolicy(Qt::StrongFocus);
    setProperty(FocusRing::kOwnRing, true);
    viewport()->setMouseTracking(false);
    setPadding(QMargins(kPadding, m_grouped ? 4 : kPadding, kPadding, kPadding));
}

ReviewGrid::~ReviewGrid()
{
    // Requests still out have no grid to answer to. An answer that comes all the same finds the
    // QPointer in follow() null and does nothing.
    for (const auto &ticket : std::as_const(m_tickets))
        ticket->cancel();
}

// Entries count on across sections: with 3 and 2 tiles the ids get 0 to 2 and 3 to 4. An id that
// occurs twice keeps only its last entry, so tileRect and ensureVisible find that one. m_sections
// is replaced before the base gets the geometry, because tileAt reads both and they must describe
// the same tiles.
void ReviewGrid::setSections(QList<ReviewSection> sections)
{
    m_sections = std::move(sections);
    m_entryOf.clear();
    QList<GridSection> grid;
    grid.reserve(m_sections.size());
    qsizetype entry = 0;
    for (const ReviewSection &section : std::as_const(m_sections)) {
        for (const ReviewTile &tile : section.tiles)
            m_entryOf.insert(tile.id, entry++);
        GridSection g;
        g.headerHeight = section.heading.isEmpty() ? 0 : kHeaderHeight;
        g.count = section.tiles.size();
        if (m_grouped)
            g.tileWidth = m_maxTile;
        else
            g.maxTileWidth = m_maxTile;
        g.columnGap = kGap;
        g.rowGap = kGap;
        g.spaceAfter = m_grouped ? 18 : 0;
        grid.append(g);
    }
    // The keyboard's position is kept by number, not by id, and pulled back into what is left:
    // section 4 becomes 2 when only three sections remain. The inner max keeps the upper bound at
    // 0 for a section without tiles, as std::clamp needs bounds in order; current() then answers
    // with an empty id.
    if (m_curSection >= m_sections.size())
        m_curSection = std::max<int>(0, int(m_sections.size()) - 1);
    if (!m_sections.isEmpty())
        m_curIndex = std::clamp(m_curIndex, 0, std::max<int>(0, int(m_sections[m_curSection].tiles.size()) - 1));
    SectionedGrid::setSections(std::move(grid));
    follow();
}

void ReviewGrid::relayout()
{
    // The base places the tiles first, since follow() reads the new layout; a taller view or more
    // columns can bring in tiles not asked for yet.
    SectionedGrid::relayout();
    follow();
}

// Read from the first section, as setSections gives the same width rule to each of them. Before
// there is a section, the requested size stands in.
int ReviewGrid::tileSize() const { return layout().sectionCount() > 0 ? layout().placed(0).tileWidth : m_maxTile; }

int ReviewGrid::columns() const { return layout().sectionCount() > 0 ? layout().placed(0).columns : 1; }

// The entry must be one the layout knows. With sections of 3 and 2 tiles, entry 4 lies in section
// 1, whose first entry is 3, so it is that section's tile 1.
const ReviewTile &ReviewGrid::tileAt(qsizetype entry) const
{
    const int s = layout().sectionOf(entry);
    return m_sections[s].tiles[entry - layout().placed(s).first];
}

// An unknown id gives an empty rectangle. Content coordinates do not move with scrolling; tileRect
// takes the scroll position off, so a tile at 900 with the view scrolled by 600 is at 300 in the
// viewport.
QRect ReviewGrid::contentTileRect(const QString &id) const
{
    const auto it = m_entryOf.constFind(id);
    return it == m_entryOf.constEnd() ? QRect() : layout().rectFor(*it);
}

QRect ReviewGrid::tileRect(const QString &id) const
{
    const QRect r = contentTileRect(id);
    return r.isEmpty() ? r : r.translated(0, -scrollTop());
}

// Shared by painting and hit testing, so the words and the place that takes the click stay
// together. QRect::right() is the last pixel inside, hence the 1: a header from 16 and 400 wide
// has right() 415, and a box of 80 starts at 336. A section without a header has no box.
QRect ReviewGrid::keepAllBox(int section) const
{
    const QRect header = layout().headerRect(section);
    if (header.isEmpty())
        return {};
    const int w = int(std::ceil(measureText(QStringLiteral("Keep all"), AppText::button.withSize(13)).width())) + 20;
    return QRect(header.right() + 1 - w, header.top() + 6, w, header.height() - 12);
}

QRect ReviewGrid::keepAllRect(int section) const
{
    const QRect r = keepAllBox(section);
    return r.isEmpty() ? r : r.translated(0, -scrollTop());
}

void ReviewGrid::ensureVisible(const QString &id) { reveal(contentTileRect(id), kGap); }

QSet<QString> ReviewGrid::pending() const
{
    QSet<QString> ids;
    for (auto it = m_tickets.cbegin(); it != m_tickets.cend(); ++it)
        ids.insert(it.key());
    return ids;
}

// Empty without sections or in a section without tiles; the key handlers test for that before they
// call an action.
QString ReviewGrid::current() const
{
    if (m_curSection < 0 || m_curSection >= m_sections.size())
        return {};
    const QList<ReviewTile> &tiles = m_sections[m_curSection].tiles;
    return m_curIndex >= 0 && m_curIndex < tiles.size() ? tiles[m_curIndex].id : QString();
}

// Brings requests and images in line with the tiles near the view. An id is in m_tickets while its
// request is out, then in m_images or m_broken, and each of the three keeps it from being asked
// for again. Without a cache, entries or height it returns at once and leaves what is held
// untouched.
void ReviewGrid::follow()
{
    if (!m_cache || layout().entryCount() == 0 || viewport()->height() <= 0)
        return;
    // The tiles in view first, so their pictures are not queued behind the margin's.
    QSet<QString> wanted;
    // The set answers whether an id is wanted; the list keeps the order in which the requests go
    // out.
    QStringList order;
    for (const qsizetype i : tilesNearView(int(kReviewMargin * viewport()->height()))) {
        const QString &id = tileAt(i).id;
        if (!wanted.contains(id)) {
            wanted.insert(id);
            order.append(id);
        }
    }
    // Give up what has left the margin, images included, so memory stays bounded.
    for (auto it = m_tickets.begin(); it != m_tickets.end();) {
        if (!wanted.contains(it.key())) {
            // Cancelled before the ticket is dropped. erase() returns the next element, so the
            // iterator is advanced only in the other branch.
            it.value()->cancel();
            it = m_tickets.erase(it);
        } else {
            ++it;
        }
    }
    // m_broken is not trimmed with the images, so a thumbnail that failed is not asked for again
    // when its tile scrolls back, for as long as the grid lives.
    m_images.removeIf([&wanted](const auto &entry) { return !wanted.contains(entry.key()); });
    // An answer can arrive after the grid is gone, so the callback holds this pointer and not a
    // bare this.
    QPointer<ReviewGrid> self(this);
    for (const QString &id : std::as_const(order)) {
        if (m_images.contains(id) || m_broken.contains(id) || m_tickets.contains(id))
            continue;
        if (std::optional<QImage> cached = m_cache->lookup(id, AssetThumb::kThumbSize)) {
            m_images.insert(id, *cached);
            continue;
        }
        m_asked.insert(id);
        m_tickets.insert(id, m_cache->request(id, AssetThumb::kThumbSize, [self, id](QImage image) {
            if (!self)
                return;
            // Answered either way, so the id leaves pending(). A null image means there is no
            // picture: the id goes to m_broken and paintTile shows the broken mark.
            self->m_tickets.remove(id);
            if (image.isNull())
                self->m_broken.insert(id);
            else
                self->m_images.insert(id, std::move(image));
            self->viewport()->update();
        }));
    }
}

void ReviewGrid::scrollContentsBy(int dx, int dy)
{
    SectionedGrid::scrollContentsBy(dx, dy);
    follow();
}

void ReviewGrid::paintOver(QPainter &p, const QRect &)
{
    if (!FocusRing::keyboardFocus(this))
        return;
    // Content coordinates, like the boxes handed to paintTile. The mark lies 3 outside the tile,
    // in the gap of 4, so it does not reach the neighbours.
    const QRect r = contentTileRect(current());
    if (!r.isEmpty())
        paintFocusMark(p, QRectF(r).adjusted(-3, -3, 3, 3), kReviewRadius + 2, AppColors::of(this));
}

// The heading stands at the left, "Keep all" at the right, and the date gets what is between them,
// 12 after the heading and 8 before the box. From 16 with a heading of 60 and a box at 336, the
// date starts at 88 and has 240; when nothing is left, the width stops at 0.
void ReviewGrid::paintHeader(QPainter &p, int section, const QRect &r)
{
    const AppPalette &c = AppColors::of(this);
    const ReviewSection &s = m_sections[section];
    const TextStyle strong = AppText::labelStrong;
    const double lh = lineHeight(strong);
    const double y = r.top() + (r.height() - lh) / 2;
    const double headingW = std::ceil(measureText(s.heading, strong).width());
    drawText(p, QRectF(r.left(), y, headingW + 1, lh), s.heading, strong, argb(c.muted));
    const TextStyle small = AppText::small;
    const QRect keep = keepAllBox(section);
    drawText(p, QRectF(r.left() + headingW + 12, r.top() + (r.height() - lineHeight(small)) / 2,
                       std::max(0.0, keep.left() - (r.left() + headingW + 12) - 8), lineHeight(small)),
             s.date, small, argb(c.faint));
    const TextStyle button = AppText::button.withSize(13);
    drawText(p, QRectF(keep).adjusted(10, (keep.height() - lineHeight(button)) / 2, -10, 0), QStringLiteral("Keep all"),
             button, argb(c.accent));
}

// Painted from the bottom up: picture, veil and caption are clipped to the rounded tile, then
// border, mark and badges go on top without the clip. save() and restore() keep the clip and the
// hints from reaching the next tile.
void ReviewGrid::paintTile(QPainter &p, qsizetype index, const QRect &r)
{
    const ReviewTile &tile = tileAt(index);
    const AppPalette &c = AppColors::of(this);
    const bool chosen = m_actions.chosen && m_actions.chosen(tile.id);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(r), kReviewRadius, kReviewRadius);
    p.setClipPath(clip);
    // 1. The picture covering the tile, or the broken-image mark.
    ThumbAsset asset;
    asset.id = tile.id;
    AssetThumbLook look;
    const auto found = m_images.constFind(tile.id);
    look.hasImage = found != m_images.constEnd();
    look.broken = m_broken.contains(tile.id);
    QImage image;
    // Scaled by the device's pixel ratio as well as the tile's size, so the picture has enough
    // pixels on a dense screen.
    if (look.hasImage)
        image = m_scaled.scaled(tile.id, *found, r.size(), p.device() ? p.device()->devicePixelRatio() : 1.0);
    paintAssetThumb(p, QRectF(r), c, asset, image, look);
    p.setRenderHint(QPainter::Antialiasing);
    // 2. The chosen veil.
    if (chosen)
        p.fillRect(r, withAlpha(c.danger, 0.28));
    // 7. The caption over its gradient (drawn before the marks, which sit at the top).
    if (!tile.caption.isEmpty()) {
        const TextStyle style = AppText::mono.withSize(10);
        const double lh = lineHeight(style);
        const double h = lh + 14;
        // Runs upwards from the tile's lower edge, which is bottom() + 1 because QRect::bottom()
        // is the last row inside: dark under the text, clear at the top.
        QLinearGradient g(0, r.bottom() + 1, 0, r.bottom() + 1 - h);
        g.setColorAt(0, QColor(0, 0, 0, 171));
        g.setColorAt(1, QColor(0, 0, 0, 0));
        p.fillRect(QRectF(r.left(), r.bottom() + 1 - h, r.width(), h), g);
        drawText(p, QRectF(r.left() + 6, r.bottom() + 1 - 5 - lh, r.width() - 12, lh), tile.caption, style, Qt::white);
    }
    p.setClipping(false);
    // 3. The border.
    if (chosen || tile.keep) {
        // Chosen wins over keep. A pen of 2 is centred on its line, so the inset of 1 keeps the
        // whole border inside the tile, and the radius shrinks by the same 1 to follow the corner.
        p.setPen(QPen(argb(chosen ? c.danger : c.accent), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(r).adjusted(1, 1, -1, -1), kReviewRadius - 1, kReviewRadius - 1);
    }
    // 4. The mark at the top right, over a soft shadow.
    const QRectF mark(r.right() + 1 - kReviewInset - kMark, r.top() + kReviewInset, kMark, kMark);
    // The mark ends 5 short of the right edge: a tile from 100 and 150 wide has right() 249, which
    // puts the mark at 225 to 245.
    QRadialGradient shadow(mark.center(), kMark * 0.75);
    shadow.setColorAt(0, QColor(0, 0, 0, 90));
    shadow.setColorAt(1, QColor(0, 0, 0, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(shadow);
    p.drawEllipse(mark.center(), kMark * 0.75, kMark * 0.75);
    if (chosen)
        paintAppIcon(p, mark, AppIcons::trash, kMark, Qt::white);
    else
        paintAppIcon(p, mark, AppIcons::circle, kMark, QColor(255, 255, 255, 179));
    // 5. and 6. The badges down the left.
    const TextStyle badge = AppText::labelStrong.withSize(8.5);
    // A chosen tile loses its "Keep" badge, and the pairing badge then moves up into the free
    // place, from 24 to 5 below the tile's top.
    double badgeTop = r.top() + kReviewInset;
    if (tile.keep && !chosen) {
        paintBadge(p, badgeRect(QStringLiteral("Keep"), badge, r.left() + kReviewInset, badgeTop), QStringLiteral("Keep"),
                   badge, argb(c.accent), argb(c.onAccent));
        badgeTop = r.top() + 24;
    }
    if (tile.pairing != declutter::Pairing::none) {
        const QString text =
            tile.pairing == declutter::Pairing::rawJpeg ? QStringLiteral("RAW+JPEG") : QStringLiteral("LIVE");
        paintBadge(p, badgeRect(text, badge, r.left() + kReviewInset, badgeTop), text, badge, QColor(0, 0, 0, 153),
                   Qt::white);
    }
    p.restore();
}

// Gives a tile, a "Keep all" (index -1 with the flag set) or nothing (section -1). The rest of a
// header counts as nothing. Layout entries are turned into positions in the section: entry 7 in a
// section that starts at 5 is tile 2.
ReviewGrid::Hit ReviewGrid::hitOf(QPoint pos) const
{
    const GridHit hit = hitAt(pos);
    if (hit.kind == GridHit::Kind::header)
        return keepAllRect(hit.section).contains(pos) ? Hit{hit.section, -1, true} : Hit{};
    if (hit.kind == GridHit::Kind::tile)
        return {hit.section, int(hit.index - layout().placed(hit.section).first), false};
    return {};
}

void ReviewGrid::mousePressEvent(QMouseEvent *e)
{
    if (e->button() != Qt::LeftButton)
        return;
    // What is under the pointer now is compared with what is there at the release, so a press that
    // slides onto another tile does nothing.
    m_pressed = hitOf(e->position().toPoint());
    m_longPressed = false;
    if (m_longPress)
        m_longPress->cancel();
    // "Keep all" and empty space both have index -1 and get no long press.
    if (m_pressed.index < 0)
        return;
    const Hit hit = m_pressed;
    m_longPress = UiClock::current().singleShot(kLongPress, this, [this, hit] {
        // Set before the viewer opens, so the release that follows does not toggle the tile as
        // well.
        m_longPressed = true;
        if (m_actions.open)
            m_actions.open(hit.section, m_sections[hit.section].tiles[hit.index].id);
    });
}

// A tap counts only with the left button, on the same target as the press, and when no long press
// or double click has taken it. The timer is stopped first for any button, and m_pressed is
// emptied so that one press serves one release.
void ReviewGrid::mouseReleaseEvent(QMouseEvent *e)
{
    if (m_longPress)
        m_longPress->cancel();
    const Hit hit = hitOf(e->position().toPoint());
    const Hit pressed = std::exchange(m_pressed, Hit{});
    if (e->button() != Qt::LeftButton || m_longPressed || hit.section != pressed.section ||
        hit.index != pressed.index || hit.section < 0)
        return;
    if (hit.keepAll) {
        if (m_actions.keepAll)
            m_actions.keepAll(hit.section);
        return;
    }
    // The keyboard's tile follows the click, so the arrows go on from there.
    m_curSection = hit.section;
    m_curIndex = hit.index;
    m_lastToggled = m_sections[hit.section].tiles[hit.index].id;
    if (m_actions.toggle)
        m_actions.toggle(m_lastToggled);
}

void ReviewGrid::mouseDoubleClickEvent(QMouseEvent *e)
{
    const Hit hit = hitOf(e->position().toPoint());
    if (e->button() != Qt::LeftButton || hit.index < 0)
        return;
    // Qt sends press, release, double click, release. The first release toggled the tile, so
    // toggling it again here restores its state before it opens. If the first click hit another
    // tile, m_lastToggled differs and nothing is undone.
    const QString id = m_sections[hit.section].tiles[hit.index].id;
    // The first click of the two toggled the tile: a double click only opens it.
    if (m_lastToggled == id && m_actions.toggle)
        m_actions.toggle(id);
    m_lastToggled.clear();
    // The release that ends the double click is not a tap.
    m_longPressed = true;
    if (m_actions.open)
        m_actions.open(hit.section, id);
}

// The keys pass one step at a time. Left, Right, Up and Down become an offset from the current
// index, and an index outside the section is carried into the neighbouring ones.
void ReviewGrid::moveCurrent(int dSection, int dIndex, int dRow)
{
    if (m_sections.isEmpty())
        return;
    const int perRow = columns();
    int s = m_curSection, i = m_curIndex + dIndex + dRow * perRow;
    if (dSection != 0) {
        // Always lands on a section's first tile. In the last section, Page Down therefore goes
        // back to the first tile of that same section.
        s = std::clamp(s + dSection, 0, int(m_sections.size()) - 1);
        i = 0;
    }
    // Across the ends of a section into the next or the one before.
    while (i < 0 && s > 0) {
        // Left lands on the previous section's last tile. Up keeps the column in its last row, cut
        // to the last tile: with 4 to a row and 6 tiles above, column 0 goes to tile 4, and column
        // 3 would be 7 and becomes 5. Over a section without tiles the index stays negative, so
        // the walk goes on.
        --s;
        i += int(m_sections[s].tiles.size());
        if (dRow != 0)
            i = std::min(int(m_sections[s].tiles.size()) - 1,
                         m_curIndex % perRow + (layout().placed(s).rows - 1) * perRow);
    }
    while (i >= m_sections[s].tiles.size() && s + 1 < m_sections.size()) {
        // Down goes on in the same column of the next section. In 6 tiles at 4 to a row, tile 3
        // gives 7, past the end, and so lands on column 3 there, or on the last tile if there are
        // fewer.
        i -= int(m_sections[s].tiles.size());
        ++s;
        if (dRow != 0)
            i = std::min(int(m_sections[s].tiles.size()) - 1, m_curIndex % perRow);
    }
    m_curSection = s;
    // Catches moves past either end of the grid: Up from tile 2 of the first section gives -2 and
    // becomes 0.
    m_curIndex = std::clamp(i, 0, std::max(0, int(m_sections[s].tiles.size()) - 1));
    ensureVisible(current());
    // The focus mark has moved even when nothing had to scroll.
    viewport()->update();
}

void ReviewGrid::keyPressEvent(QKeyEvent *e)
{
    switch (e->key()) {
    case Qt::Key_Left:
        moveCurrent(0, -1, 0);
        return;
    case Qt::Key_Right:
        moveCurrent(0, 1, 0);
        return;
    case Qt::Key_Up:
        moveCurrent(0, 0, -1);
        return;
    case Qt::Key_Down:
        moveCurrent(0, 0, 1);
        return;
    case Qt::Key_PageUp:
        moveCurrent(-1, 0, 0);
        return;
    case Qt::Key_PageDown:
        moveCurrent(1, 0, 0);
        return;
    case Qt::Key_Space:
        // m_lastToggled is left alone: it serves the pointer's double click only.
        if (const QString id = current(); !id.isEmpty() && m_actions.toggle)
            m_actions.toggle(id);
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (const QString id = current(); !id.isEmpty() && m_actions.open)
            m_actions.open(m_curSection, id);
        return;
    case Qt::Key_K:
        // "Keep all" for the group of the keyboard's tile.
        if (m_curSection < m_sections.size() && !m_sections[m_curSection].heading.isEmpty() && m_actions.keepAll)
            m_actions.keepAll(m_curSection);
        return;
    default:
        SectionedGrid::keyPressEvent(e);
    }
}

void ReviewGrid::focusInEvent(QFocusEvent *e)
{
    SectionedGrid::focusInEvent(e);
    // The mark from paintOver depends on the focus, so it has to appear and go with it.
    viewport()->update();
}

void ReviewGrid::focusOutEvent(QFocusEvent *e)
{
    SectionedGrid::focusOutEvent(e);
    viewport()->update();
}

} // namespace mv
