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

constexpr IconGlyph kPencil = 0xe3c9;
constexpr int kFolderMaxWidth = 132, kFolderGap = 8, kFolderHeight = 128;
constexpr int kFileMaxWidth = 128, kFileGap = 5;
constexpr double kFileRatio = 0.72;
constexpr int kSectionSpace = 10;

// A cache's size at the screen's pixel ratio.
std::int64_t forRatio(std::int64_t bytes) {
    const double r = std::max(1.0, qGuiApp ? qGuiApp->devicePixelRatio() : 1.0);
    return static_cast<std::int64_t>(static_cast<double>(bytes) * r * r);
}

bool hasPicture(const ExplorerEntry &e) {
    return e.kind == EntryKind::image || e.kind == EntryKind::raw || e.kind == EntryKind::video;
}

QColor black(double alpha) { return QColor::fromRgbF(0, 0, 0, static_cast<float>(std::clamp(alpha, 0.0, 1.0))); }

// The white mark at a tile's corner: a filled check, or an empty ring.
void paintMark(QPainter &p, const QRectF &box, bool checked, double opacity) {
    if (opacity <= 0.01)
        return;
    p.save();
    p.setOpacity(p.opacity() * opacity);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF circle = box.adjusted(2, 2, -2, -2);
    p.setPen(Qt::NoPen);
    p.setBrush(black(0.35));
    p.drawEllipse(circle.translated(0, 1).adjusted(-1, -1, 1, 1));
    if (checked) {
        p.setBrush(Qt::white);
        p.drawEllipse(circle);
        paintIcon(p, circle, Icons::check, circle.width() * 0.72, QColor(20, 20, 20));
    } else {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(Qt::white, 1.6));
        p.drawEllipse(circle.adjusted(0.8, 0.8, -0.8, -0.8));
    }
    p.restore();
}

} // namespace

DeviceGrid::DeviceGrid(BrowserState &state, Deps deps, QWidget *parent)
    : SectionedGrid(parent), m_state(state), m_deps(std::move(deps)), m_thumbs(m_deps.bytes),
      m_pictures(forRatio(kDecodedBytes)), m_scaled(forRatio(kScaledBytes)),
      m_frames(this, [this](std::int64_t now) { onFrame(now); }),
      m_autoScroll(this, [this](std::int64_t) { autoScrollTick(); }) {
    setObjectName(QStringLiteral("deviceGrid"));
    setFocusPolicy(Qt::StrongFocus);
    setProperty(FocusRing::kOwnRing, true);
    setViewportMargins(kSide, 0, kSide, 0);
    viewport()->setMouseTracking(true);
    viewport()->setAutoFillBackground(false);
    m_pictures.setSource(&m_thumbs);
    m_thumbs.setSource(m_state.source());
    if (!m_deps.preview)
        m_deps.preview = [this](QWidget *over, const ExplorerEntry &entry) {
            launch(PreviewDialog::show(over, m_state.source(), entry), QStringLiteral("devices"));
        };
    connect(&m_state, &BrowserState::changed, this, &DeviceGrid::stateChanged);
    m_shownSelected = QSet<QString>(m_state.selectionState().paths);
    regroup();
}

DeviceGrid::~DeviceGrid() {
    m_autoScroll.stop();
    for (const auto &ticket : std::as_const(m_tickets))
        ticket->cancel();
    m_tickets.clear();
    m_pictures.setSource(nullptr);
}

QList<ExplorerEntry> DeviceGrid::sectionEntries(int section) const {
    if (section < 0)
        return {};
    if (hasFolders() && section == 0)
        return m_grouping.folders;
    const int g = section - folderSections();
    if (g >= m_grouping.groups.size())
        return {};
    const EntryGroup &group = m_grouping.groups[g];
    return m_grouping.files.mid(group.first, group.count);
}

QPoint DeviceGrid::toViewport(QPoint contentPoint) const { return contentPoint - QPoint(0, scrollTop()); }

void DeviceGrid::stateChanged() {
    if (!m_state.completed() || m_state.error())
        return;
    m_thumbs.setSource(m_state.source());
    regroup();
    // Tiles in view whose selection changed move to their new look.
    const QSet<QString> &now = m_state.selectionState().paths;
    if (now != m_shownSelected) {
        const QRect view = visibleContent();
        const std::int64_t t = UiClock::current().nowMs();
        for (const GridSpan &span : layout().spansIn(view.top(), view.bottom() + 1))
            for (qsizetype i = span.first; i <= span.last && i < m_visible.size(); ++i) {
                const QString &path = m_visible[i].path;
                const bool was = m_shownSelected.contains(path), is = now.contains(path);
                if (was != is)
                    animFor(path).select.animateTo(is ? 1 : 0, t);
            }
        m_shownSelected = now;
        animate();
    }
    viewport()->update();
}

void DeviceGrid::regroup() {
    const int before = m_memo.builds();
    const EntryGrouping &g = m_memo.get(m_state.shown(), m_state.mode(), m_state.order(),
                                        static_cast<int>(m_state.filter()));
    if (m_memo.builds() == before && !m_visible.isEmpty())
        return;
    m_grouping = g;
    // Shared with the grouping when there are no folders: twenty thousand entries are
    // not copied.
    m_visible = m_grouping.folders.isEmpty() ? m_grouping.files : m_grouping.visible();
    // Entries are handed to the pictures as they come near the view.
    m_thumbs.setEntries({});
    m_hover = -1;
    if (m_spot >= m_visible.size())
        m_spot = m_visible.isEmpty() ? -1001 : m_visible.size() - 1;
    relayout();
}

void DeviceGrid::relayout() {
    QList<GridSection> sections;
    if (hasFolders()) {
        GridSection s;
        s.headerHeight = kHeaderHeight;
        s.count = m_grouping.folders.size();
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

int DeviceGrid::thumbSize() const {
    for (int s = 0; s < layout().sectionCount(); ++s) {
        const PlacedSection &p = layout().placed(s);
        if (!(hasFolders() && s == 0))
            return static_cast<int>(std::ceil(std::max(p.tileWidth, p.tileHeight) * viewport()->devicePixelRatioF()));
    }
    return ExplorerBackend::kGridThumbnailPx;
}

DeviceGrid::TileAnim &DeviceGrid::animFor(const QString &path) {
    auto it = m_anims.find(path);
    if (it == m_anims.end()) {
        TileAnim a;
        const qsizetype hovered = m_hover;
        a.hover.set(hovered >= 0 && hovered < m_visible.size() && m_visible[hovered].path == path ? 1 : 0);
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
        if (!it->hover.running(now) && !it->select.running(now) && !it->fade.running(now))
            it = m_anims.erase(it);
        else
            ++it;
    }
    viewport()->update();
    if (m_anims.isEmpty())
        m_frames.stop();
}

void DeviceGrid::setHover(qsizetype index) {
    if (index == m_hover)
        return;
    const std::int64_t now = UiClock::current().nowMs();
    if (m_hover >= 0 && m_hover < m_visible.size())
        animFor(m_visible[m_hover].path).hover.animateTo(0, now);
    m_hover = index;
    if (m_hover >= 0 && m_hover < m_visible.size())
        animFor(m_visible[m_hover].path).hover.animateTo(1, now);
    animate();
    viewport()->update();
}

bool DeviceGrid::showsFace(const QString &path) const { return m_broken.contains(path); }

// The pictures of the view and one view above and below; those further away are let
// go, and a failed one is asked again when it next comes near.
void DeviceGrid::requestNearView() {
    const int scroll = scrollTop();
    const int height = viewport()->height();
    const int size = thumbSize();
    QHash<QString, qsizetype> near;
    QList<QString> order;
    const auto collect = [&](int top, int bottom) {
        for (const GridSpan &span : layout().spansIn(top, bottom))
            for (qsizetype i = span.first; i <= span.last && i < m_visible.size(); ++i) {
                const ExplorerEntry &e = m_visible[i];
                if (e.isDir || !hasPicture(e) || near.contains(e.path))
                    continue;
                near.insert(e.path, i);
                order.append(e.path);
            }
    };
    collect(scroll, scroll + height);
    collect(scroll + height, scroll + 2 * height);
    collect(scroll - height, scroll);
    for (auto it = m_tickets.begin(); it != m_tickets.end();) {
        if (!near.contains(it.key())) {
            it.value()->cancel();
            it = m_tickets.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = m_broken.begin(); it != m_broken.end();) {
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
        if (m_tickets.contains(path)) {
            m_thumbs.setPriority(path, rank);
            continue;
        }
        if (m_broken.contains(path) || m_pictures.lookup(path, size))
            continue;
        m_thumbs.addEntry(m_visible[near.value(path)]);
        auto answered = std::make_shared<bool>(false);
        QPointer<DeviceGrid> self(this);
        auto ticket = m_pictures.request(path, size, [self, path, answered](QImage image) {
            *answered = true;
            if (!self)
                return;
            self->m_tickets.remove(path);
            if (image.isNull()) {
                self->m_broken.insert(path, self->m_thumbs.failed(path));
            } else {
                TileAnim &a = self->animFor(path);
                a.fade.set(0);
                a.fade.animateTo(1, UiClock::current().nowMs());
                self->animate();
            }
            self->viewport()->update();
        });
        if (!*answered) {
            m_tickets.insert(path, ticket);
            m_thumbs.setPriority(path, rank);
        }
    }
}

void DeviceGrid::framePainted() { requestNearView(); }

void DeviceGrid::scrollContentsBy(int dx, int dy) {
    SectionedGrid::scrollContentsBy(dx, dy);
    setHover(-1);
}

bool DeviceGrid::sectionSelected(int section) const {
    const QList<ExplorerEntry> entries = sectionEntries(section);
    return !entries.isEmpty() && std::all_of(entries.cbegin(), entries.cend(), [this](const ExplorerEntry &e) {
        return m_state.isSelected(e);
    });
}

void DeviceGrid::paintHeader(QPainter &p, int section, const QRect &box) {
    const AppPalette &c = AppColors::of(this);
    const bool folders = hasFolders() && section == 0;
    const bool all = sectionSelected(section);
    const qsizetype n = sectionEntries(section).size();
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF icon(box.left() + 4, box.center().y() - 8, 16, 16);
    if (all) {
        p.setPen(Qt::NoPen);
        p.setBrush(argb(c.text));
        p.drawEllipse(icon);
        paintIcon(p, icon, Icons::check, 12, argb(c.background));
    } else {
        p.setPen(QPen(argb(c.faint), 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(icon.adjusted(1, 1, -1, -1));
    }
    const double textTop = box.center().y() - lineHeight(AppText::labelStrong) / 2;
    const QString action = all ? QStringLiteral("Deselect")
                               : (folders ? QStringLiteral("Select all") : QStringLiteral("Select day"));
    drawText(p, QRectF(icon.right() + 8, textTop, 120, box.height()), action, AppText::labelStrong, argb(c.text));
    QString title, count;
    if (folders) {
        title = QStringLiteral("Folders");
        count = QString::number(n);
    } else {
        title = groupTitle(m_grouping.groups[section - folderSections()]);
        count = groupCountText(n, m_state.mode());
    }
    drawText(p, QRectF(box.left() + 130, textTop, box.width() - 260, box.height()), title, AppText::label,
             argb(c.muted), 1, Qt::AlignHCenter);
    drawText(p, QRectF(box.right() - 128, textTop, 124, box.height()), count, AppText::label, argb(c.faint), 1,
             Qt::AlignRight);
    p.fillRect(QRectF(box.left(), box.bottom() - 4, box.width(), 1), argb(c.divider));
}

QRect DeviceGrid::markRect(const QRect &tile) const {
    return QRect(tile.right() - kMarkSize - 5, tile.top() + 6, kMarkSize, kMarkSize);
}

void DeviceGrid::paintTile(QPainter &p, qsizetype index, const QRect &box) {
    if (index >= m_visible.size())
        return;
    const ExplorerEntry &entry = m_visible[index];
    const bool selected = m_state.isSelected(entry);
    double hover = index == m_hover ? 1 : 0, select = selected ? 1 : 0, fade = 1;
    if (const auto it = m_anims.constFind(entry.path); it != m_anims.cend()) {
        const std::int64_t now = UiClock::current().nowMs();
        hover = it->hover.value(now);
        select = it->select.value(now);
        fade = it->fade.value(now);
    }
    if (entry.isDir)
        paintFolder(p, entry, box, hover, selected);
    else
        paintEntry(p, entry, box, hover, select, fade);
}

void DeviceGrid::paintFolder(QPainter &p, const ExplorerEntry &entry, const QRect &box, double hover, bool selected) {
    const AppPalette &c = AppColors::of(this);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    if (selected || hover > 0.01) {
        QColor fill = selected ? argb(c.highest) : withAlpha(c.surface, hover);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(box), 12, 12);
    }
    paintAppIcon(p, QRectF(box.center().x() - 32, box.top() + 10, 64, 64), AppIcons::folderFill, 64, argb(c.faint));
    const TextStyle name = AppText::body.withSize(12.5).withWeight(600);
    drawText(p, QRectF(box.left() + 6, box.top() + 78, box.width() - 12, lineHeight(name)), entry.name, name,
             argb(c.text), 1, Qt::AlignHCenter);
    const QString count = folderCountText(entry);
    if (!count.isEmpty())
        drawText(p, QRectF(box.left() + 6, box.top() + 80 + lineHeight(name), box.width() - 12, 16), count,
                 AppText::mono.withSize(10.5), argb(c.faint), 1, Qt::AlignHCenter);
    const double markOpacity = selected ? 1 : hover;
    if (markOpacity > 0.01) {
        const QRectF mark = markRect(box);
        p.setOpacity(markOpacity);
        if (selected) {
            p.setPen(Qt::NoPen);
            p.setBrush(argb(c.text));
            p.drawEllipse(mark.adjusted(2, 2, -2, -2));
            paintIcon(p, mark, Icons::check, 14, argb(c.background));
        } else {
            p.setPen(QPen(argb(c.faint), 1.5));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(mark.adjusted(3, 3, -3, -3));
        }
    }
    p.restore();
}

void DeviceGrid::paintFace(QPainter &p, const ExplorerEntry &entry, const QRectF &box) const {
    const AppPalette &c = AppColors::of(this);
    QLinearGradient gradient(box.topLeft(), box.bottomLeft());
    gradient.setColorAt(0, argb(c.raised));
    gradient.setColorAt(1, argb(c.surface));
    p.fillRect(box, gradient);
    const FileFaceText face = fileFaceFor(entry.name);
    TextStyle big = AppText::title.withSize(22);
    const double room = box.width() - 12;
    const double wide = measureText(face.extension, big).width();
    if (wide > room && wide > 0)
        big = big.withSize(std::max(8.0, 22 * room / wide));
    const double h = lineHeight(big);
    drawText(p, QRectF(box.left() + 6, box.center().y() - h / 2, room, h), face.extension, big, argb(c.muted), 1,
             Qt::AlignHCenter);
    const TextStyle small = AppText::mono.withSize(10);
    drawText(p, QRectF(box.left() + 6, box.bottom() - 6 - lineHeight(small), room, lineHeight(small)), face.base,
             small, argb(c.faint));
}

void DeviceGrid::paintEntry(QPainter &p, const ExplorerEntry &entry, const QRect &tile, double hover, double select,
                            double fade) {
    const AppPalette &c = AppColors::of(this);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const double scale = 1 + 0.025 * hover * (1 - select);
    if (scale > 1.0001) {
        p.translate(QPointF(tile.center()) + QPointF(0.5, 0.5));
        p.scale(scale, scale);
        p.translate(-(QPointF(tile.center()) + QPointF(0.5, 0.5)));
    }
    const QRectF box(tile);
    QPainterPath clip;
    clip.addRoundedRect(box, 4, 4);
    p.save();
    p.setClipPath(clip);
    // 1. The face.
    const bool face = !hasPicture(entry) || m_broken.contains(entry.path);
    if (face) {
        paintFace(p, entry, box);
    } else {
        p.fillRect(box, argb(c.raised));
        if (const std::optional<QImage> image = m_pictures.lookup(entry.path, thumbSize())) {
            const QImage shown = m_scaled.scaled(entry.path, *image, tile.size(), viewport()->devicePixelRatioF());
            p.setOpacity(fade);
            p.drawImage(box, shown);
            p.setOpacity(1);
        }
    }
    // 2. A video's play mark and duration.
    if (entry.kind == EntryKind::video) {
        const QRectF play(box.center().x() - 15, box.center().y() - 15, 30, 30);
        p.setPen(Qt::NoPen);
        p.setBrush(black(0.45));
        p.drawEllipse(play);
        paintIcon(p, play, Icons::playArrow, 20, Qt::white);
        if (const QString d = durationText(entry); !d.isEmpty()) {
            const TextStyle mono = AppText::mono.withSize(10);
            const QRectF at(box.left() + 6, box.bottom() - 6 - lineHeight(mono), box.width() - 12, lineHeight(mono));
            drawText(p, at.translated(0, 1), d, mono, black(0.7), 1, Qt::AlignRight);
            drawText(p, at, d, mono, Qt::white, 1, Qt::AlignRight);
        }
    }
    // 3. RAW or LIVE.
    const QString badge = entry.kind == EntryKind::raw ? QStringLiteral("RAW")
                          : entry.live                ? QStringLiteral("LIVE")
                                                      : QString();
    if (!badge.isEmpty()) {
        const TextStyle style = AppText::labelStrong.withSize(8).withWeight(700);
        const double w = measureText(badge, style).width() + 8, h = lineHeight(style) + 3;
        const QRectF label(box.left() + 5, box.bottom() - 5 - h, w, h);
        p.setPen(Qt::NoPen);
        p.setBrush(black(0.6));
        p.drawRoundedRect(label, 3, 3);
        drawText(p, label.adjusted(4, 1.5, -4, 0), badge, style, Qt::white);
    }
    // 4. An edited file's pencil.
    if (entry.edited) {
        const QRectF dot(box.left() + 5, box.top() + 5, 18, 18);
        p.setPen(Qt::NoPen);
        p.setBrush(black(0.45));
        p.drawEllipse(dot);
        paintIcon(p, dot, kPencil, 11, Qt::white);
    }
    // 5. The veil of a selected tile.
    if (select > 0.001)
        p.fillRect(box, black(0.25 * select));
    p.restore();
    // 6. The border.
    if (select > 0.001 || hover > 0.001) {
        const bool strong = select > 0.001;
        const double width = strong ? 2 : 1;
        QColor color = strong ? argb(c.text) : argb(c.outline);
        color.setAlphaF(static_cast<float>(strong ? select : hover));
        p.setPen(QPen(color, width));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box.adjusted(width / 2, width / 2, -width / 2, -width / 2), 4, 4);
    }
    // 7. The mark: full size when selected or under the pointer, else shrunk and gone.
    const double shown = std::max(hover, select);
    if (shown > 0.01) {
        const QRectF mark = markRect(tile);
        const double s = 0.6 + 0.4 * shown;
        const QPointF mid = mark.center();
        paintMark(p, QRectF(mid.x() - mark.width() * s / 2, mid.y() - mark.height() * s / 2, mark.width() * s,
                            mark.height() * s),
                  select > 0.5, shown);
    }
    p.restore();
}

void DeviceGrid::paintOver(QPainter &p, const QRect &) {
    const AppPalette &c = AppColors::of(this);
    if (hasFocus() && m_keyboardUsed) {
        const QRect spot = spotRect();
        if (!spot.isEmpty())
            paintFocusMark(p, QRectF(spot), m_spot >= 0 ? 4 : 8, c);
    }
    const QRectF marquee = marqueeRect();
    if (!marquee.isEmpty()) {
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(withAlpha(c.accent, 0.7), 1));
        p.setBrush(withAlpha(c.accent, 0.15));
        p.drawRoundedRect(marquee.adjusted(0.5, 0.5, -0.5, -0.5), 2, 2);
        p.restore();
    }
}

QRectF DeviceGrid::marqueeRect() const { return m_marquee.rect(scrollTop()); }

// ---- Gestures ----

void DeviceGrid::toggle(const ExplorerEntry &entry, bool shift) {
    m_state.setSelection(toggled(m_state.selectionState(), entry, shift, m_visible));
}

void DeviceGrid::toggleSection(int section) {
    m_state.setSelection(toggledAll(m_state.selectionState(), sectionEntries(section)));
}

void DeviceGrid::preview(const ExplorerEntry &entry) { m_deps.preview(this, entry); }

void DeviceGrid::tap(QPoint at, Qt::KeyboardModifiers modifiers) {
    const GridHit hit = hitAt(at);
    const bool shift = modifiers & Qt::ShiftModifier;
    if (hit.kind == GridHit::Kind::header) {
        m_spot = -1 - hit.section;
        toggleSection(hit.section);
        return;
    }
    if (hit.kind != GridHit::Kind::tile || hit.index >= m_visible.size())
        return;
    m_spot = hit.index;
    const ExplorerEntry entry = m_visible[hit.index];
    if (entry.isDir) {
        const QRect mark = markRect(tileRect(hit.index)).adjusted(-4, -4, 4, 4);
        if (mark.contains(toContent(at)) && (m_state.isSelected(entry) || hit.index == m_hover)) {
            toggle(entry, shift);
            return;
        }
        m_state.open(entry);
        return;
    }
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
    const bool dragged = m_marquee.dragging();
    stopMarquee();
    if (!dragged)
        tap(m_pressAt, e->modifiers());
}

void DeviceGrid::mouseDoubleClickEvent(QMouseEvent *e) {
    if (e->button() != Qt::LeftButton)
        return;
    const GridHit hit = hitAt(e->position().toPoint());
    if (hit.kind != GridHit::Kind::tile || hit.index >= m_visible.size() || m_visible[hit.index].isDir) {
        // A second click that is no double tap on a file counts as a press of its own.
        mousePressEvent(e);
        return;
    }
    // The first click of a double click toggled the file: it goes back as it was.
    if (m_beforeTap && m_tapped == hit.index)
        m_state.setSelection(*m_beforeTap);
    m_beforeTap.reset();
    m_pressed = false;
    m_marquee.end();
    preview(m_visible[hit.index]);
}

void DeviceGrid::applyMarquee() {
    m_state.setSelection(m_marquee.apply(layout(), m_visible, scrollTop()));
    viewport()->update();
}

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
    if (qRound(m_exactScroll) != bar->value())
        m_exactScroll = bar->value();
    const double next = m_marquee.scrolled(m_exactScroll, bar->maximum(), viewport()->height());
    if (next == m_exactScroll)
        return;
    m_exactScroll = next;
    if (qRound(next) != bar->value()) {
        bar->setValue(qRound(next));
        applyMarquee();
    }
}

void DeviceGrid::hideEvent(QHideEvent *e) {
    stopMarquee();
    m_pressed = false;
    SectionedGrid::hideEvent(e);
}

bool DeviceGrid::viewportEvent(QEvent *e) {
    if (e->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(e);
        const GridHit hit = hitAt(help->pos());
        if (hit.kind == GridHit::Kind::tile && hit.index < m_visible.size()) {
            const ExplorerEntry &entry = m_visible[hit.index];
            QString text = entry.name;
            if (entry.size)
                text += QStringLiteral(" · ") + formatBytes(*entry.size);
            QToolTip::showText(help->globalPos(), text, viewport());
        } else {
            QToolTip::hideText();
        }
        return true;
    }
    if (e->type() == QEvent::Leave)
        setHover(-1);
    return SectionedGrid::viewportEvent(e);
}

QMenu *DeviceGrid::openMenuAt(QPoint at, QPoint global) {
    const GridHit hit = hitAt(at);
    if (hit.kind == GridHit::Kind::none)
        return nullptr;
    if (m_menu)
        m_menu->deleteLater();
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setObjectName(QStringLiteral("gridMenu"));
    const int section = hit.section;
    const bool folders = hasFolders() && section == 0;
    if (hit.kind == GridHit::Kind::tile && hit.index < m_visible.size()) {
        const ExplorerEntry entry = m_visible[hit.index];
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

void DeviceGrid::moveSpot(int key) {
    const GridSections &g = layout();
    const qsizetype n = m_visible.size();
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
    case Qt::Key_Left:
        if (m_spot > 0)
            m_spot = m_spot - 1;
        break;
    case Qt::Key_Right:
        if (m_spot + 1 < n)
            m_spot = m_spot + 1;
        break;
    case Qt::Key_Up:
        m_spot = row > 0 ? m_spot - p.columns : -1 - s;
        break;
    case Qt::Key_Down:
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
        if (m_spot < -1000)
            m_spot = 0;
        if (m_spot < 0) {
            toggleSection(static_cast<int>(-1 - m_spot));
        } else if (m_spot < m_visible.size()) {
            const ExplorerEntry entry = m_visible[m_spot];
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
    if (m_spot < -1000 && !m_visible.isEmpty())
        m_spot = 0;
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
