#include "app/ui/albums/album_grid_view.h"

#include "app/state/albums/selection_controller.h"
#include "app/ui/widgets/app_text.h"
#include "app/ui/widgets/focus_ring.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <optional>

namespace mv {
namespace {

using namespace std::chrono_literals;

constexpr int kMoveSlop = 8;

ThumbAsset thumbOf(const photolib::Asset &asset) {
    return ThumbAsset{asset.id, asset.isVideo(), asset.durationUs, asset.subtypes};
}

} // namespace

AlbumGridView::AlbumGridView(AlbumPager *pager, SelectionController *selection, ThumbnailCache *cache,
                             QWidget *parent)
    : SectionedGrid(parent), m_pager(pager), m_selection(selection),
      m_cache(cache ? cache : &ThumbnailCache::shared()) {
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setCursor(Qt::PointingHandCursor);
    // The ring goes round the header or tile the keyboard is on, drawn here.
    setProperty(FocusRing::kOwnRing, true);
    connect(m_pager, &AlbumPager::changed, this, [this] {
        relayout();
        fill();
    });
    if (m_selection)
        connect(m_selection, &ProviderBase::changed, viewport(), qOverload<>(&QWidget::update));
    relayout();
}

AlbumGridView::~AlbumGridView() {
    for (const auto &ticket : std::as_const(m_tickets)) {
        if (ticket)
            ticket->cancel();
    }
}

void AlbumGridView::setDensity(int density) {
    if (density == m_density)
        return;
    m_density = density;
    relayout();
    fill();
}

int AlbumGridView::columns() const { return m_columns; }

int AlbumGridView::tileSide() const { return m_side; }

QList<GridSection> AlbumGridView::sectionsFor(const QList<DayGroup> &groups, int columns) const {
    QList<GridSection> sections;
    sections.reserve(groups.size());
    for (const DayGroup &group : groups) {
        GridSection section;
        section.headerHeight = kHeaderHeight;
        section.count = group.count;
        section.columns = columns;
        section.columnGap = kGap;
        section.rowGap = kGap;
        section.spaceAfter = kGroupSpace;
        sections.append(section);
    }
    return sections;
}

namespace {

int sideFor(int width, int columns) { return std::max(1, (width - (columns - 1) * AlbumGridView::kGap) / columns); }

} // namespace

void AlbumGridView::relayout() {
    const int width = std::max(1, viewport()->width());
    m_columns = std::max(1, AlbumPager::columnsFor(width, m_density));
    m_side = sideFor(width, m_columns);
    setSections(sectionsFor(m_pager->dayGroups(), m_columns), footerHeight(), kEndSpace);
}

void AlbumGridView::prepareFirstFrame(QSize view) {
    const photolib::AssetList &page = m_pager->firstPage();
    if (page.isEmpty() || !m_pager->assets().isEmpty() || view.isEmpty())
        return;
    photolib::AssetList assets;
    assets.reserve(page.size());
    for (const photolib::AssetPtr &asset : page) {
        if (asset)
            assets.append(asset);
    }
    QList<DayGroup> groups;
    AlbumPager::groupInto(groups, 0, assets);
    // Laid out as the grid will be: narrower by the scroll bar when the page is
    // taller than the view.
    GridSections layout;
    const auto layOut = [&](int width) {
        const int columns = std::max(1, AlbumPager::columnsFor(width, m_density));
        layout.setSections(sectionsFor(groups, columns), 0, kEndSpace);
        layout.layout(width);
        m_firstFrameSide = sideFor(width, columns);
    };
    layOut(std::max(1, view.width()));
    if (layout.height() > view.height())
        layOut(std::max(1, view.width() - verticalScrollBar()->sizeHint().width()));
    for (const GridSpan &span : layout.spansIn(0, view.height())) {
        for (qsizetype i = span.first; i <= span.last && i < assets.size(); ++i) {
            const QString &id = assets[i]->id;
            if (!m_tickets.contains(id) && !m_broken.contains(id) && !m_cache->lookup(id, AssetThumb::kThumbSize))
                requestPicture(id, i);
        }
    }
}

// A first page may not fill a tall window, and then no scroll would ever ask for
// more: keep asking while the content is short of the view plus the look-ahead.
void AlbumGridView::fill() {
    if (m_pager->loading() || m_pager->endReached() || !m_pager->error().isEmpty() || !m_pager->opened())
        return;
    const int bottom = verticalScrollBar()->value() + viewport()->height();
    if (contentHeight() < viewport()->height() + kLoadAhead || bottom > contentHeight() - kLoadAhead)
        m_pager->loadMore();
}

void AlbumGridView::resizeEvent(QResizeEvent *e) {
    SectionedGrid::resizeEvent(e);
    fill();
}

// Shown again (a page over it closed): everything is painted afresh, so nothing of
// what stood over it, nor of a cached frame, stays on screen.
void AlbumGridView::showEvent(QShowEvent *e) {
    SectionedGrid::showEvent(e);
    viewport()->update();
    // Laid out at its size by now: the pictures in view are asked for before the
    // first frame, not after it; those of the look-ahead after it, so that they do not
    // take the machine from that frame.
    requestNearView(false);
}

void AlbumGridView::scrollContentsBy(int, int) {
    viewport()->update();
    fill();
}

QRect AlbumGridView::headerRect(int group) const { return layout().headerRect(group); }

QRect AlbumGridView::tileRect(qsizetype index) const { return layout().rectFor(index); }

bool AlbumGridView::daySelected(const DayGroup &group) const {
    if (!m_selection)
        return false;
    const photolib::AssetList &assets = m_pager->assets();
    for (qsizetype i = group.first; i < group.first + group.count; ++i) {
        if (!m_selection->contains(assets[i]->id))
            return false;
    }
    return true;
}

photolib::AssetList AlbumGridView::dayAssets(const DayGroup &group) const {
    return m_pager->assets().mid(group.first, group.count);
}

void AlbumGridView::toggleDay(int g) {
    if (!m_selection || g < 0 || g >= m_pager->dayGroups().size())
        return;
    const DayGroup &group = m_pager->dayGroups()[g];
    if (daySelected(group))
        m_selection->removeAll(dayAssets(group));
    else
        m_selection->addAll(dayAssets(group));
}

void AlbumGridView::requestNearView(bool lookAhead) {
    // Thumbnails of the view and one view above and below; those further away are let
    // go. The tiles in view are asked for first, so their pictures are not queued
    // behind those of the look-ahead.
    QHash<QString, qsizetype> near; // id, index
    QList<std::pair<QString, qsizetype>> order; // in view first, then around it
    const photolib::AssetList &assets = m_pager->assets();
    for (const qsizetype i : tilesNearView(lookAhead ? viewport()->height() : 0)) {
        if (i >= assets.size())
            continue;
        const QString &id = assets[i]->id;
        if (!near.contains(id)) {
            near.insert(id, i);
            order.append({id, i});
        }
    }
    for (auto it = m_tickets.begin(); lookAhead && it != m_tickets.end();) {
        if (!near.contains(it.key())) {
            if (it.value())
                it.value()->cancel();
            it = m_tickets.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto &entry : std::as_const(order)) {
        const QString &id = entry.first;
        const qsizetype index = entry.second;
        if (m_tickets.contains(id) || m_broken.contains(id) || m_cache->lookup(id, AssetThumb::kThumbSize))
            continue;
        requestPicture(id, index);
    }
}

void AlbumGridView::requestPicture(const QString &id, qsizetype index) {
    // Held before the request: a picture the cache answers within it leaves no ticket.
    m_tickets.insert(id, nullptr);
    auto ticket = m_cache->request(id, AssetThumb::kThumbSize, [this, id, index](QImage image) {
        m_tickets.remove(id);
        if (image.isNull()) {
            m_broken.insert(id, true);
        } else if (m_pager->assets().isEmpty()) {
            // Asked for before the opening ended: scaled to the tile it is expected in
            // while the album is still being read, not in the first frame.
            const QSize tile(m_firstFrameSide, m_firstFrameSide);
            if (m_firstFrameSide > 0)
                m_scaled.scaled(id, image, tile, viewport()->devicePixelRatio());
            return;
        }
        const QRect tile = tileRect(index).translated(0, -verticalScrollBar()->value());
        const bool inView = tile.intersects(viewport()->rect());
        if (inView && !image.isNull()) {
            // In view: scaled now rather than in whichever frame comes next.
            m_scaled.scaled(id, image, QSize(m_side, m_side), viewport()->devicePixelRatio());
        }
        // Only its tile changed: a picture of the look-ahead repaints nothing, and
        // one in view repaints its own tile, not the whole view.
        if (inView)
            viewport()->update(tile);
        warmWhenSettled();
    });
    if (const auto it = m_tickets.find(id); it != m_tickets.end())
        it.value() = std::move(ticket);
}

// Every tile paints each of its pixels (its picture or its `raised` face): the
// background goes round the tiles, not under them, so a frame fills its area once.
void AlbumGridView::paintBackground(QPainter &p, const QRect &viewportRect) {
    const int scroll = scrollTop();
    QRegion around(viewportRect);
    for (const GridSpan &span : layout().spansIn(scroll + viewportRect.top(), scroll + viewportRect.bottom() + 1)) {
        const PlacedSection &placed = layout().placed(span.section);
        for (qsizetype i = span.first; i <= span.last; ++i)
            around -= GridSections::tileIn(placed, i - placed.first).translated(0, -scroll);
    }
    const QColor background = argb(AppColors::of(this).background);
    for (const QRect &r : around)
        p.fillRect(r, background);
}

void AlbumGridView::paintHeader(QPainter &p, int section, const QRect &box) {
    const QList<DayGroup> &groups = m_pager->dayGroups();
    if (section < groups.size())
        paintDayHeader(p, groups[section], box, daySelected(groups[section]));
}

void AlbumGridView::paintDayHeader(QPainter &p, const DayGroup &group, const QRect &box, bool all) const {
    const AppPalette &c = AppColors::of(this);
    const QRectF icon(box.left() + 16, box.center().y() - 8, 16, 16);
    p.setRenderHint(QPainter::Antialiasing);
    if (all) {
        p.setPen(Qt::NoPen);
        p.setBrush(argb(c.accent));
        p.drawEllipse(icon);
        paintIcon(p, icon, Icons::check, 12, argb(c.onAccent));
    } else {
        p.setPen(QPen(argb(c.faint), 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(icon.adjusted(1, 1, -1, -1));
    }
    const double textTop = box.center().y() - lineHeight(AppText::labelStrong) / 2;
    const QString title = QStringLiteral("Select day");
    const double titleWidth = measureText(title, AppText::labelStrong).width();
    drawText(p, QRectF(icon.right() + 10, textTop, titleWidth + 2, box.height()), title, AppText::labelStrong,
             argb(c.text));
    drawText(p, QRectF(icon.right() + 20 + titleWidth, textTop, 200, box.height()),
             group.day.toString(QStringLiteral("dd/MM/yyyy")), AppText::label, argb(c.muted));
    const QString count = QStringLiteral("%1 %2").arg(group.count).arg(
        group.count == 1 ? QStringLiteral("photo") : QStringLiteral("photos"));
    drawText(p, QRectF(box.left(), textTop, box.width() - 16, box.height()), count, AppText::mono, argb(c.muted), 1,
             Qt::AlignRight);
    p.fillRect(QRectF(box.left(), box.bottom(), box.width(), 1), argb(c.divider));
}

// The opening's failure is the screen's empty state; a later page's shows here.
int AlbumGridView::footerHeight() const {
    if (m_pager->assets().isEmpty())
        return 0;
    if (!m_pager->error().isEmpty())
        return kErrorFooterHeight;
    return m_pager->loading() ? kFooterHeight : 0;
}

QRect AlbumGridView::retryRect() const {
    if (m_pager->assets().isEmpty() || m_pager->error().isEmpty())
        return {};
    const int top = layout().footerRect().top();
    return QRect(viewport()->width() / 2 - 60, top + 66, 120, 32);
}

void AlbumGridView::paintFooter(QPainter &p, const QRect &box) {
    const AppPalette &c = AppColors::of(this);
    const int width = box.width();
    const int top = box.top();
    if (m_pager->error().isEmpty()) {
        drawText(p, QRectF(0, top + 20, width, kFooterHeight - 40), QStringLiteral("Loading more"), AppText::label,
                 argb(c.muted), 1, Qt::AlignHCenter);
        return;
    }
    drawText(p, QRectF(16, top + 16, width - 32, 24), QStringLiteral("Could not load more"), AppText::labelStrong,
             argb(c.text), 1, Qt::AlignHCenter);
    drawText(p, QRectF(16, top + 40, width - 32, 24), m_pager->error(), AppText::label, argb(c.muted), 1,
             Qt::AlignHCenter);
    const QRect retry = retryRect();
    drawText(p, QRectF(retry).adjusted(0, 8, 0, 0), QStringLiteral("Try again"), AppText::labelStrong,
             argb(c.accent), 1, Qt::AlignHCenter);
}

void AlbumGridView::paintTile(QPainter &p, qsizetype index, const QRect &box) {
    const photolib::AssetList &assets = m_pager->assets();
    if (index >= assets.size())
        return;
    const photolib::Asset &asset = *assets[index];
    const std::optional<QImage> image = m_cache->lookup(asset.id, AssetThumb::kThumbSize);
    QImage shown;
    if (image)
        shown = m_scaled.scaled(asset.id, *image, box.size(), viewport()->devicePixelRatio());
    AssetThumbLook look;
    look.hasImage = image.has_value();
    look.broken = m_broken.contains(asset.id);
    look.selecting = true;
    look.selected = m_selection && m_selection->contains(asset.id);
    look.selection = look.selected ? 1 : 0;
    look.sent = m_pager->isSent(asset.id);
    paintAssetThumb(p, QRectF(box), AppColors::of(this), thumbOf(asset), shown, look);
}

void AlbumGridView::paintOver(QPainter &p, const QRect &) {
    if (hasFocus() && (m_keyboardUsed || FocusRing::keyboardFocus(this))) {
        const QRect spot = spotRect(keptInGrid(m_spot, m_pager->dayGroups(), !retryRect().isEmpty()));
        if (!spot.isEmpty())
            paintFocusMark(p, QRectF(spot), m_spot.kind == GridSpot::Kind::tile ? 4 : 8, AppColors::of(this));
    }
}

void AlbumGridView::framePainted() {
    requestNearView();
    warmWhenSettled();
}

// Once no picture is on its way: drawn while they arrive, the looks would hold up the
// frame that shows them.
void AlbumGridView::warmWhenSettled() {
    if (m_tickets.isEmpty() && m_side > 1 && m_side != m_warmedSide && !m_warming && !m_pager->assets().isEmpty()) {
        m_warming = true;
        QTimer::singleShot(0, this, &AlbumGridView::warmSelectedLooks);
    }
}

// The selected tile's tint and mark and the day's filled circle are drawn once per
// size and kept, and their marks' glyphs once per size: drawn first when "All" is
// pressed, they slowed that frame by milliseconds. Drawn here, after a frame, into
// an image nobody sees.
void AlbumGridView::warmSelectedLooks() {
    m_warming = false;
    if (m_side <= 1 || m_side == m_warmedSide)
        return;
    m_warmedSide = m_side;
    const int width = std::max(m_side, viewport()->width());
    const qreal ratio = viewport()->devicePixelRatio();
    QImage scratch(QSize(width, kHeaderHeight + m_side) * ratio, QImage::Format_ARGB32_Premultiplied);
    scratch.setDevicePixelRatio(ratio);
    scratch.fill(Qt::transparent);
    QPainter p(&scratch);
    DayGroup day;
    day.day = QDate(2000, 1, 1);
    day.count = 1;
    paintDayHeader(p, day, QRect(0, 0, width, kHeaderHeight), true);
    AssetThumbLook look;
    look.selecting = true;
    look.selected = true;
    look.selection = 1;
    paintAssetThumb(p, QRectF(0, kHeaderHeight, m_side, m_side), AppColors::of(this), ThumbAsset{}, QImage(), look);
}

QRect AlbumGridView::spotRect(const GridSpot &spot) const {
    switch (spot.kind) {
    case GridSpot::Kind::header: return headerRect(spot.group).adjusted(2, 4, -2, -4);
    case GridSpot::Kind::tile: return tileRect(spot.index);
    case GridSpot::Kind::retry: return retryRect();
    }
    return {};
}

void AlbumGridView::showSpot() {
    reveal(spotRect(m_spot), kGap);
    viewport()->update();
}

void AlbumGridView::activate(bool open) {
    switch (m_spot.kind) {
    case GridSpot::Kind::header: toggleDay(m_spot.group); break;
    case GridSpot::Kind::tile:
        if (open) {
            if (m_onOpen)
                m_onOpen(m_spot.index);
        } else if (m_selection && m_spot.index < m_pager->assets().size()) {
            m_selection->toggle(m_pager->assets()[m_spot.index]);
        }
        break;
    case GridSpot::Kind::retry: m_pager->retry(); break;
    }
}

void AlbumGridView::keyPressEvent(QKeyEvent *e) {
    std::optional<GridMove> move;
    switch (e->key()) {
    case Qt::Key_Left: move = GridMove::left; break;
    case Qt::Key_Right: move = GridMove::right; break;
    case Qt::Key_Up: move = GridMove::up; break;
    case Qt::Key_Down: move = GridMove::down; break;
    case Qt::Key_Home: move = GridMove::first; break;
    case Qt::Key_End: move = GridMove::last; break;
    case Qt::Key_PageUp: move = GridMove::pageUp; break;
    case Qt::Key_PageDown: move = GridMove::pageDown; break;
    default: break;
    }
    const bool retry = !retryRect().isEmpty();
    if (move) {
        const int pageRows = std::max(1, viewport()->height() / std::max(1, m_side + kGap));
        m_spot = moveInGrid(m_spot, *move, m_pager->dayGroups(), m_columns, retry, pageRows);
        m_keyboardUsed = true;
        showSpot();
        fill();
        return;
    }
    if (isActivationKey(e)) {
        m_spot = keptInGrid(m_spot, m_pager->dayGroups(), retry);
        m_keyboardUsed = true;
        const bool open = e->key() != Qt::Key_Space;
        activate(open);
        viewport()->update();
        return;
    }
    SectionedGrid::keyPressEvent(e);
}

void AlbumGridView::focusInEvent(QFocusEvent *e) {
    SectionedGrid::focusInEvent(e);
    m_spot = keptInGrid(m_spot, m_pager->dayGroups(), !retryRect().isEmpty());
    if (FocusRing::keyboardFocus(this))
        showSpot();
    viewport()->update();
}

void AlbumGridView::focusOutEvent(QFocusEvent *e) {
    SectionedGrid::focusOutEvent(e);
    m_keyboardUsed = false;
    viewport()->update();
}

void AlbumGridView::mousePressEvent(QMouseEvent *e) {
    m_keyboardUsed = false;
    m_pressAt = e->position().toPoint();
    m_pressed = true;
    m_longPressed = false;
    if (m_longPress)
        m_longPress->cancel();
    if (e->button() == Qt::RightButton) {
        m_pressed = false;
        const GridHit hit = hitAt(m_pressAt);
        if (hit.kind == GridHit::Kind::tile && m_onOpen)
            m_onOpen(hit.index);
        return;
    }
    m_longPress = UiClock::current().singleShot(500ms, this, [this] {
        if (!m_pressed)
            return;
        m_longPressed = true;
        const GridHit hit = hitAt(m_pressAt);
        if (hit.kind == GridHit::Kind::tile && m_onOpen)
            m_onOpen(hit.index);
    });
}

void AlbumGridView::mouseMoveEvent(QMouseEvent *e) {
    if (m_pressed && (e->position().toPoint() - m_pressAt).manhattanLength() > kMoveSlop) {
        m_pressed = false;
        if (m_longPress)
            m_longPress->cancel();
    }
}

void AlbumGridView::mouseReleaseEvent(QMouseEvent *e) {
    if (m_longPress)
        m_longPress->cancel();
    const bool tap = m_pressed && !m_longPressed && e->button() == Qt::LeftButton;
    m_pressed = false;
    if (!tap)
        return;
    const QPoint at = e->position().toPoint();
    if (retryRect().contains(at + QPoint(0, verticalScrollBar()->value()))) {
        m_pager->retry();
        return;
    }
    const GridHit hit = hitAt(at);
    // The keyboard goes on from what was clicked.
    if (hit.kind == GridHit::Kind::header) {
        m_spot = GridSpot::header(hit.section);
        toggleDay(hit.section);
    } else if (hit.kind == GridHit::Kind::tile && m_selection && hit.index < m_pager->assets().size()) {
        m_spot = GridSpot::tile(hit.section, hit.index);
        m_selection->toggle(m_pager->assets()[hit.index]);
    }
}

} // namespace mv
