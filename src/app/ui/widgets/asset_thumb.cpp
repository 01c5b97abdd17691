#include "app/ui/widgets/asset_thumb.h"

#include "app/ui/widgets/focus_ring.h"

#include "app/ui/widgets/app_text.h"

#include <QCache>
#include <QLinearGradient>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace mv {

using std::chrono::milliseconds;

// ---- painting ----

namespace {

// Draws what `draw` paints over `box`, from a copy made once per size and key when
// the box lies on whole device pixels: every selected tile of a grid shares its
// overlay, and a press on "All" repaints dozens of them at once.
void paintLayer(QPainter &p, const QRectF &box, const QString &key,
                const std::function<void(QPainter &, const QRectF &)> &draw)
{
    static QCache<QString, QImage> layers(24);
    const qreal ratio = p.device() ? p.device()->devicePixelRatio() : 1.0;
    const QTransform &t = p.transform();
    const QRectF device((box.topLeft() + QPointF(t.dx(), t.dy())) * ratio, box.size() * ratio);
    const auto whole = [](qreal v) { return std::abs(v - std::round(v)) < 1e-6; };
    if (t.type() > QTransform::TxTranslate || !whole(device.x()) || !whole(device.y()) || !whole(device.width()) ||
        !whole(device.height()))
        return draw(p, box);
    const QSize size = device.size().toSize();
    const QString fullKey = QStringLiteral("%1/%2x%3@%4").arg(key).arg(size.width()).arg(size.height()).arg(ratio);
    if (const QImage *hit = layers.object(fullKey)) {
        p.drawImage(box.topLeft(), *hit);
        return;
    }
    auto *image = new QImage(size, QImage::Format_ARGB32_Premultiplied);
    image->setDevicePixelRatio(ratio);
    image->fill(Qt::transparent);
    {
        QPainter q(image);
        draw(q, QRectF(QPointF(0, 0), box.size()));
    }
    p.drawImage(box.topLeft(), *image);
    layers.insert(fullKey, image);
}

} // namespace

void paintAssetThumb(QPainter &p, const QRectF &box, const AppPalette &c, const ThumbAsset &asset, const QImage &image,
                     const AssetThumbLook &look)
{
    p.save();
    // The fills are of whole pixels: smoothing their edges would buy nothing and
    // send each through the slow coverage path (a grid repaints dozens of tiles).
    p.setRenderHint(QPainter::Antialiasing, false);
    // Within any clip the caller set (a rounded one, say).
    p.setClipRect(box, p.hasClipping() ? Qt::IntersectClip : Qt::ReplaceClip);
    // 1. The thumbnail, covering the tile, over `raised`.
    const qreal ratio = p.device() ? p.device()->devicePixelRatio() : 1.0;
    const bool fitted =
        !image.isNull() && image.size() == (box.size() * ratio).toSize() && image.devicePixelRatio() == ratio;
    // An opaque picture already scaled to a tile on whole pixels covers every pixel of
    // it: nothing is filled under it (a grid's frame would fill each tile twice).
    if (!fitted || image.hasAlphaChannel() || box != QRectF(box.toRect()))
        p.fillRect(box, argb(c.raised));
    if (fitted) {
        // Already scaled to the tile (see ScaledThumbnails): a plain copy.
        p.drawImage(box.topLeft(), image);
    } else if (!image.isNull()) {
        const QSizeF s = QSizeF(image.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
        const QRectF target(box.center().x() - s.width() / 2, box.center().y() - s.height() / 2, s.width(), s.height());
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(target, image);
    } else if (look.broken) {
        paintIcon(p, box, Icons::brokenImage, 20, argb(c.faint));
    }
    // 2. One bottom gradient for videos and sent items.
    if (asset.video || look.sent) {
        QLinearGradient g(0, box.bottom(), 0, box.bottom() - 40);
        g.setColorAt(0, QColor::fromRgba(0x99000000));
        g.setColorAt(1, QColor(0, 0, 0, 0));
        p.fillRect(QRectF(box.left(), box.bottom() - 40, box.width(), 40), g);
    }
    // 3. Selection overlay.
    if (look.selected) {
        paintLayer(p, box, QStringLiteral("selected/%1").arg(c.accent), [&c](QPainter &q, const QRectF &r) {
            q.fillRect(r, withAlpha(c.accent, 0.16));
            q.setRenderHint(QPainter::Antialiasing);
            q.setPen(QPen(argb(c.accent), 2.5));
            q.setBrush(Qt::NoBrush);
            q.drawRect(r.adjusted(1.25, 1.25, -1.25, -1.25));
        });
    }
    p.setRenderHint(QPainter::Antialiasing);
    // 4. Play mark and duration.
    if (asset.video) {
        const TextStyle ds = AppText::mono.withSize(10.5).withWeight(700);
        const double lh = lineHeight(ds);
        const double y = box.bottom() - 6 - lh;
        paintIcon(p, QRectF(box.left() + 6, y + (lh - 13) / 2, 13, 13), Icons::playArrow, 13, Qt::white);
        drawText(p, QRectF(box.left() + 6 + 13 + 2, y, box.width() - 27, lh), AssetThumb::durationText(asset.durationUs),
                 ds, Qt::white);
    }
    // 5. Live photo mark.
    if (asset.livePhoto()) {
        const TextStyle ls = AppText::label.withSize(8.5);
        drawText(p, QRectF(box.left() + 6, box.top() + 6, box.width() - 12, lineHeight(ls)), QStringLiteral("Live"), ls,
                 Qt::white);
    }
    // 6. Sent tick, unless selected.
    if (look.sent && !look.selected)
        paintIcon(p, QRectF(box.right() - 6 - 14, box.bottom() - 6 - 14, 14, 14), Icons::check, 14, argb(c.accent));
    // 7. Selection circle while selecting.
    if (look.selecting) {
        const double s = std::clamp(look.selection, 0.0, 1.0);
        const auto circle = [&c, s](QPainter &q, const QRectF &r) {
            q.setRenderHint(QPainter::Antialiasing);
            q.setPen(QPen(blend(QColor::fromRgba(0xB3FFFFFF), argb(c.accent), s), 1.4));
            q.setBrush(blend(QColor::fromRgba(0x4D000000), argb(c.accent), s));
            q.drawEllipse(r.adjusted(0.7, 0.7, -0.7, -0.7));
            if (s > 0.5) {
                QColor tick = argb(c.onAccent);
                tick.setAlphaF((s - 0.5) * 2);
                paintIcon(q, r, Icons::check, 13, tick);
            }
        };
        const QRectF box20(box.right() - 6 - 20, box.top() + 6, 20, 20);
        if (s == 0 || s == 1) // at rest; the animation's frames are drawn as they come
            paintLayer(p, box20, QStringLiteral("circle/%1/%2/%3").arg(s).arg(c.accent).arg(c.onAccent), circle);
        else
            circle(p, box20);
    }
    p.restore();
}

// ---- AssetThumb ----

AssetThumb::AssetThumb(ThumbAsset asset, bool selected, bool selecting, bool sent, std::function<void()> onTap,
                       std::function<void()> onLongPress, ThumbnailCache *cache, QWidget *parent)
    : PaintedView(parent), m_asset(std::move(asset)), m_selected(selected), m_selecting(selecting), m_sent(sent),
      m_onTap(std::move(onTap)), m_onLongPress(std::move(onLongPress)),
      m_cache(cache ? cache : &ThumbnailCache::shared()), m_selection(selected ? 1 : 0, milliseconds(120), motion::Curve::easeOut),
      m_frames(this, [this](std::int64_t now) {
          if (!m_selection.running(now))
              m_frames.stop();
          update();
      })
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setFocusPolicy(Qt::TabFocus);
    setProperty(FocusRing::kRadius, 4);
}

void AssetThumb::keyPressEvent(QKeyEvent *e)
{
    if (!isActivationKey(e)) {
        PaintedView::keyPressEvent(e);
        return;
    }
    // Space is the tap; Enter the long press, which opens.
    auto fn = e->key() == Qt::Key_Space ? m_onTap : m_onLongPress;
    if (fn)
        fn();
}

AssetThumb::~AssetThumb()
{
    if (m_ticket)
        m_ticket->cancel();
    if (m_longPress)
        m_longPress->cancel();
}

QString AssetThumb::durationText(std::int64_t durationUs)
{
    return assetDurationText(durationUs);
}

void AssetThumb::setAsset(const ThumbAsset &asset)
{
    const bool other = asset.id != m_asset.id;
    m_asset = asset;
    if (other) {
        // An image on its way for the old asset must not land on this one.
        if (m_ticket)
            m_ticket->cancel();
        m_ticket.reset();
        m_image = QImage();
        m_broken = false;
        if (isVisible())
            load();
    }
    update();
}

void AssetThumb::setFlags(bool selected, bool selecting, bool sent)
{
    if (selected != m_selected) {
        m_selection.animateTo(selected ? 1 : 0, now());
        if (isVisible())
            m_frames.start();
    }
    m_selected = selected;
    m_selecting = selecting;
    m_sent = sent;
    update();
}

void AssetThumb::showEvent(QShowEvent *)
{
    if (m_image.isNull() && !m_broken && !m_ticket)
        load();
}

void AssetThumb::load()
{
    if (auto hit = m_cache->lookup(m_asset.id, kThumbSize)) {
        m_image = *hit;
        return;
    }
    const QString id = m_asset.id;
    m_ticket.reset();
    auto ticket = m_cache->request(id, kThumbSize, [this, id](QImage img) {
        if (id != m_asset.id)
            return;
        m_ticket.reset();
        m_image = img;
        m_broken = img.isNull();
        update();
    });
    // A source may answer before request() returns; then there is nothing to wait for.
    if (m_image.isNull() && !m_broken)
        m_ticket = std::move(ticket);
}

void AssetThumb::mousePressEvent(QMouseEvent *e)
{
    if (e->button() != Qt::LeftButton)
        return;
    m_pressed = true;
    m_longPressed = false;
    if (m_longPress)
        m_longPress->cancel();
    m_longPress = UiClock::current().singleShot(milliseconds(500), this, [this] {
        if (!m_pressed)
            return;
        m_longPressed = true;
        if (m_onLongPress) {
            auto fn = m_onLongPress;
            fn();
        }
    });
}

void AssetThumb::mouseReleaseEvent(QMouseEvent *e)
{
    if (!m_pressed)
        return;
    m_pressed = false;
    if (m_longPress)
        m_longPress->cancel();
    if (!m_longPressed && rect().contains(e->position().toPoint()) && m_onTap) {
        auto fn = m_onTap;
        fn();
    }
}

void AssetThumb::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    AssetThumbLook look;
    look.hasImage = !m_image.isNull();
    look.broken = m_broken;
    look.selected = m_selected;
    look.selecting = m_selecting;
    look.sent = m_sent;
    look.selection = m_selection.value(now());
    paintAssetThumb(p, QRectF(rect()), colors(), m_asset, m_image, look);
}

} // namespace mv
