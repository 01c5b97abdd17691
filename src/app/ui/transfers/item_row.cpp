/*
 * Paints the rows of the job's file list and keeps what painting needs between frames: when each
 * row began to enter, which thumbnails are pending and which could not be had. paint() drives it
 * all: the first paint of a row starts its entrance and asks for its image, and both the running
 * frames and the arriving images ask the viewport to paint again. Scrolling cancels requests, and
 * a reset to another job clears the state. Because paint() is const, that state is mutable.
 */
#include "app/ui/transfers/item_row.h"

#include "app/core/motion.h"
#include "app/state/transfers/job_items_model.h"
#include "app/ui/widgets/motion_views.h"
#include "photolib/asset.h"

#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>

namespace mv {
namespace {

using transfer::ItemState;

constexpr int kItemPadX = 20, kItemGap = 14;
// A row painted this soon after the job's first paint belongs to the first screenful,
// which enters staggered; rows scrolled to later enter at once.
constexpr std::int64_t kFirstScreenMs = 60;

TextStyle itemStatusStyle() { return AppText::mono.withSize(10.5); }

} // namespace

ItemRowDelegate::ItemRowDelegate(QListView *view, JobItemsModel *model, ThumbnailCache *cache)
    : QStyledItemDelegate(view), m_view(view), m_model(model), m_cache(cache ? cache : &ThumbnailCache::shared()),
      m_frames(view, [this](std::int64_t now) {
          // One frame source serves every row, so the whole viewport is repainted. The update is
          // asked for before the stop, so the last frame still draws the rows at their final
          // place.
          m_view->viewport()->update();
          if (now >= m_animatingUntil)
              m_frames.stop();
      })
{
    connect(m_model, &QAbstractItemModel::modelReset, this, &ItemRowDelegate::onReset);
    connect(m_view->verticalScrollBar(), &QScrollBar::valueChanged, this, &ItemRowDelegate::cancelOffscreen);
    // Called by hand because the model may already hold a job, whose reset came before the
    // connection above.
    onReset();
}

ItemRowDelegate::~ItemRowDelegate()
{
    // The callbacks of pending requests capture this delegate, so the requests are given up before
    // it goes.
    for (const Ticket &t : std::as_const(m_tickets))
        t.request->cancel();
}

// A reset within the same job keeps the start times, so rows that have entered do not enter again;
// only rows added at the end get -1. The pending and broken thumbnails are kept as well.
void ItemRowDelegate::onReset()
{
    const QString id = m_model->job() ? m_model->job()->id() : QString();
    if (id != m_jobId) {
        // Another job: its rows enter afresh, and the old rows' thumbnails are not wanted.
        m_jobId = id;
        m_enterAt.clear();
        m_firstPaint = -1;
        for (const Ticket &t : std::as_const(m_tickets))
            t.request->cancel();
        m_tickets.clear();
        m_broken.clear();
    }
    m_enterAt.resize(std::size_t(m_model->rowCount()), -1);
}

QSize ItemRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const
{
    return {option.rect.width(), kHeight};
}

// Takes the state as a plain int. A number that names no state falls out of the switch and gets
// the glyph of a queued file.
IconGlyph ItemRowDelegate::stateGlyph(int state)
{
    switch (ItemState(state)) {
    case ItemState::queued: return 0xe8b5;    // schedule
    case ItemState::preparing: return 0xe88b; // hourglass_empty
    case ItemState::uploading: return 0xe5d8; // arrow_upward
    case ItemState::done: return 0xe5ca;      // check
    case ItemState::failed: return 0xe5cd;    // close
    case ItemState::skipped: return 0xe15b;   // remove
    }
    return 0xe8b5;
}

Argb ItemRowDelegate::stateColor(const AppPalette &c, int state)
{
    switch (ItemState(state)) {
    case ItemState::queued: return c.faint;
    case ItemState::preparing: return c.muted;
    case ItemState::uploading: return c.accent;
    case ItemState::done: return c.accent;
    case ItemState::failed: return c.danger;
    case ItemState::skipped: return c.faint;
    }
    return c.faint;
}

double ItemRowDelegate::entrance(int row) const
{
    if (row < 0 || std::size_t(row) >= m_enterAt.size() || m_enterAt[std::size_t(row)] < 0)
        return 1;
    // The share of the 240 ms that has passed: a row that started at 1000 is at 0.5 when the clock
    // shows 1120. While a staggered row waits for its start the share is negative.
    const double t = double(UiClock::current().nowMs() - m_enterAt[std::size_t(row)]) / double(kEntrance.count());
    return motion::ease(motion::Curve::easeOutQuart, t);
}

void ItemRowDelegate::requestThumb(int row, const QString &assetId) const
{
    // Cleared so that an id left by an earlier answer is not taken for an answer to this call. If
    // a request answered inside the call were still stored, its ticket would stay behind, since
    // the callback's remove has already run, and paint() would take the thumbnail for pending.
    m_answeredNow.clear();
    auto request = m_cache->request(assetId, AssetThumb::kThumbSize, [this, assetId](QImage image) {
        m_tickets.remove(assetId);
        m_answeredNow = assetId;
        // Remembered so that paint() does not ask again on each repaint. The set is emptied when
        // another job comes.
        if (image.isNull())
            m_broken.insert(assetId);
        m_view->viewport()->update();
    });
    // A source may answer inside the call; then there is nothing left to cancel.
    if (m_answeredNow != assetId)
        m_tickets.insert(assetId, Ticket{row, std::move(request)});
}

void ItemRowDelegate::cancelOffscreen()
{
    if (m_tickets.isEmpty())
        return;
    const int rows = m_model->rowCount();
    // Probes the first and last pixel line of the viewport. Where no row lies there, as under the
    // header or below a short list, the range opens to the first or last row, so a request is kept
    // rather than lost. In a viewport 620 high, scrolled past 1240 px of rows, rows 20 to 29 keep
    // their requests.
    const QModelIndex top = m_view->indexAt(QPoint(1, 0));
    const QModelIndex bottom = m_view->indexAt(QPoint(1, m_view->viewport()->height() - 1));
    const int first = top.isValid() ? top.row() : 0;
    const int last = bottom.isValid() ? bottom.row() : rows - 1;
    for (auto it = m_tickets.begin(); it != m_tickets.end();) {
        if (it->row < first || it->row > last) {
            it->request->cancel();
            it = m_tickets.erase(it);
        } else {
            ++it;
        }
    }
}

void ItemRowDelegate::paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const int row = index.row();
    if (row < 0 || row >= m_model->rowCount())
        return;
    const AppPalette &c = AppColors::of(m_view);
    const TransferItem &item = m_model->item(row);
    const int state = int(item.state());
    // The clock is read once, so the entrance times set during this paint all rest on the same
    // moment.
    const std::int64_t now = UiClock::current().nowMs();

    // The entrance: first paint of the row in this job starts it.
    if (m_enterAt.size() != std::size_t(m_model->rowCount()))
        m_enterAt.resize(std::size_t(m_model->rowCount()), -1);
    // Taken after the resize above, which may move the vector's storage and leave an earlier
    // reference dangling.
    std::int64_t &enterAt = m_enterAt[std::size_t(row)];
    if (enterAt < 0) {
        if (m_firstPaint < 0)
            m_firstPaint = now;
        // With the first paint at 5000, a row first painted at 5040 starts at 5000 plus its
        // stagger delay, while one first painted at 5060 or later starts at once.
        enterAt = now - m_firstPaint < kFirstScreenMs ? m_firstPaint + Stagger::delay(row).count() : now;
        // Only ever moves forward, so the frames run until the latest entrance has ended,
        // whichever row was painted last.
        m_animatingUntil = std::max(m_animatingUntil, enterAt + kEntrance.count());
        m_frames.start();
    }
    // The row is on screen: its thumbnail is wanted even while it has yet to appear.
    ThumbAsset asset;
    if (const auto &a = item.asset()) {
        asset.id = a->id;
        asset.video = a->isVideo();
        asset.durationUs = a->durationUs;
        asset.subtypes = a->subtypes;
    }
    QImage image;
    // A file without an asset has no id and goes on with an empty image. Otherwise the cache is
    // tried first, and a request is made only when none is pending and none has failed; without
    // these checks each frame of an entrance would send another.
    if (!asset.id.isEmpty()) {
        if (std::optional<QImage> cached = m_cache->lookup(asset.id, AssetThumb::kThumbSize))
            image = *cached;
        else if (!m_broken.contains(asset.id) && !m_tickets.contains(asset.id))
            requestThumb(row, asset.id);
    }

    const double shown = entrance(row);
    if (shown <= 0)
        return;

    p->save();
    p->setOpacity(shown);
    // The row rises into place as it fades in: at 0.5 it is half opaque and 5 px below its final
    // position.
    p->translate(0, (1 - shown) * kEntranceOffset);
    const QRectF r = option.rect;
    p->setRenderHint(QPainter::Antialiasing);

    // Leading: the thumbnail, rounded.
    const QRectF box(r.left() + kItemPadX, r.top() + (r.height() - kThumb) / 2.0, kThumb, kThumb);
    {
        // The thumbnail is painted into its own image at the screen's density, 76 by 76 pixels at
        // a ratio of 2, and then drawn through a rounded clip. With the ratio set on the image,
        // the painting code keeps using logical sizes.
        const double dpr = m_view->devicePixelRatioF();
        QImage tile(QSize(kThumb, kThumb) * dpr, QImage::Format_ARGB32_Premultiplied);
        tile.setDevicePixelRatio(dpr);
        tile.fill(Qt::transparent);
        QPainter tp(&tile);
        AssetThumbLook look;
        look.hasImage = !image.isNull();
        look.broken = image.isNull() && m_broken.contains(asset.id);
        paintAssetThumb(tp, QRectF(0, 0, kThumb, kThumb), c, asset, image, look);
        tp.end();
        QPainterPath round;
        round.addRoundedRect(box, 8, 8);
        p->save();
        p->setClipPath(round);
        p->drawImage(box, tile);
        p->restore();
    }

    // Trailing ring while uploading.
    const bool uploading = item.state() == ItemState::uploading;
    double right = r.right() + 1 - kItemPadX;
    if (uploading) {
        // The ellipse is inset by 1 px on each side, as a pen 2 px wide spreads evenly over its
        // outline and so fills the 16 px box.
        const QRectF ring(right - kRing + 1, r.top() + (r.height() - kRing) / 2.0 + 1, kRing - 2, kRing - 2);
        p->setPen(QPen(argb(c.raised), 2));
        p->setBrush(Qt::NoBrush);
        p->drawEllipse(ring);
        const double progress = JobItemsModel::clampedProgress(item.progress());
        QPen arc(argb(c.accent), 2);
        arc.setCapStyle(Qt::FlatCap);
        p->setPen(arc);
        // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock. The arc
        // therefore starts at 90 degrees, the top, and the negative span runs clockwise: progress
        // 0.25 gives -1440 and ends at three o'clock.
        p->drawArc(ring, 90 * 16, -int(std::lround(progress * 360 * 16)));
        right -= kRing + 12;
    }

    // Title and status line.
    const double x = box.right() + kItemGap;
    const double w = std::max(10.0, right - x);
    const double titleH = lineHeight(AppText::rowTitle), statusH = lineHeight(itemStatusStyle());
    const double top = r.top() + (r.height() - (titleH + 4 + statusH)) / 2;
    drawText(*p, QRectF(x, top, w, titleH), JobItemsModel::titleOf(item), AppText::rowTitle, argb(c.text));
    const QColor stateCol = argb(stateColor(c, state));
    const double sy = top + titleH + 4;
    paintIcon(*p, QRectF(x, sy + (statusH - 12) / 2, 12, 12), stateGlyph(state), 12, stateCol);
    // The text starts after the 12 px icon and a 5 px gap, the 17 taken from its width.
    drawText(*p, QRectF(x + 12 + 5, sy, std::max(1.0, w - 17), statusH), JobItemsModel::statusText(item),
             itemStatusStyle(), stateCol);
    p->restore();
}

} // namespace mv
