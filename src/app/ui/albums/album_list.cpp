/*
 * Shows the albums as a list view in which album rows are painted by a delegate, while the banner
 * and the header are real widgets set on their rows. The view's mouse handlers tell the delegate
 * which row is pressed and repaint the viewport; clicks and keys both end in open(). Covers arrive
 * late: painting a row whose cover is not cached asks for it, the answer repaints the viewport,
 * and the next paint looks it up again. Model, delegate and row widgets have to be set up in that
 * order.
 */
#include "app/ui/albums/album_list.h"

#include "app/ui/albums/album_grid_screen.h"
#include "app/ui/albums/limited_access_banner.h"
#include "app/ui/widgets/asset_thumb.h"
#include "app/ui/widgets/focus_ring.h"
#include "app/ui/widgets/kit.h"
#include "app/ui/widgets/painted_list.h"
#include "app/ui/widgets/pull_to_refresh.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

namespace mv {
namespace {

// One style serves both the line height and the drawn text in paint(), so the two cannot drift
// apart.
const TextStyle &countStyle()
{
    static const TextStyle style = AppText::label.withSize(11.5);
    return style;
}

// The first item as a rounded tile: the thumbnail is drawn whole, then cut to the
// corners with a smoothed edge (a clip would leave them jagged).
void paintCover(QPainter &p, const QRectF &box, const AppPalette &c, const ThumbAsset &asset, const QImage &image)
{
    // The tile is sized in device pixels to stay sharp: at a ratio of 2 the 48 px cover becomes a
    // 96 px image.
    const qreal ratio = p.device() ? p.device()->devicePixelRatio() : 1.0;
    QImage tile((box.size() * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    tile.setDevicePixelRatio(ratio);
    // A new QImage has undefined pixels, so it is cleared before anything is drawn on it.
    tile.fill(Qt::transparent);
    {
        // The inner scope ends this painter before the tile goes into the brush.
        QPainter q(&tile);
        paintAssetThumb(q, QRectF(QPointF(0, 0), box.size()), c, asset, image, AssetThumbLook{.hasImage = true});
    }
    QBrush brush(tile);
    // Scale first, then move: Qt applies the left factor first, so the offset stays in logical
    // pixels. Without the move the texture would start at the painter's origin instead of the
    // cover's corner.
    brush.setTransform(QTransform::fromScale(1 / ratio, 1 / ratio) * QTransform::fromTranslate(box.left(), box.top()));
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(brush);
    p.drawRoundedRect(box, AlbumRowDelegate::kCoverRadius, AlbumRowDelegate::kCoverRadius);
    p.restore();
}

// Drawn when the album has no first item, when its image has not arrived yet, and when the image
// is null.
void paintPlainCover(QPainter &p, const QRectF &box, const AppPalette &c)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(argb(c.divider), 1));
    p.setBrush(argb(c.raised));
    // The half-pixel inset centres the 1 px outline on whole pixels and keeps it inside the box.
    p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), AlbumRowDelegate::kCoverRadius, AlbumRowDelegate::kCoverRadius);
    paintIcon(p, box, Icons::photoLibrary, 20, argb(c.faint));
    p.restore();
}

} // namespace

// ---- AlbumRowDelegate ----

AlbumRowDelegate::AlbumRowDelegate(QListView *view, AlbumRowsModel *model, ThumbnailCache *cache)
    : QStyledItemDelegate(view), m_view(view), m_model(model), m_cache(cache ? cache : &ThumbnailCache::shared())
{
}

// Pending callbacks hold a bare pointer to this delegate and write to m_tickets, so their requests
// are cancelled before the hash goes.
AlbumRowDelegate::~AlbumRowDelegate()
{
    for (const auto &ticket : std::as_const(m_tickets))
        ticket->cancel();
}

// The width is the viewport's, and the height of a banner or header row comes from its widget,
// asked for that width when it can wrap. Until such a widget is set, the row falls through to a
// height of 0.
QSize AlbumRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const int width = m_view->viewport()->width();
    switch (m_model->kind(index.row())) {
    case AlbumRowsModel::Kind::album: return {width, kHeight};
    case AlbumRowsModel::Kind::end: return {width, 28};
    case AlbumRowsModel::Kind::banner:
    case AlbumRowsModel::Kind::header:
        if (QWidget *w = m_view->indexWidget(index))
            return {width, w->hasHeightForWidth() ? w->heightForWidth(width) : w->sizeHint().height()};
        break;
    }
    return {option.rect.width(), 0};
}

// Centres the content in wide rows: a row 1000 wide gets a column of 880 starting 60 in, while a
// row 600 wide is used whole.
QRect AlbumRowDelegate::columnRect(const QRect &row) const
{
    const int w = std::min(row.width(), AlbumList::kContentWidth);
    return {row.left() + (row.width() - w) / 2, row.top(), w, row.height()};
}

// A row 76 high leaves 14 above and below the 48 px cover.
QRect AlbumRowDelegate::coverRect(const QRect &row) const
{
    const QRect column = columnRect(row);
    return {column.left() + kPadX, row.top() + (row.height() - kCover) / 2, kCover, kCover};
}

void AlbumRowDelegate::paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const int album = m_model->albumAt(index.row());
    if (album < 0)
        return; // the banner and the header are widgets of their own
    const AppPalette &c = AppColors::of(m_view);
    const QRect column = columnRect(option.rect);
    p->save();
    if (index.row() == m_pressed) {
        QColor hl = argb(c.highest);
        // Multiplies the colour's own alpha instead of replacing it, so a translucent palette
        // colour gets lighter still.
        hl.setAlphaF(hl.alphaF() * 0.6);
        p->fillRect(column, hl);
    }
    // The cover.
    const QRectF cover = coverRect(option.rect);
    const std::optional<photolib::Asset> &first = m_model->cover(album);
    std::optional<QImage> image;
    if (first) {
        image = m_cache->lookup(first->id, AssetThumb::kThumbSize);
        // Rows are repainted often; the ticket keeps one request per id while an answer is
        // outstanding. This is why m_tickets is mutable in a const method.
        if (!image && !m_tickets.contains(first->id)) {
            const QString id = first->id;
            // Held weakly, so the callback skips the repaint once the viewport is destroyed.
            QPointer<QWidget> viewport = m_view->viewport();
            m_tickets.insert(id, m_cache->request(id, AssetThumb::kThumbSize, [this, id, viewport](QImage) {
                m_tickets.remove(id);
                if (viewport)
                    viewport->update();
            }));
        }
    }
    // An image that is present but null gets the plain cover and, because the lookup did return a
    // value, starts no new request.
    if (first && image && !image->isNull())
        paintCover(*p, cover, c, ThumbAsset{first->id, first->isVideo(), first->durationUs, first->subtypes}, *image);
    else
        paintPlainCover(*p, cover, c);
    // The chevron, then the title over the count.
    constexpr double kChevron = 19;
    // QRect::right() is one less than the true edge, hence the + 1. In a column from 0 to 880 the
    // chevron spans 841 to 860.
    const QRectF chevron(column.right() + 1 - kPadX - kChevron, option.rect.top() + (option.rect.height() - kChevron) / 2,
                         kChevron, kChevron);
    paintIcon(*p, chevron, Icons::chevronRight, kChevron, argb(c.faint));
    const double x = cover.right() + 14;
    // With that column the text starts at 82 and is 747 wide. The floor of 1 keeps a very narrow
    // row from giving a negative width.
    const double w = std::max(1.0, chevron.left() - 12 - x);
    const double titleH = lineHeight(AppText::rowTitle), countH = lineHeight(countStyle());
    // Title, 5 px gap and count are centred as one block.
    const double top = option.rect.top() + (option.rect.height() - (titleH + 5 + countH)) / 2;
    drawText(*p, QRectF(x, top, w, titleH), AlbumGridScreen::titleFor(m_model->album(album)), AppText::rowTitle,
             argb(c.text));
    drawText(*p, QRectF(x, top + titleH + 5, w, countH), m_model->countText(album), countStyle(), argb(c.faint));
    // The keyboard's row.
    if (m_view->hasFocus() && m_view->currentIndex() == index && FocusRing::keyboardFocus(m_view))
        paintFocusMark(*p, QRectF(column).adjusted(2, 2, -2, -2), 12, c);
    p->restore();
}

// ---- AlbumList ----

AlbumList::AlbumList(QList<photolib::Album> albums, bool limited, std::shared_ptr<photolib::PhotoLibrary> library,
                     Actions actions, ThumbnailCache *cache, QWidget *parent)
    : QListView(parent), m_model(new AlbumRowsModel(albums, limited, std::move(library), this)),
      m_actions(std::move(actions))
{
    preparePaintedList(this, false);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(false);
    // The ring goes round the album the keyboard is on, drawn by the delegate.
    setProperty(FocusRing::kOwnRing, true);
    // The model comes first because setIndexWidget() accepts only indexes of the view's current
    // model, and changing the model later would drop the widgets.
    setModel(m_model);
    // setItemDelegate() takes no ownership; the delegate lives as long as the view because the
    // view is its parent.
    m_delegate = new AlbumRowDelegate(this, m_model, cache);
    setItemDelegate(m_delegate);
    viewport()->setCursor(Qt::PointingHandCursor);
    m_note = albumsText(albums.size());
    // The banner takes row 0 and moves the header to row 1; without it the header is row 0. This
    // has to match the order of the model's rows.
    int row = 0;
    if (limited) {
        // The manage action, and refresh further down, are moved out of m_actions, so only open
        // may be called from it afterwards.
        m_banner = new LimitedAccessBanner(std::move(m_actions.manage));
        auto *inset = new QWidget;
        auto *lay = new QVBoxLayout(inset);
        lay->setContentsMargins(20, 16, 20, 8);
        lay->addWidget(m_banner);
        setIndexWidget(m_model->index(row++), new ContentWidth(inset, kContentWidth));
    }
    auto *note = new MonoLabel(m_note);
    note->setObjectName(QStringLiteral("albumsNote"));
    m_header = new ContentWidth(new SectionHeader(QStringLiteral("Albums"), {}, note), kContentWidth);
    setIndexWidget(m_model->index(row), m_header);
    // Makes the first album current, so Enter works before any arrow key is pressed.
    if (m_model->albumCount() > 0)
        setCurrentIndex(m_model->index(m_model->rowOfAlbum(0)));
    // A click on a row that is no album yields a negative number, which open() ignores.
    connect(this, &QListView::clicked, this, [this](const QModelIndex &index) { open(m_model->albumAt(index.row())); });
    m_pull = new PullToRefresh(this, std::move(m_actions.refresh));
}

QRect AlbumList::albumRect(int album) const
{
    return visualRect(m_model->index(m_model->rowOfAlbum(album)));
}

// The common way in for clicks, keys and outside callers. A number out of range or a missing
// handler does nothing, not even move the current row.
void AlbumList::open(int album)
{
    if (album < 0 || album >= m_model->albumCount() || !m_actions.open)
        return;
    // Set before the handler runs, so the keyboard carries on from the opened album.
    setCurrentIndex(m_model->index(m_model->rowOfAlbum(album)));
    m_actions.open(m_model->album(album));
}

void AlbumList::keyPressEvent(QKeyEvent *e)
{
    switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        // With a current row the key is consumed here, even when open() then ignores it; without
        // one it goes on to the base class.
        if (currentIndex().isValid()) {
            open(m_model->albumAt(currentIndex().row()));
            return;
        }
        break;
    default: break;
    }
    QListView::keyPressEvent(e);
}

void AlbumList::mousePressEvent(QMouseEvent *e)
{
    // Stored for every button and every place, because mouseMoveEvent() measures its distance from
    // this point.
    m_pressAt = e->position().toPoint();
    const QModelIndex at = indexAt(m_pressAt);
    if (e->button() == Qt::LeftButton && at.isValid() && m_model->albumAt(at.row()) >= 0) {
        m_delegate->setPressedRow(at.row());
        viewport()->update();
    }
    QListView::mousePressEvent(e);
}

void AlbumList::mouseMoveEvent(QMouseEvent *e)
{
    // A drag is a scroll or a pull, not a press on a row.
    if ((e->position().toPoint() - m_pressAt).manhattanLength() > 8) {
        // The distance is across plus down: 5 and 4 make 9 and drop the highlight, 4 and 4 make 8
        // and keep it. Moving back does not restore it; only a new press does.
        m_delegate->setPressedRow(-1);
        viewport()->update();
    }
    QListView::mouseMoveEvent(e);
}

void AlbumList::mouseReleaseEvent(QMouseEvent *e)
{
    // Cleared before the base class handles the release, since that is where clicked() is emitted
    // and open() may run.
    m_delegate->setPressedRow(-1);
    viewport()->update();
    QListView::mouseReleaseEvent(e);
}

void AlbumList::focusInEvent(QFocusEvent *e)
{
    QListView::focusInEvent(e);
    // The delegate draws its focus mark only while the view has focus, so a change of focus needs
    // a repaint.
    viewport()->update();
}

void AlbumList::focusOutEvent(QFocusEvent *e)
{
    QListView::focusOutEvent(e);
    viewport()->update();
}

void AlbumList::resizeEvent(QResizeEvent *e)
{
    QListView::resizeEvent(e);
    // The banner's height follows the width.
    scheduleDelayedItemsLayout();
}

} // namespace mv
