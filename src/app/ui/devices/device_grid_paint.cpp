/*
 * Paints the device grid's section headers, folder and file tiles, and the focus ring and marquee
 * that lie over them. For a tile, paintTile settles how far hover, selection and fade have got,
 * then hands those values to paintFolder or paintEntry. paintEntry builds a file from the bottom
 * up, picture or face first and selection mark last, so the order of its steps decides what covers
 * what. Pictures come from m_pictures, with m_scaled serving those of another size and m_broken
 * sending a file to its drawn face. The ground behind pictures is kept in m_ground between calls.
 */
#include "app/ui/devices/device_grid.h"

#include "app/ui/widgets/app_icon.h"
#include "app/ui/widgets/app_text.h"
#include "app/ui/widgets/app_theme.h"
#include "app/ui/widgets/focus_ring.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

// How the grid's headers, folders and files are drawn.
namespace mv {
namespace {

constexpr IconGlyph kPencil = 0xe3c9;

// Clamped because QColor::fromRgbF accepts only 0 to 1 for alpha.
QColor black(double alpha) { return QColor::fromRgbF(0, 0, 0, static_cast<float>(std::clamp(alpha, 0.0, 1.0))); }

// The white mark at a tile's corner: a filled check, or an empty ring.
void paintMark(QPainter &p, const QRectF &box, bool checked, double opacity) {
    // Below one percent nothing would be seen, so the save and the ellipses are spared.
    if (opacity <= 0.01)
        return;
    p.save();
    // QPainter::setOpacity replaces the current value, so it is multiplied in to keep a fade the
    // caller has already set.
    p.setOpacity(p.opacity() * opacity);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF circle = box.adjusted(2, 2, -2, -2);
    p.setPen(Qt::NoPen);
    p.setBrush(black(0.35));
    // The shadow is one pixel larger on each side and one lower. In a box of 22 the disc spans 2
    // to 20 and the shadow spans 1 to 21 across and 2 to 22 down, so it shows mostly below and
    // stays inside the box.
    p.drawEllipse(circle.translated(0, 1).adjusted(-1, -1, 1, 1));
    if (checked) {
        p.setBrush(Qt::white);
        p.drawEllipse(circle);
        paintIcon(p, circle, Icons::check, circle.width() * 0.72, QColor(20, 20, 20));
    } else {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(Qt::white, 1.6));
        // A pen is centred on its outline, so an inset of half the 1.6 width puts the ring's outer
        // edge where the filled disc's edge would be.
        p.drawEllipse(circle.adjusted(0.8, 0.8, -0.8, -0.8));
    }
    p.restore();
}

} // namespace

bool DeviceGrid::isPictured(const ExplorerEntry &e) {
    return e.kind == EntryKind::image || e.kind == EntryKind::raw || e.kind == EntryKind::video;
}

void DeviceGrid::paintHeader(QPainter &p, int section, const QRect &box) {
    const AppPalette &c = AppColors::of(this);
    // Section 0 is the folders' only when there are folders; otherwise it is already the first
    // day.
    const bool folders = hasFolders() && section == 0;
    const bool all = sectionSelected(section);
    const qsizetype n = layout().placed(section).count;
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
    // The three texts share this top, taken from the labelStrong height, so they start level
    // although two of them use the plain label style.
    const double textTop = box.center().y() - lineHeight(AppText::labelStrong) / 2;
    const QString action = all ? QStringLiteral("Deselect")
                               : (folders ? QStringLiteral("Select all") : QStringLiteral("Select day"));
    drawText(p, QRectF(icon.right() + 8, textTop, 120, box.height()), action, AppText::labelStrong, argb(c.text));
    QString title, count;
    if (folders) {
        title = QStringLiteral("Folders");
        count = QString::number(n);
    } else {
        // Days are counted without the folder section: with folders present, section 3 is
        // groups[2]; without them it is groups[3].
        title = groupTitle(m_grouping.groups[section - folderSections()]);
        count = groupCountText(n, m_state.mode());
    }
    // The margins of 130 are equal on both sides, which centres the title on the header and not on
    // the space the other texts leave.
    drawText(p, QRectF(box.left() + 130, textTop, box.width() - 260, box.height()), title, AppText::label,
             argb(c.muted), 1, Qt::AlignHCenter);
    drawText(p, QRectF(box.right() - 128, textTop, 124, box.height()), count, AppText::label, argb(c.faint), 1,
             Qt::AlignRight);
    p.fillRect(QRectF(box.left(), box.bottom() - 4, box.width(), 1), argb(c.divider));
}

QRect DeviceGrid::markRect(const QRect &tile) const {
    // QRect::right() is the last column inside the rectangle, not the one after it. For a tile at
    // x 0 and 100 wide it is 99, so the mark starts at 72 and covers 72 to 93, leaving 6 free
    // columns at the right to match the 6 rows above.
    return QRect(tile.right() - kMarkSize - 5, tile.top() + 6, kMarkSize, kMarkSize);
}

void DeviceGrid::paintTile(QPainter &p, qsizetype index, const QRect &box) {
    // An index past the end of the current entries paints nothing, which keeps the lookup below
    // within the list.
    if (index >= m_grouping.display.size())
        return;
    const ExplorerEntry &entry = m_grouping.display[index];
    const bool selected = m_state.isSelected(entry);
    // These are the resting values, used when the path has no animation; an entry in m_anims
    // replaces all three with its values at the current clock time.
    double hover = index == m_hover ? 1 : 0, select = selected ? 1 : 0, fade = 1;
    if (const auto it = m_anims.constFind(entry.path); it != m_anims.cend()) {
        const std::int64_t now = UiClock::current().nowMs();
        hover = it->hover.value(now);
        select = it->select.value(now);
        fade = it->fade.value(now);
    }
    // A folder gets the plain selected flag and not the eased value, so its selection switches at
    // once while its hover still fades.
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
        // Selection takes the solid fill whatever the hover is; only an unselected folder has a
        // ground that fades with the pointer.
        QColor fill = selected ? argb(c.highest) : withAlpha(c.surface, hover);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(box), 12, 12);
    }
    paintAppIcon(p, QRectF(box.center().x() - 32, box.top() + 10, 64, 64), AppIcons::folderFill, 64, argb(c.faint));
    const TextStyle name = AppText::body.withSize(12.5).withWeight(600);
    // The offsets stack downwards: the icon fills 10 to 74 below the tile's top, the name starts
    // at 78, and the count follows 2 pixels under the name's line.
    drawText(p, QRectF(box.left() + 6, box.top() + 78, box.width() - 12, lineHeight(name)), entry.name, name,
             argb(c.text), 1, Qt::AlignHCenter);
    const QString count = folderCountText(entry);
    if (!count.isEmpty())
        drawText(p, QRectF(box.left() + 6, box.top() + 80 + lineHeight(name), box.width() - 12, 16), count,
                 AppText::mono.withSize(10.5), argb(c.faint), 1, Qt::AlignHCenter);
    const double markOpacity = selected ? 1 : hover;
    if (markOpacity > 0.01) {
        const QRectF mark = markRect(box);
        // This sets the opacity outright for the rest of the folder; the restore at the end undoes
        // it, so the mark has to be drawn last.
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

void DeviceGrid::paintFace(QPainter &p, const ExplorerEntry &entry, const QRectF &box, double nameLeft) const {
    const AppPalette &c = AppColors::of(this);
    QLinearGradient gradient(box.topLeft(), box.bottomLeft());
    gradient.setColorAt(0, argb(c.raised));
    gradient.setColorAt(1, argb(c.surface));
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawRoundedRect(box, 4, 4);
    const FileFaceText face = fileFaceFor(entry.name);
    TextStyle big = AppText::title.withSize(22);
    const double room = box.width() - 12;
    const double wide = measureText(face.extension, big).width();
    // The extension is shrunk in proportion to fit, but not below 8. In a box 100 wide the room is
    // 88; a text measuring 110 at size 22 is drawn at 22 * 88 / 110 = 17.6. Testing for a width
    // above zero avoids a division by zero when the box is narrower than its margins and the text
    // is empty.
    if (wide > room && wide > 0)
        big = big.withSize(std::max(8.0, 22 * room / wide));
    const double h = lineHeight(big);
    drawText(p, QRectF(box.left() + 6, box.center().y() - h / 2, room, h), face.extension, big, argb(c.muted), 1,
             Qt::AlignHCenter);
    const TextStyle small = AppText::mono.withSize(10);
    // The usual margin is 6 unless a badge needs more. For a badge 20 wide paintEntry passes 5 +
    // 20 + 4 = 29, so in a box 100 wide the name starts at 29 and has 65 left.
    const double nameAt = std::max(6.0, nameLeft);
    drawText(p,
             QRectF(box.left() + nameAt, box.bottom() - 6 - lineHeight(small), std::max(0.0, box.width() - 6 - nameAt),
                    lineHeight(small)),
             face.base, small, argb(c.faint));
}

// Holds a single image, remade when the device size, colour or pixel ratio differs from the last
// call. The returned reference is to that member, so a later call with other values changes what
// it shows.
const QImage &DeviceGrid::groundImage(QSize tile, const QColor &color) {
    const qreal ratio = viewport()->devicePixelRatioF();
    const QSize device = (QSizeF(tile) * ratio).toSize();
    if (m_ground.size() != device || m_groundColor != color.rgba() || m_groundRatio != ratio) {
        QImage image(device, QImage::Format_ARGB32_Premultiplied);
        // A new QImage has undefined pixels, and the rounded rectangle leaves the corners
        // untouched, so they must be cleared first.
        image.fill(Qt::transparent);
        QPainter q(&image);
        q.setRenderHint(QPainter::Antialiasing);
        q.setPen(Qt::NoPen);
        q.setBrush(color);
        // The image is drawn in device pixels, so the radius is scaled too: at ratio 1.5 a corner
        // of 4 becomes 6.
        q.drawRoundedRect(QRectF(image.rect()), kCornerRadius * ratio, kCornerRadius * ratio);
        q.end();
        m_ground = image;
        m_groundColor = color.rgba();
        m_groundRatio = ratio;
    }
    return m_ground;
}

void DeviceGrid::paintEntry(QPainter &p, const ExplorerEntry &entry, const QRect &tile, double hover, double select,
                            double fade) {
    const AppPalette &c = AppColors::of(this);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // A hovered tile grows by 2.5 percent, 200 pixels to 205, and selecting it takes the growth
    // away again: at hover 1 and select 0.5 the scale is 1.0125.
    const double scale = 1 + 0.025 * hover * (1 - select);
    if (scale > 1.0001) {
        // The origin is moved to the tile's middle and back around the scaling, so the tile grows
        // about itself; scaling alone would also push it away from the painter's origin.
        p.translate(QPointF(tile.center()) + QPointF(0.5, 0.5));
        p.scale(scale, scale);
        p.translate(-(QPointF(tile.center()) + QPointF(0.5, 0.5)));
    }
    const QRectF box(tile);
    // Nothing is clipped: the shapes are rounded, a picture comes with its corners cut
    // round, and the rest lies inside the tile (a clip path costs more than the tile).
    p.setPen(Qt::NoPen);
    // RAW or LIVE, drawn at the bottom left (step 3); a face's name starts after it.
    const QString badge = entry.kind == EntryKind::raw ? QStringLiteral("RAW")
                          : entry.live                ? QStringLiteral("LIVE")
                                                      : QString();
    const TextStyle badgeStyle = badge.isEmpty() ? TextStyle() : AppText::labelStrong.withSize(8).withWeight(700);
    // The 8 added to the width is the padding of 4 at each side that the label's text rectangle
    // takes off again in step 3.
    const QSizeF badgeSize = badge.isEmpty() ? QSizeF()
                                             : QSizeF(measureText(badge, badgeStyle).width() + 8,
                                                      lineHeight(badgeStyle) + 3);
    // 1. The face, or the ground and the picture.
    const bool face = !isPictured(entry) || m_broken.contains(entry.path);
    if (face) {
        paintFace(p, entry, box, badge.isEmpty() ? 0 : 5 + badgeSize.width() + 4);
    } else {
        const std::optional<QImage> image = m_pictures.lookup(entry.path, thumbSize());
        // Decoded to the tile's device size, a picture has its corners cut round
        // already (see requestNearView) and is copied as it is, with no clip; the
        // ground is drawn only where it shows, round a picture fading up or none.
        const bool exact = image && image->size() == (QSizeF(tile.size()) * viewport()->devicePixelRatioF()).toSize();
        if (!exact || fade < 0.999) {
            // While the tile is enlarged the shape is drawn directly, since the kept image has the
            // unenlarged size and would have to be resampled.
            if (scale > 1.0001) {
                p.setBrush(argb(c.raised));
                p.drawRoundedRect(box, kCornerRadius, kCornerRadius);
            } else {
                p.drawImage(box, groundImage(tile.size(), argb(c.raised)));
            }
        }
        if (exact) {
            const qreal opacity = p.opacity();
            p.setOpacity(fade);
            p.drawImage(box, *image);
            p.setOpacity(opacity);
        } else if (image) {
            // A picture from before a resize: scaled once and kept, and clipped.
            const QImage shown = m_scaled.scaled(entry.path, *image, tile.size(), viewport()->devicePixelRatioF());
            QPainterPath clip;
            clip.addRoundedRect(box, kCornerRadius, kCornerRadius);
            // The inner save confines the clip and the fade to this picture; without it the
            // badges, veil and border below would be clipped and faded as well.
            p.save();
            p.setClipPath(clip);
            p.setOpacity(fade);
            p.drawImage(box, shown);
            p.restore();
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
            // A dark copy one pixel lower keeps the white digits readable on a bright picture.
            drawText(p, at.translated(0, 1), d, mono, black(0.7), 1, Qt::AlignRight);
            drawText(p, at, d, mono, Qt::white, 1, Qt::AlignRight);
        }
    }
    // 3. RAW or LIVE.
    if (!badge.isEmpty()) {
        const QRectF label(box.left() + 5, box.bottom() - 5 - badgeSize.height(), badgeSize.width(),
                           badgeSize.height());
        p.setPen(Qt::NoPen);
        p.setBrush(black(0.6));
        p.drawRoundedRect(label, 3, 3);
        drawText(p, label.adjusted(4, 1.5, -4, 0), badge, badgeStyle, Qt::white);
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
    if (select > 0.001) {
        p.setPen(Qt::NoPen);
        // At half selection the veil has an alpha of 0.125, so it darkens together with the border
        // and mark.
        p.setBrush(black(0.25 * select));
        p.drawRoundedRect(box, 4, 4);
    }
    // 6. The border.
    if (select > 0.001 || hover > 0.001) {
        // Selection outranks hover: a tile being deselected under the pointer keeps the thick
        // border as it fades, then changes to the thin one at the hover's strength.
        const bool strong = select > 0.001;
        const double width = strong ? 2 : 1;
        QColor color = strong ? argb(c.text) : argb(c.outline);
        color.setAlphaF(static_cast<float>(strong ? select : hover));
        p.setPen(QPen(color, width));
        p.setBrush(Qt::NoBrush);
        // Inset by half the pen width so that the whole stroke lies inside the tile and does not
        // touch its neighbours.
        p.drawRoundedRect(box.adjusted(width / 2, width / 2, -width / 2, -width / 2), 4, 4);
    }
    // 7. The mark: full size when selected or under the pointer, else shrunk and gone.
    const double shown = std::max(hover, select);
    if (shown > 0.01) {
        const QRectF mark = markRect(tile);
        // The size runs from 60 to 100 percent about the mark's centre: at 0.5 a mark of 22 is
        // drawn 17.6 wide and half opaque. The ring turns into a check once selection is past its
        // midpoint.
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
    // The ring needs both focus and earlier keyboard use, so focus alone does not draw it. A spot
    // of 0 or more is a tile and gets the tighter corner; negative ones are headers.
    if (hasFocus() && m_keyboardUsed) {
        const QRect spot = spotRect();
        if (!spot.isEmpty())
            paintFocusMarkOverPicture(p, QRectF(spot), m_spot >= 0 ? 4 : 8, c);
    }
    const QRectF marquee = marqueeRect();
    if (!marquee.isEmpty()) {
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(withAlpha(c.accent, 0.7), 1));
        p.setBrush(withAlpha(c.accent, 0.15));
        // The half pixel inset puts the one pixel outline on pixel centres, which keeps its
        // straight edges sharp.
        p.drawRoundedRect(marquee.adjusted(0.5, 0.5, -0.5, -0.5), 2, 2);
        p.restore();
    }
}

// The current scroll position is passed on every call, so the rectangle follows a scroll even when
// the pointer has not moved.
QRectF DeviceGrid::marqueeRect() const { return m_marquee.rect(scrollTop()); }

} // namespace mv
