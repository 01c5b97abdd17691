/*
 * Shows a loaded listing as a scrolling grid, folders in a first section and files in one section
 * per group, and turns mouse and keyboard input into selection, opening and preview. Gestures do
 * not change tiles directly: they hand a new selection to m_state, and the state's changed signal
 * leads to stateChanged, which regroups, lays out and animates the difference. Hover, keyboard
 * spot, hit tests and pictures all address tiles by index into m_grouping.display, so grouping and
 * layout have to be replaced together. Pictures are requested after a frame has been painted, for
 * tiles near the view only.
 */
#include "app/ui/devices/device_grid.h"

#include "app/core/format.h"
#include "app/core/launch.h"
#include "app/services/explorer/explorer_backend.h"
#include "app/ui/devices/preview_dialog.h"
#include "app/ui/widgets/app_icon.h"
#include "app/ui/widgets/app_text.h"
#include "app/ui/widgets/app_theme.h"
#include "app/ui/widgets/focus_ring.h"

#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QToolTip>

#include <algorithm>
#include <cmath>

namespace mv {
namespace {

// relayout gives folder tiles a fixed height, while file tiles get a width-to-height ratio, so
// only the latter change height with their column width.
constexpr int kFolderMaxWidth = 132, kFolderGap = 8, kFolderHeight = 128;
constexpr int kFileMaxWidth = 128, kFileGap = 5;
constexpr double kFileRatio = 0.72;
constexpr int kSectionSpace = 10;

// A cache's size at the screen's pixel ratio.
std::int64_t forRatio(std::int64_t bytes) {
    // The ratio counts twice because a picture grows in both directions: at a ratio of 2 it has
    // four times the pixels, so the cache gets four times the bytes. Ratios below 1 count as 1, as
    // does a missing application object.
    const double r = std::max(1.0, qGuiApp ? qGuiApp->devicePixelRatio() : 1.0);
    return static_cast<std::int64_t>(static_cast<double>(bytes) * r * r);
}

} // namespace

// The members are built from m_deps, not from deps, which has been moved from by then.
DeviceGrid::DeviceGrid(BrowserState &state, Deps deps, QWidget *parent)
    : SectionedGrid(parent), m_state(state), m_deps(std::move(deps)), m_thumbs(m_deps.bytes),
      m_pictures(forRatio(kDecodedBytes)), m_scaled(forRatio(kScaledBytes)),
      m_frames(this, [this](std::int64_t now) { onFrame(now); }),
      m_autoScroll(this, [this](std::int64_t) { autoScrollTick(); }) {
    setObjectName(QStringLiteral("deviceGrid"));
    setFocusPolicy(Qt::StrongFocus);
    setProperty(FocusRing::kOwnRing, true);
    setViewportMargins(kSide, 0, kSide, 0);
    // Without tracking, Qt sends move events only while a button is held, and tiles would not
    // react to a hovering pointer.
    viewport()->setMouseTracking(true);
    viewport()->setAutoFillBackground(false);
    m_pictures.setSource(&m_thumbs);
    m_thumbs.setSource(m_state.source());
    // The default is filled in here so that preview() can call the hook without testing it.
    if (!m_deps.preview)
        m_deps.preview = [this](QWidget *over, const ExplorerEntry &entry) {
            launch(PreviewDialog::show(over, m_state.source(), entry), QStringLiteral("devices"));
        };
    connect(&m_state, &BrowserState::changed, this, &DeviceGrid::stateChanged);
    // Taken before the first layout, so tiles that are already selected start in their selected
    // look instead of animating into it.
    m_shownSelected = QSet<QString>(m_state.selectionState().paths);
    regroup();
}

// Stops what could still call back into the grid, then detaches the pictures from m_thumbs so they
// hold no pointer to it while the members are destroyed.
DeviceGrid::~DeviceGrid() {
    m_autoScroll.stop();
    for (const auto &ticket : std::as_const(m_tickets))
        ticket->cancel();
    m_tickets.clear();
    m_pictures.setSource(nullptr);
}

// Maps a layout section back to its entries. A negative or too large section gives an empty list,
// which toggleSection can then pass on.
QList<ExplorerEntry> DeviceGrid::sectionEntries(int section) const {
    if (section < 0)
        return {};
    if (hasFolders() && section == 0)
        return m_grouping.folders();
    // Groups are numbered without the folder section: with folders present, section 2 is group 1.
    const int g = section - folderSections();
    if (g >= m_grouping.groups.size())
        return {};
    const EntryGroup &group = m_grouping.groups[g];
    // A group's first counts from the first file, not from the start of display. With 3 folders, a
    // group with first 10 and count 4 covers display positions 13 to 16.
    return m_grouping.display.mid(m_grouping.folderCount + group.first, group.count);
}

// Content coordinates start at the top of the whole grid, viewport coordinates at the top of what
// is scrolled into view.
QPoint DeviceGrid::toViewport(QPoint contentPoint) const { return contentPoint - QPoint(0, scrollTop()); }

void DeviceGrid::stateChanged() {
    // While a listing is still being read, or has failed, the grid keeps the entries and layout it
    // has.
    if (!m_state.completed() || m_state.error())
        return;
    m_thumbs.setSource(m_state.source());
    // Has to come before the selection is compared, since the loop below looks tiles up by their
    // position in the new layout.
    regroup();
    // Tiles in view whose selection changed move to their new look.
    const QSet<QString> &now = m_state.selectionState().paths;
    if (now != m_shownSelected) {
        const QRect view = visibleContent();
        const std::int64_t t = UiClock::current().nowMs();
        // QRect::bottom() is the last row inside the rectangle, hence the added 1 for the end of
        // the range.
        for (const GridSpan &span : layout().spansIn(view.top(), view.bottom() + 1))
            for (qsizetype i = span.first; i <= span.last && i < m_grouping.display.size(); ++i) {
                const QString &path = m_grouping.display[i].path;
                const bool was = m_shownSelected.contains(path), is = now.contains(path);
                // animFor still sees the old m_shownSelected here, so a new animation begins at
                // the old look. Assigning m_shownSelected before the loop would make the tile jump
                // to its end state.
                if (was != is)
                    animFor(path).select.animateTo(is ? 1 : 0, t);
            }
        m_shownSelected = now;
        animate();
    }
    viewport()->update();
}

void DeviceGrid::regroup() {
    // The memo's build count tells whether get() made a new grouping. If it did not, as after a
    // mere selection change, the layout, hover and spot stay as they are.
    const int before = m_memo.builds();
    const EntryGrouping &g = m_memo.get(m_state.shown(), m_state.mode(), m_state.order(),
                                        static_cast<int>(m_state.filter()));
    if (m_memo.builds() == before && !m_grouping.display.isEmpty())
        return;
    // Positions into the listing (or the listing itself): no entry is copied.
    m_grouping = g;
    // Entries are handed to the pictures as they come near the view.
    m_thumbs.setEntries({});
    // The old index may name another entry now, so it is dropped directly; setHover would start a
    // fade on whatever sits at that position.
    m_hover = -1;
    // Keeps the keyboard spot inside the listing: spot 12 in a listing that shrank to 10 entries
    // becomes 9. An empty listing sets -1001, which means no spot. Header spots are negative and
    // pass through unchanged.
    if (m_spot >= m_grouping.display.size())
        m_spot = m_grouping.display.isEmpty() ? -1001 : m_grouping.display.size() - 1;
    relayout();
}

// Sections are appended in the order sectionEntries expects, folders first and then the groups.
// Changing one without the other would make headers select the wrong entries.
void DeviceGrid::relayout() {
    QList<GridSection> sections;
    if (hasFolders()) {
        GridSection s;
        s.headerHeight = kHeaderHeight;
        s.count = m_grouping.folderCount;
        s.maxTileWidth = kFolderMaxWidth;
        s.columnGap = kFolderGap;
        s.tileHeight = kFolderHeight;
        s.spaceAfter = kSectionSpace;
        sections.append(s);
    }
    for (const EntryGroup &group : std::as_const(m_grouping.groups)) {
        GridSection s;
        s.headerHeight = kHeaderHeight;
        s.count = group.count;
        s.maxTileWidth = kFileMaxWidth;
        s.columnGap = kFileGap;
        s.rowGap = kFileGap;
        s.widthToHeight = kFileRatio;
        s.spaceAfter = kSectionSpace;
        sections.append(s);
    }
    setSections(std::move(sections), 0, kEndSpace);
}

// The longer side of a file tile in device pixels, rounded up: a tile of 120 by 160 at a ratio of
// 1.5 gives 240. The first file section serves for all, as relayout gives them the same measures.
// A listing of folders alone falls back to the backend's grid size.
int DeviceGrid::thumbSize() const {
    for (int s = 0; s < layout().sectionCount(); ++s) {
        const PlacedSection &p = layout().placed(s);
        if (!(hasFolders() && s == 0))
            return static_cast<int>(std::ceil(std::max(p.tileWidth, p.tileHeight) * viewport()->devicePixelRatioF()));
    }
    return ExplorerBackend::kGridThumbnailPx;
}

// Empty when there is no file section.
QSize DeviceGrid::tileDeviceSize() const {
    for (int s = 0; s < layout().sectionCount(); ++s) {
        const PlacedSection &p = layout().placed(s);
        if (!(hasFolders() && s == 0))
            return (QSizeF(p.tileWidth, p.tileHeight) * viewport()->devicePixelRatioF()).toSize();
    }
    return {};
}

// Returns the tile's running animation or starts one at its resting look, read from m_hover and
// m_shownSelected. Callers that change either of these must mind whether they call this before or
// after the change.
DeviceGrid::TileAnim &DeviceGrid::animFor(const QString &path) {
    auto it = m_anims.find(path);
    if (it == m_anims.end()) {
        TileAnim a;
        const qsizetype hovered = m_hover;
        const EntryOrder &display = m_grouping.display;
        a.hover.set(hovered >= 0 && hovered < display.size() && display[hovered].path == path ? 1 : 0);
        a.select.set(m_shownSelected.contains(path) ? 1 : 0);
        it = m_anims.insert(path, a);
    }
    return *it;
}

void DeviceGrid::animate() {
    if (!m_anims.isEmpty())
        m_frames.start();
}

void DeviceGrid::onFrame(std::int64_t now) {
    for (auto it = m_anims.begin(); it != m_anims.end();) {
        // A settled animation is dropped, since animFor can rebuild its resting values. This keeps
        // m_anims down to tiles in motion.
        if (!it->hover.running(now) && !it->select.running(now) && !it->fade.running(now))
            it = m_anims.erase(it);
        else
            ++it;
    }
    // The repaint is asked for before the clock may stop, so the final values reach the screen
    // too.
    viewport()->update();
    if (m_anims.isEmpty())
        m_frames.stop();
}

void DeviceGrid::setHover(qsizetype index) {
    if (index == m_hover)
        return;
    const std::int64_t now = UiClock::current().nowMs();
    // The tile being left is handled while m_hover still names it, so a new animation starts at
    // full hover and fades from there.
    if (m_hover >= 0 && m_hover < m_grouping.display.size())
        animFor(m_grouping.display[m_hover].path).hover.animateTo(0, now);
    m_hover = index;
    if (m_hover >= 0 && m_hover < m_grouping.display.size())
        animFor(m_grouping.display[m_hover].path).hover.animateTo(1, now);
    animate();
    viewport()->update();
}

bool DeviceGrid::showsFace(const QString &path) const { return m_broken.contains(path); }

// The pictures of the view and one view above and below; those further away are let
// go, and a failed one is asked again when it next comes near.
void DeviceGrid::requestNearView() {
    const int size = thumbSize();
    m_thumbs.setTileSize(tileDeviceSize(), kCornerRadius * viewport()->devicePixelRatioF());
    QHash<QString, qsizetype> near;
    QList<QString> order;
    // The order of this list becomes the request priority further down. Folders, entries without a
    // picture and repeated paths take no rank.
    for (const qsizetype i : tilesNearView(viewport()->height())) {
        if (i >= m_grouping.display.size())
            continue;
        const ExplorerEntry &e = m_grouping.display[i];
        if (e.isDir || !isPictured(e) || near.contains(e.path))
            continue;
        near.insert(e.path, i);
        order.append(e.path);
    }
    // Requests are keyed by path, not by index, so one that is under way survives a regroup as
    // long as its tile is still near.
    for (auto it = m_tickets.begin(); it != m_tickets.end();) {
        if (!near.contains(it.key())) {
            it.value()->cancel();
            it = m_tickets.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = m_broken.begin(); it != m_broken.end();) {
        // Only failures stored as true are forgotten once out of range; those stored as false stay
        // in m_broken and are not asked for again here.
        if (it.value() && !near.contains(it.key())) {
            m_thumbs.forgetFailure(it.key());
            it = m_broken.erase(it);
        } else {
            ++it;
        }
    }
    int priority = 0;
    for (const QString &path : std::as_const(order)) {
        const int rank = priority++;
        // A picture already under way only gets its new rank, so scrolling reorders the queue
        // without restarting requests.
        if (m_tickets.contains(path)) {
            m_thumbs.setPriority(path, rank);
            continue;
        }
        if (m_broken.contains(path) || m_pictures.lookup(path, size))
            continue;
        // regroup emptied the entries of m_thumbs, so the entry has to be handed over before its
        // picture is requested.
        m_thumbs.addEntry(m_grouping.display[near.value(path)]);
        // The request may answer before it returns. The flag is shared with the callback so that
        // the ticket of an already answered request is not stored; a stored one would block later
        // requests for that path.
        auto answered = std::make_shared<bool>(false);
        QPointer<DeviceGrid> self(this);
        auto ticket = m_pictures.request(path, size, [self, path, answered](QImage image) {
            *answered = true;
            // The answer can arrive after the grid is gone, which the QPointer shows as null.
            if (!self)
                return;
            self->m_tickets.remove(path);
            if (image.isNull()) {
                self->m_broken.insert(path, self->m_thumbs.failed(path));
                self->viewport()->update();
            } else {
                // It fades up from nothing on the clock's frames: a frame painted now
                // would show it transparent, so none is asked for here.
                TileAnim &a = self->animFor(path);
                // The fade starts at 0 explicitly because the tile may already have an animation
                // for hover or selection.
                a.fade.set(0);
                a.fade.animateTo(1, UiClock::current().nowMs());
                self->animate();
            }
        });
        if (!*answered) {
            m_tickets.insert(path, ticket);
            m_thumbs.setPriority(path, rank);
        }
    }
}

// Asked for once the frame has gone to the screen, not before it: a frame waits for
// no picture request, and one pass serves however many frames came first.
void DeviceGrid::framePainted() {
    // Several frames may be painted before the event loop gets to the queued call; the flag folds
    // them into one pass.
    if (m_nearViewQueued)
        return;
    m_nearViewQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the pass, so a frame painted from here on can queue the next one.
            m_nearViewQueued = false;
            requestNearView();
        },
        Qt::QueuedConnection);
}

void DeviceGrid::scrollContentsBy(int dx, int dy) {
    SectionedGrid::scrollContentsBy(dx, dy);
    // The tiles moved under a resting pointer, so the old hover no longer fits; the next mouse
    // move finds the new one.
    setHover(-1);
}

// True only when the section has tiles and all of them are selected. openMenuAt uses it to choose
// between the select and deselect wording.
bool DeviceGrid::sectionSelected(int section) const {
    if (section < 0 || section >= layout().sectionCount() || m_state.selection().isEmpty())
        return false;
    // The section's tiles are its entries in display order.
    const PlacedSection &p = layout().placed(section);
    // An empty section does not count as selected, and a layout reaching past the listing is not
    // read.
    if (p.count == 0 || p.first + p.count > m_grouping.display.size())
        return false;
    for (qsizetype i = p.first; i < p.first + p.count; ++i)
        if (!m_state.isSelected(m_grouping.display[i]))
            return false;
    return true;
}

// ---- Gestures ----

void DeviceGrid::toggle(const ExplorerEntry &entry, bool shift) {
    m_state.setSelection(toggled(m_state.selectionState(), entry, shift, m_grouping.display));
}

void DeviceGrid::toggleSection(int section) {
    m_state.setSelection(toggledAll(m_state.selectionState(), sectionEntries(section)));
}

void DeviceGrid::preview(const ExplorerEntry &entry) { m_deps.preview(this, entry); }

// Runs on release, for a press that did not become a drag. A header toggles its section, a file
// toggles itself, and a folder opens unless its mark was hit.
void DeviceGrid::tap(QPoint at, Qt::KeyboardModifiers modifiers) {
    const GridHit hit = hitAt(at);
    const bool shift = modifiers & Qt::ShiftModifier;
    if (hit.kind == GridHit::Kind::header) {
        // Headers share m_spot with tiles as negative numbers: section 0 is -1, section 2 is -3.
        m_spot = -1 - hit.section;
        toggleSection(hit.section);
        return;
    }
    if (hit.kind != GridHit::Kind::tile || hit.index >= m_grouping.display.size())
        return;
    m_spot = hit.index;
    // Copied, because opening or toggling changes the state, and a regroup that follows may
    // replace the listing the reference would point into.
    const ExplorerEntry entry = m_grouping.display[hit.index];
    if (entry.isDir) {
        // The mark takes clicks 4 pixels beyond its edge, but only on a folder that is selected or
        // hovered; elsewhere the same spot opens the folder.
        const QRect mark = markRect(tileRect(hit.index)).adjusted(-4, -4, 4, 4);
        if (mark.contains(toContent(at)) && (m_state.isSelected(entry) || hit.index == m_hover)) {
            toggle(entry, shift);
            return;
        }
        m_state.open(entry);
        return;
    }
    // Saved before the toggle, so that a double click can undo what its first click did.
    m_beforeTap = m_state.selectionState();
    m_tapped = hit.index;
    toggle(entry, shift);
}

void DeviceGrid::mousePressEvent(QMouseEvent *e) {
    m_keyboardUsed = false;
    if (e->button() != Qt::LeftButton) {
        SectionedGrid::mousePressEvent(e);
        return;
    }
    // A press selects nothing yet: whether it is a tap or a marquee is known only once the pointer
    // moves or the button is released.
    m_pressAt = e->position().toPoint();
    m_pressed = true;
    const bool additive = e->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier);
    m_marquee.down(e->position(), scrollTop(), additive, m_state.selectionState());
    m_exactScroll = scrollTop();
}

void DeviceGrid::mouseMoveEvent(QMouseEvent *e) {
    const QPoint at = e->position().toPoint();
    if (!m_marquee.dragging()) {
        const GridHit hit = hitAt(at);
        setHover(hit.kind == GridHit::Kind::tile ? hit.index : -1);
    }
    if (!m_pressed || !(e->buttons() & Qt::LeftButton))
        return;
    if (m_marquee.move(e->position(), scrollTop())) {
        setHover(-1);
        // The exact position is taken over only when scrolling starts. Doing so on each move would
        // throw away the fractions autoScrollTick has gathered.
        if (!m_autoScroll.active()) {
            m_exactScroll = scrollTop();
            m_autoScroll.start();
        }
        applyMarquee();
    }
}

void DeviceGrid::mouseReleaseEvent(QMouseEvent *e) {
    if (e->button() != Qt::LeftButton || !m_pressed)
        return;
    m_pressed = false;
    // Read before stopMarquee, which ends the drag and with it the answer.
    const bool dragged = m_marquee.dragging();
    stopMarquee();
    // Uses the place of the press, so a slight movement that did not start a drag cannot hit a
    // neighbouring tile.
    if (!dragged)
        tap(m_pressAt, e->modifiers());
}

// Qt sends press, release, double click and release, so the first click has already gone through
// tap when this runs.
void DeviceGrid::mouseDoubleClickEvent(QMouseEvent *e) {
    if (e->button() != Qt::LeftButton)
        return;
    const GridHit hit = hitAt(e->position().toPoint());
    const EntryOrder &display = m_grouping.display;
    if (hit.kind != GridHit::Kind::tile || hit.index >= display.size() || display[hit.index].isDir) {
        // A second click that is no double tap on a file counts as a press of its own.
        mousePressEvent(e);
        return;
    }
    // The first click of a double click toggled the file: it goes back as it was.
    if (m_beforeTap && m_tapped == hit.index)
        m_state.setSelection(*m_beforeTap);
    m_beforeTap.reset();
    // Makes the release that still follows do nothing, where it would otherwise toggle the file
    // again.
    m_pressed = false;
    m_marquee.end();
    preview(m_grouping.display[hit.index]);
}

// Called for pointer moves and for automatic scrolling, since either one changes which tiles the
// marquee covers.
void DeviceGrid::applyMarquee() {
    m_state.setSelection(m_marquee.apply(layout(), m_grouping.display, scrollTop()));
    viewport()->update();
}

// Ends the drag and leaves the selection as the last applyMarquee set it. It may also be called
// when no drag is on.
void DeviceGrid::stopMarquee() {
    m_autoScroll.stop();
    const bool was = m_marquee.dragging();
    m_marquee.end();
    if (was)
        viewport()->update();
}

void DeviceGrid::autoScrollTick() {
    if (!m_marquee.dragging()) {
        m_autoScroll.stop();
        return;
    }
    QScrollBar *bar = verticalScrollBar();
    // When the bar no longer matches the rounded position, something else has scrolled, such as
    // the wheel, and its value wins.
    if (qRound(m_exactScroll) != bar->value())
        m_exactScroll = bar->value();
    const double next = m_marquee.scrolled(m_exactScroll, bar->maximum(), viewport()->height());
    if (next == m_exactScroll)
        return;
    m_exactScroll = next;
    // Fractions add up until they make a whole pixel: at 0.4 per tick from 100, the first tick
    // gives 100.4 and moves nothing, the second gives 100.8 and sets the bar to 101.
    if (qRound(next) != bar->value()) {
        bar->setValue(qRound(next));
        applyMarquee();
    }
}

void DeviceGrid::hideEvent(QHideEvent *e) {
    // A hidden grid may not get the release of a button still held, so the drag and the press are
    // ended here.
    stopMarquee();
    m_pressed = false;
    SectionedGrid::hideEvent(e);
}

bool DeviceGrid::viewportEvent(QEvent *e) {
    if (e->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(e);
        const GridHit hit = hitAt(help->pos());
        if (hit.kind == GridHit::Kind::tile && hit.index < m_grouping.display.size()) {
            const ExplorerEntry &entry = m_grouping.display[hit.index];
            QString text = entry.name;
            if (entry.size)
                text += QStringLiteral(" · ") + formatBytes(*entry.size);
            QToolTip::showText(help->globalPos(), text, viewport());
        } else {
            QToolTip::hideText();
        }
        // Tells Qt the tooltip event is dealt with, also when there was nothing to show.
        return true;
    }
    if (e->type() == QEvent::Leave)
        setHover(-1);
    return SectionedGrid::viewportEvent(e);
}

// Builds and opens the menu for a tile or a header, and returns null when neither was hit. popup()
// returns at once, so the actions run later and keep their own copy of the entry.
QMenu *DeviceGrid::openMenuAt(QPoint at, QPoint global) {
    const GridHit hit = hitAt(at);
    if (hit.kind == GridHit::Kind::none)
        return nullptr;
    if (m_menu)
        m_menu->deleteLater();
    auto *menu = new QMenu(this);
    // The menu deletes itself when closed; the one removed above is a menu still there when
    // another is opened.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setObjectName(QStringLiteral("gridMenu"));
    const int section = hit.section;
    const bool folders = hasFolders() && section == 0;
    if (hit.kind == GridHit::Kind::tile && hit.index < m_grouping.display.size()) {
        const ExplorerEntry entry = m_grouping.display[hit.index];
        // The keyboard spot follows the menu, so arrow keys continue from the tile or header it
        // was opened on.
        m_spot = hit.index;
        if (entry.isDir)
            menu->addAction(QStringLiteral("Open"), this, [this, entry] { m_state.open(entry); });
        else
            menu->addAction(QStringLiteral("Preview"), this, [this, entry] { preview(entry); });
        menu->addAction(m_state.isSelected(entry) ? QStringLiteral("Deselect") : QStringLiteral("Select"), this,
                        [this, entry] { toggle(entry, false); });
        menu->addSeparator();
    } else {
        m_spot = -1 - section;
    }
    const bool all = sectionSelected(section);
    const QString group = all ? (folders ? QStringLiteral("Deselect folders") : QStringLiteral("Deselect day"))
                              : (folders ? QStringLiteral("Select all folders") : QStringLiteral("Select day"));
    menu->addAction(group, this, [this, section] { toggleSection(section); });
    menu->addAction(QStringLiteral("Select all"), this, [this] { m_state.selectAll(); });
    if (!m_state.selection().isEmpty())
        menu->addAction(QStringLiteral("Deselect all"), this, [this] { m_state.clearSelection(); });
    m_menu = menu;
    menu->popup(global);
    viewport()->update();
    return menu;
}

void DeviceGrid::contextMenuEvent(QContextMenuEvent *e) {
    QPoint at = e->pos();
    // The menu key carries no useful pointer position, so the menu opens at the centre of the
    // keyboard spot, and not at all when there is no spot.
    if (e->reason() == QContextMenuEvent::Keyboard) {
        const QRect spot = spotRect();
        if (spot.isEmpty())
            return;
        at = toViewport(spot.center());
    }
    openMenuAt(at, viewport()->mapToGlobal(at));
}

// ---- Keyboard ----

QRect DeviceGrid::spotRect() const {
    // Undoes the encoding of m_spot: 0 and up is a tile, -1 to -1000 are the headers of sections 0
    // to 999, and anything lower means no spot.
    if (m_spot >= 0)
        return tileRect(m_spot);
    if (m_spot < -1000)
        return {};
    return headerRect(static_cast<int>(-1 - m_spot)).adjusted(0, 4, 0, -6);
}

void DeviceGrid::showSpot() {
    reveal(spotRect(), 6);
    viewport()->update();
}

// Moves the spot only; the caller scrolls to it and repaints. Without a spot, whichever key comes
// first goes to the first tile.
void DeviceGrid::moveSpot(int key) {
    const GridSections &g = layout();
    const qsizetype n = m_grouping.display.size();
    if (n == 0)
        return;
    if (m_spot < -1000) {
        m_spot = 0;
        return;
    }
    if (key == Qt::Key_Home) {
        m_spot = 0;
        return;
    }
    if (key == Qt::Key_End) {
        m_spot = n - 1;
        return;
    }
    if (m_spot < 0) { // a header
        const int s = static_cast<int>(-1 - m_spot);
        // Down or Right enters the section at its first tile, Up or Left goes to the last tile of
        // the section before. On the topmost header those two do nothing.
        if (key == Qt::Key_Down || key == Qt::Key_Right)
            m_spot = g.placed(s).first;
        else if ((key == Qt::Key_Up || key == Qt::Key_Left) && s > 0)
            m_spot = g.placed(s).first - 1;
        return;
    }
    const int s = g.sectionOf(m_spot);
    const PlacedSection &p = g.placed(s);
    const qsizetype offset = m_spot - p.first;
    const int row = static_cast<int>(offset / p.columns);
    switch (key) {
    // Left and Right run through the tiles in display order and pass over headers; headers are
    // reached with Up and Down.
    case Qt::Key_Left:
        if (m_spot > 0)
            m_spot = m_spot - 1;
        break;
    case Qt::Key_Right:
        if (m_spot + 1 < n)
            m_spot = m_spot + 1;
        break;
    case Qt::Key_Up:
        // From the first row, Up goes to the section's own header.
        m_spot = row > 0 ? m_spot - p.columns : -1 - s;
        break;
    case Qt::Key_Down:
        // With 10 tiles in 4 columns, Down from offset 5 goes to 9. From 7 there is no tile below,
        // but a shorter row follows, so it goes to the last tile, 9. From 9, in the last row, it
        // goes to the next section's header.
        if (m_spot + p.columns < p.first + p.count)
            m_spot = m_spot + p.columns;
        else if (row < p.rows - 1)
            m_spot = p.first + p.count - 1;
        else if (s + 1 < g.sectionCount())
            m_spot = -1 - (s + 1);
        break;
    default:
        break;
    }
}

void DeviceGrid::keyPressEvent(QKeyEvent *e) {
    switch (browserKeyRule(e->key(), e->modifiers(), m_state.selection().isEmpty(),
                           m_state.completed() && !m_state.error())) {
    case BrowserKey::clearSelection:
        m_state.clearSelection();
        return;
    case BrowserKey::selectAll:
        m_state.selectAll();
        return;
    case BrowserKey::notHandled:
        break;
    }
    // When the rule declines these keys, they are ignored on purpose so that a parent widget can
    // use them.
    if (e->key() == Qt::Key_Escape || (e->key() == Qt::Key_A && (e->modifiers() & Qt::ControlModifier))) {
        e->ignore();
        return;
    }
    switch (e->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Home:
    case Qt::Key_End:
        m_keyboardUsed = true;
        moveSpot(e->key());
        showSpot();
        return;
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        m_keyboardUsed = true;
        // In an empty listing this sets 0 as well, and the size check below then keeps it from
        // being used.
        if (m_spot < -1000)
            m_spot = 0;
        if (m_spot < 0) {
            toggleSection(static_cast<int>(-1 - m_spot));
        } else if (m_spot < m_grouping.display.size()) {
            const ExplorerEntry entry = m_grouping.display[m_spot];
            // On a tile, Space opens the folder or previews the file, while Return and Enter
            // toggle it. On a header all three toggle the section.
            if (e->key() == Qt::Key_Space) {
                if (entry.isDir)
                    m_state.open(entry);
                else
                    preview(entry);
            } else {
                toggle(entry, e->modifiers() & Qt::ShiftModifier);
            }
        }
        viewport()->update();
        return;
    }
    default:
        break;
    }
    SectionedGrid::keyPressEvent(e);
}

void DeviceGrid::focusInEvent(QFocusEvent *e) {
    SectionedGrid::focusInEvent(e);
    if (m_spot < -1000 && !m_grouping.display.isEmpty())
        m_spot = 0;
    // Only focus gained by keyboard scrolls to the spot; after a click, the grid would otherwise
    // jump away from under the pointer.
    if (FocusRing::keyboardFocus(this)) {
        m_keyboardUsed = true;
        showSpot();
    }
    viewport()->update();
}

void DeviceGrid::focusOutEvent(QFocusEvent *e) {
    SectionedGrid::focusOutEvent(e);
    m_keyboardUsed = false;
    viewport()->update();
}

} // namespace mv
