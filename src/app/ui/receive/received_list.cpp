/*
 * Draws the received files as painted rows and turns clicks and keys into a Share or Delete menu.
 * The delegate takes its geometry from the list's tileRect() and menuRect(), and the mouse handler
 * tests against the same menuRect(), so the drawn button and the clickable area agree. Painting an
 * image row asks the thumbnails for its picture; until that is known the square stays blank, and
 * the ready signal repaints the viewport. Mouse, keyboard and context menu all lead to openMenu(),
 * which calls the owner's Actions with a row number and leaves the model alone.
 */
#include "app/ui/receive/received_list.h"

#include "app/state/receive/received_list_model.h"
#include "app/ui/receive/received_thumbnails.h"
#include "app/ui/widgets/app_text.h"
#include "app/ui/widgets/app_theme.h"
#include "app/ui/widgets/focus_ring.h"
#include "app/ui/widgets/painted_list.h"

#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace mv {
namespace {

constexpr char16_t kMoreVert = 0xe5d4, kFile = 0xe24d;
constexpr double kRadius = 8;

const TextStyle &metaStyle()
{
    static const TextStyle style = AppText::mono.withSize(11);
    return style;
}

// The picture cut to the square's rounded corners with a smooth edge.
void paintPicture(QPainter &p, const QRectF &box, const QImage &image)
{
    // Crops the centre square and scales it to the box. A 126 by 84 image in a 42 wide box gives
    // side 84, origin (21, 0) and scale 0.5. The transforms apply from left to right: crop offset,
    // scale, then move to the box. The image must not be null, as side would be 0; tile() reports
    // such images as broken instead.
    const double side = std::min(image.width(), image.height());
    const QPointF origin((image.width() - side) / 2, (image.height() - side) / 2);
    const double scale = box.width() / side;
    QBrush brush(image);
    brush.setTransform(QTransform::fromTranslate(-origin.x(), -origin.y()) * QTransform::fromScale(scale, scale) *
                       QTransform::fromTranslate(box.left(), box.top()));
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setPen(Qt::NoPen);
    p.setBrush(brush);
    p.drawRoundedRect(box, kRadius, kRadius);
    p.restore();
}

void paintIconTile(QPainter &p, const QRectF &box, const AppPalette &c, std::optional<char16_t> glyph, Argb tint)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(argb(c.divider), 1));
    p.setBrush(argb(c.raised));
    // The half-pixel inset centres the 1-pixel border on whole pixels and keeps it inside the box.
    p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
    if (glyph)
        paintIcon(p, box, *glyph, 20, argb(tint));
    p.restore();
}

} // namespace

// ---- ReceivedRowDelegate ----

ReceivedRowDelegate::ReceivedRowDelegate(ReceivedList *view, ReceivedListModel *model, ReceivedThumbnails *thumbnails)
    : QStyledItemDelegate(view), m_view(view), m_model(model), m_thumbnails(thumbnails)
{
}

QSize ReceivedRowDelegate::sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const
{
    return {m_view->viewport()->width(), ReceivedList::kRowHeight};
}

ReceivedList::Tile ReceivedRowDelegate::tile(int row, QImage *picture) const
{
    // A row outside the model gets the plain file look instead of reading past the list.
    if (row < 0 || row >= m_model->rowCount())
        return ReceivedList::Tile::file;
    const ReceivedFile &f = m_model->file(row);
    switch (ReceivedListModel::kindOf(f)) {
    case ReceivedListModel::Kind::video: return ReceivedList::Tile::video;
    case ReceivedListModel::Kind::other: return ReceivedList::Tile::file;
    case ReceivedListModel::Kind::image: break;
    }
    // Device pixels, rounded up so the picture is not asked for too small: 42 at a ratio of 1.25
    // is 52.5, so 53.
    const int px = int(std::ceil(ReceivedList::kTile * m_view->devicePixelRatioF()));
    // No value means the answer is still on its way, and this call may have started the work. A
    // null image means the file was looked at and could not be shown.
    const std::optional<QImage> image = m_thumbnails->picture(f.absPath, f.size, px);
    if (!image)
        return ReceivedList::Tile::loading;
    if (image->isNull())
        return ReceivedList::Tile::broken;
    if (picture)
        *picture = *image;
    return ReceivedList::Tile::picture;
}

void ReceivedRowDelegate::paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const AppPalette &c = AppColors::of(m_view);
    const QRect r = option.rect;
    p->save();
    const QRectF box = m_view->tileRect(r);
    QImage picture;
    switch (tile(index.row(), &picture)) {
    case ReceivedList::Tile::picture: paintPicture(*p, box, picture); break;
    case ReceivedList::Tile::loading: paintIconTile(*p, box, c, std::nullopt, c.faint); break;
    case ReceivedList::Tile::broken: paintIconTile(*p, box, c, Icons::brokenImage, c.faint); break;
    case ReceivedList::Tile::video: paintIconTile(*p, box, c, Icons::playArrow, c.accent); break;
    case ReceivedList::Tile::file: paintIconTile(*p, box, c, kFile, c.muted); break;
    }

    const QRectF menu = m_view->menuRect(r);
    paintIcon(*p, menu, kMoreVert, 20, argb(c.muted));

    const double x = box.right() + 14;
    // In a 400 wide row the text starts at 20 + 42 + 14 = 76 and the menu at 356, which leaves
    // 272. The lower bound keeps the width positive in a very narrow list.
    const double w = std::max(1.0, menu.left() - 8 - x);
    const double titleH = lineHeight(AppText::rowTitle), metaH = lineHeight(metaStyle());
    // Centres title, 4-pixel gap and meta line as one block: with heights of 20 and 14 in a 70
    // high row, it starts 16 down.
    const double top = r.top() + (r.height() - (titleH + 4 + metaH)) / 2;
    drawText(*p, QRectF(x, top, w, titleH), index.data().toString(), AppText::rowTitle, argb(c.text));
    drawText(*p, QRectF(x, top + titleH + 4, w, metaH), index.data(ReceivedListModel::MetaRole).toString(), metaStyle(),
             argb(c.faint));
    // The divider separates rows, so the last one has none. QRect::bottom() is the last pixel line
    // inside the row, so the next row does not paint over it.
    if (index.row() + 1 < m_model->rowCount())
        p->fillRect(QRectF(x, r.bottom(), r.right() + 1 - x, 1), argb(c.divider));
    if (m_view->hasFocus() && m_view->currentIndex() == index && FocusRing::keyboardFocus(m_view))
        paintFocusMark(*p, QRectF(r).adjusted(2, 2, -2, -2), 12, c);
    p->restore();
}

// ---- ReceivedList ----

ReceivedList::ReceivedList(ReceivedListModel *model, ReceivedThumbnails *thumbnails, Actions actions, QWidget *parent)
    : QListView(parent), m_model(model), m_thumbnails(thumbnails), m_actions(std::move(actions))
{
    setObjectName(QStringLiteral("receivedList"));
    preparePaintedList(this, true);
    setFocusPolicy(Qt::StrongFocus);
    // The ring goes round the keyboard's row, drawn by the delegate.
    setProperty(FocusRing::kOwnRing, true);
    setModel(m_model);
    // The view does not take ownership of a delegate; this one is freed as the list's child.
    // tile() casts it back to this type, so another kind must not be set.
    setItemDelegate(new ReceivedRowDelegate(this, m_model, m_thumbnails));
    // The rows live on the viewport, so that is what has to be updated; the repaint asks tile()
    // again and finds the answer.
    connect(m_thumbnails, &ReceivedThumbnails::ready, viewport(), [this] { viewport()->update(); });
    // Connected after setModel(), so the view's own reset has already dropped the current row.
    // Choosing the first one gives the keyboard a row to act on.
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] {
        if (m_model->rowCount() > 0 && !currentIndex().isValid())
            setCurrentIndex(m_model->index(0));
    });
}

QRect ReceivedList::tileRect(const QRect &row) const
{
    return {row.left() + kPadX, row.top() + (row.height() - kTile) / 2, kTile, kTile};
}

QRect ReceivedList::menuRect(const QRect &row) const
{
    // QRect::right() is the last pixel inside, hence the + 1: a row covering 0 to 399 puts the
    // button at 356, ending 8 short of the edge.
    return {row.right() + 1 - 8 - kMenu, row.top() + (row.height() - kMenu) / 2, kMenu, kMenu};
}

ReceivedList::Tile ReceivedList::tile(int row) const
{
    return static_cast<ReceivedRowDelegate *>(itemDelegate())->tile(row);
}

QMenu *ReceivedList::openMenu(int row)
{
    if (row < 0 || row >= m_model->rowCount())
        return nullptr;
    // One menu at a time. m_menu is not cleared when a menu closes, so menu() goes on answering
    // the last one until the next is opened.
    if (m_menu) {
        m_menu->close();
        m_menu->deleteLater();
    }
    const QModelIndex index = m_model->index(row);
    setCurrentIndex(index);
    // The row is named by its file, not its place: the list may change while the menu is open.
    const QString absPath = m_model->file(row).absPath;
    // Searched again when an action is chosen: if a new file pushed this one from row 2 to row 3,
    // Delete gets 3. If it has left the list, -1 makes the action do nothing.
    const auto rowOf = [this, absPath] {
        for (int i = 0; i < m_model->rowCount(); ++i)
            if (m_model->file(i).absPath == absPath)
                return i;
        return -1;
    };
    m_menu = new QMenu(this);
    m_menu->setObjectName(QStringLiteral("rowMenu"));
    m_menu->addAction(QStringLiteral("Share"), this, [this, rowOf] {
        if (const int i = rowOf(); i >= 0 && m_actions.share)
            m_actions.share(i);
    });
    m_menu->addAction(QStringLiteral("Delete"), this, [this, rowOf] {
        if (const int i = rowOf(); i >= 0 && m_actions.remove)
            m_actions.remove(i);
    });
    const QRect button = menuRect(visualRect(index));
    // popup() returns at once, unlike exec(), so the open menu can be handed to the caller.
    // visualRect() is in viewport coordinates, so the viewport does the mapping.
    m_menu->popup(viewport()->mapToGlobal(button.bottomLeft()));
    return m_menu;
}

void ReceivedList::keyPressEvent(QKeyEvent *e)
{
    switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
    case Qt::Key_Menu:
        // Without a current row the key goes on to the base class.
        if (currentIndex().isValid()) {
            openMenu(currentIndex().row());
            return;
        }
        break;
    default: break;
    }
    QListView::keyPressEvent(e);
}

void ReceivedList::mouseReleaseEvent(QMouseEvent *e)
{
    const QPoint at = e->position().toPoint();
    const QModelIndex index = indexAt(at);
    // Only a left release on the button opens the menu; others keep the list's normal handling.
    if (e->button() == Qt::LeftButton && index.isValid() && menuRect(visualRect(index)).contains(at)) {
        openMenu(index.row());
        return;
    }
    QListView::mouseReleaseEvent(e);
}

void ReceivedList::contextMenuEvent(QContextMenuEvent *e)
{
    const QModelIndex index = indexAt(e->pos());
    if (index.isValid())
        openMenu(index.row());
}

void ReceivedList::focusInEvent(QFocusEvent *e)
{
    QListView::focusInEvent(e);
    // The focus mark is painted by the delegate, so the rows must be redrawn when focus comes or
    // goes.
    viewport()->update();
}

void ReceivedList::focusOutEvent(QFocusEvent *e)
{
    QListView::focusOutEvent(e);
    viewport()->update();
}

} // namespace mv
