/*
 * Draws the small effects painted views share: the ink that answers a tap, filled dots, plain
 * backgrounds, and blurred discs and rounded rectangles kept as images. Mouse and key events set
 * two tweens, the growing splash and the highlight that also scales the splash's alpha. A frame
 * callback repaints until both have settled, and paintInk() reads them at paint time. Blurred
 * shapes take one path: look up by key, else draw opaque, blur the alpha, premultiply and store in
 * a cache bounded by bytes.
 */
#include "app/ui/widgets/painted.h"

#include "app/ui/widgets/focus_ring.h"

#include <QCache>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace mv {

void paintDot(QPainter &p, QPointF centre, const QColor &color, double size, bool glow)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    if (glow) {
        // The image is wider than the dot by its padding: a dot of 8 with blur 6 gives 8 + 2·12 =
        // 32, so it is placed by half its own size, 16, and not by half the dot's.
        const QImage g = Sprites::glow(color, size, 6);
        const double opacity = p.opacity();
        // Multiplied with the caller's opacity and put back before the disc, so a faded dot keeps
        // its halo in proportion.
        p.setOpacity(opacity * 0.5);
        p.drawImage(QPointF(centre.x() - g.width() / 2.0, centre.y() - g.height() / 2.0), g);
        p.setOpacity(opacity);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(centre, size / 2, size / 2);
    p.restore();
}

void Backdrop::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), argb(colors().*m_role));
}

InkView::InkView(QWidget *parent)
    : PaintedView(parent), m_frames(this, [this](std::int64_t now) {
          // Both tweens must rest before the frames stop. The update still follows, so that the
          // last frame paints their end values.
          if (!m_splash.running(now) && !m_highlight.running(now))
              m_frames.stop();
          update();
      })
{
}

void InkView::setOnTap(std::function<void()> onTap)
{
    m_onTap = std::move(onTap);
    // An empty function turns the view off again: cursor and focus policy go back here, while
    // presses, keys and paintInk() test m_onTap themselves.
    setCursor(m_onTap ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // Tab reaches what a click acts on; a click itself leaves the focus where it was.
    setFocusPolicy(m_onTap ? Qt::TabFocus : Qt::NoFocus);
    update();
}

void InkView::setInkRadius(double r)
{
    m_inkRadius = r;
    setProperty(FocusRing::kRadius, r);
}

bool isActivationKey(const QKeyEvent *e)
{
    const int key = e->key();
    // Shift and the keypad flag are let through: Enter on the number pad carries KeypadModifier,
    // so asking for no modifiers would refuse it.
    return !e->isAutoRepeat() && !(e->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) &&
           (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter);
}

void InkView::keyPressEvent(QKeyEvent *e)
{
    if (!m_onTap || !isActivationKey(e)) {
        PaintedView::keyPressEvent(e);
        return;
    }
    // The same ink as a press in the middle, fading at once.
    m_pressAt = QRectF(rect()).center();
    m_splash.set(0);
    m_splash.animateTo(1, now());
    // Set to 1 first because a key tap has no hold phase; starting from 0, the ink would have
    // nothing to fade from.
    m_highlight.set(1);
    m_highlight.animateTo(0, now());
    m_frames.start();
    update();
    // Comes last, since the action may delete the view and no member may be touched after it.
    tapped();
}

void InkView::mousePressEvent(QMouseEvent *e)
{
    if (!m_onTap || e->button() != Qt::LeftButton) {
        // An ignored press goes on to the parent widget, so a view without an action does not
        // swallow it.
        e->ignore();
        return;
    }
    m_pressed = true;
    m_pressAt = e->position();
    m_splash.set(0);
    m_splash.animateTo(1, now());
    m_highlight.animateTo(1, now());
    m_frames.start();
    update();
}

void InkView::mouseReleaseEvent(QMouseEvent *e)
{
    if (!m_pressed) {
        e->ignore();
        return;
    }
    m_pressed = false;
    m_highlight.animateTo(0, now());
    m_frames.start();
    update();
    // The ink fades wherever the button is let go, but only a release inside the view taps.
    if (rect().contains(e->position().toPoint()))
        tapped();
}

void InkView::leaveEvent(QEvent *e)
{
    if (m_pressed) {
        m_pressed = false;
        m_highlight.animateTo(0, now());
        m_frames.start();
    }
    PaintedView::leaveEvent(e);
}

// Resets instead of animating: a view shown again starts without old ink, and a press begun before
// it was hidden can no longer tap.
void InkView::hideEvent(QHideEvent *)
{
    m_pressed = false;
    m_highlight.set(0);
    m_splash.set(0);
    m_frames.stop();
}

void InkView::tapped()
{
    if (m_onTap) {
        // The action may delete this view; keep the function alive while it runs.
        auto fn = m_onTap;
        fn();
    }
}

void InkView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paintInk(p);
}

void InkView::paintInk(QPainter &p)
{
    if (!m_onTap)
        return;
    const std::int64_t t = now();
    const double h = m_highlight.value(t);
    // The highlight gates the whole layer: the splash takes its alpha from it too, so at 0 neither
    // would show, even while the splash still grows.
    if (h <= 0.001)
        return;
    const AppPalette &c = colors();
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), m_inkRadius, m_inkRadius);
    p.setClipPath(clip);
    QColor hl = argb(c.highest);
    hl.setAlphaF(hl.alphaF() * 0.6 * h);
    p.fillRect(rect(), hl);
    const double s = m_splash.value(t);
    // The diagonal is the longest distance inside the view, so a full splash covers it even from a
    // corner: 30 by 40 gives a radius of 50.
    const double maxR = std::hypot(width(), height());
    QColor sp = argb(c.accentTint);
    sp.setAlphaF(sp.alphaF() * h);
    p.setPen(Qt::NoPen);
    p.setBrush(sp);
    p.drawEllipse(m_pressAt, maxR * s, maxR * s);
    p.restore();
}

namespace Sprites {

namespace {
QCache<QString, QImage> &cache()
{
    static QCache<QString, QImage> c(64 * 1024 * 1024); // cost in bytes
    return c;
}

// Three box blurs approximate a Gaussian; only the alpha matters for these shapes.
void blurAlpha(QImage &img, int radius)
{
    if (radius < 1)
        return;
    const int w = img.width(), h = img.height();
    std::vector<int> buf(static_cast<size_t>(std::max(w, h)));
    auto pass = [&](bool horizontal) {
        const int n = horizontal ? w : h, lines = horizontal ? h : w;
        for (int l = 0; l < lines; ++l) {
            // One accessor serves rows and columns, so the same loop blurs both ways. It needs
            // 32-bit pixels, which render() provides.
            auto px = [&](int i) -> QRgb & {
                return reinterpret_cast<QRgb *>(img.scanLine(horizontal ? l : i))[horizontal ? i : l];
            };
            for (int i = 0; i < n; ++i)
                buf[i] = qAlpha(px(i));
            // A running sum over 2·radius + 1 pixels, those past the edge counting as 0. With
            // radius 1, alphas 0 0 255 0 0 become 0 85 85 85 0. It reads from buf because the
            // pixels are overwritten as the window moves on.
            int sum = 0;
            for (int i = -radius; i <= radius; ++i)
                sum += (i >= 0 && i < n) ? buf[i] : 0;
            for (int i = 0; i < n; ++i) {
                const QRgb c = px(i);
                px(i) = qRgba(qRed(c), qGreen(c), qBlue(c), sum / (2 * radius + 1));
                const int out = i - radius, in = i + radius + 1;
                sum += (in < n ? buf[in] : 0) - (out >= 0 ? buf[out] : 0);
            }
        }
    };
    for (int k = 0; k < 3; ++k) {
        pass(true);
        pass(false);
    }
}

QImage render(const QString &key, QSizeF size, double blur, const std::function<void(QPainter &, QRectF)> &draw)
{
    if (QImage *hit = cache().object(key))
        return *hit;
    // Room for the blur to run out: blur 6 pads by 12, while three passes of radius 3 spread at
    // most 9 pixels, so the halo is not cut off.
    const int pad = static_cast<int>(std::ceil(blur * 2));
    QImage img(static_cast<int>(std::ceil(size.width())) + 2 * pad, static_cast<int>(std::ceil(size.height())) + 2 * pad,
               QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    {
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        draw(p, QRectF(pad, pad, size.width(), size.height()));
    }
    // Blur in straight alpha (colour kept), then premultiply for fast blits.
    blurAlpha(img, static_cast<int>(std::lround(blur / 2)));
    img = img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // The cache owns this copy and deletes it at once if it costs more than the whole budget, so
    // img is returned and not the cached object.
    cache().insert(key, new QImage(img), static_cast<int>(img.sizeInBytes()));
    return img;
}
} // namespace

QImage glow(const QColor &color, double diameter, double blur)
{
    // The leading letter keeps discs and shadows apart in the shared cache. Whatever changes the
    // picture must be part of the key.
    const QString key = QStringLiteral("g%1/%2/%3").arg(color.rgba()).arg(diameter).arg(blur);
    return render(key, QSizeF(diameter, diameter), blur, [&](QPainter &p, QRectF r) {
        p.setPen(Qt::NoPen);
        QColor opaque = color;
        opaque.setAlpha(255);
        p.setBrush(opaque);
        p.drawEllipse(r);
    });
}

QImage shadow(const QColor &color, QSizeF size, double radius, double blur)
{
    const QString key =
        QStringLiteral("s%1/%2x%3/%4/%5").arg(color.rgba()).arg(size.width()).arg(size.height()).arg(radius).arg(blur);
    return render(key, size, blur, [&](QPainter &p, QRectF r) {
        p.setPen(Qt::NoPen);
        QColor opaque = color;
        opaque.setAlpha(255);
        p.setBrush(opaque);
        p.drawRoundedRect(r, radius, radius);
    });
}

} // namespace Sprites

} // namespace mv
