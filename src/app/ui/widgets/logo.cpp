#include "app/ui/widgets/logo.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace mv {

using std::chrono::milliseconds;

namespace {

// The mark's parts in design units, each drawn from the top-left corner of a box of
// side `s`. The frame, the hill and the waves never overlap the sun or each other, so
// they may be drawn in any order.
void beginMark(QPainter &p, const QRectF &box, double s)
{
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(box.topLeft());
    p.scale(s / 1024.0, s / 1024.0);
}

void paintStill(QPainter &p, const QColor &color)
{
    p.setPen(QPen(color, 62, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(QPointF(170, 460), QPointF(550, 840)), 102, 102);
    p.setPen(QPen(color, 52, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF hill[] = {{228, 762}, {352, 638}, {470, 756}};
    p.drawPolyline(hill, 3);
}

void paintSun(QPainter &p, const QColor &color, std::optional<double> t)
{
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    const double r = motion::logoSunRadius(t);
    p.drawEllipse(QPointF(292, 577), r, r);
}

void paintWave(QPainter &p, int i, const QColor &color)
{
    static constexpr double radii[] = {120, 232, 344};
    p.setPen(QPen(color, 56, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    const double rr = radii[i];
    QPainterPath arc;
    const QRectF circle(550 - rr, 460 - rr, 2 * rr, 2 * rr);
    // From straight up, a quarter turn clockwise (Qt counts angles anticlockwise).
    arc.arcMoveTo(circle, 90);
    arc.arcTo(circle, 90, -90);
    p.drawPath(arc);
}

} // namespace

void paintLogo(QPainter &p, const QRectF &box, const QColor &color, const QColor &accent, std::optional<double> t)
{
    const double s = std::min(box.width(), box.height());
    if (!(s > 0))
        return;
    p.save();
    beginMark(p, box, s);
    paintStill(p, color);
    paintSun(p, color, t);
    for (int i = 0; i < 3; ++i) {
        QColor c = accent;
        c.setAlphaF(motion::logoWaveAlpha(i, t));
        paintWave(p, i, c);
    }
    p.restore();
}

AppLogo::AppLogo(double size, std::optional<Argb> color, std::optional<Argb> accentColor, bool animate, bool fast,
                 QWidget *parent)
    : PaintedView(parent), m_size(std::isfinite(size) && size > 0 ? size : 32), m_color(color), m_accent(accentColor),
      m_animate(animate), m_fast(fast), m_loop(milliseconds(fast ? 1400 : 3600)), m_frames(this, [this](std::int64_t) {
          // Paint only when the drawing changes.
          if (t() != m_paintedT)
              update();
      })
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize AppLogo::sizeHint() const
{
    const int s = static_cast<int>(std::ceil(m_size));
    return {s, s};
}

std::optional<double> AppLogo::t() const
{
    if (!m_animate)
        return std::nullopt;
    return m_loop.value(now());
}

void AppLogo::setAnimate(bool on)
{
    if (on == m_animate)
        return;
    m_animate = on;
    if (!on)
        m_loop.reset(); // back to 0, the rest pose
    sync();
    update();
}

void AppLogo::setFast(bool on)
{
    if (on == m_fast)
        return;
    m_fast = on;
    // Keeps the current value and carries on from it at the new speed.
    m_loop.setPeriod(milliseconds(on ? 1400 : 3600), now());
}

void AppLogo::setColors(std::optional<Argb> color, std::optional<Argb> accentColor)
{
    m_color = color;
    m_accent = accentColor;
    update();
}

void AppLogo::sync()
{
    if (m_animate && isVisible()) {
        m_loop.start(now());
        m_frames.start();
    } else {
        if (m_loop.running())
            m_loop.stop(now());
        m_frames.stop();
    }
}

void AppLogo::showEvent(QShowEvent *)
{
    sync();
}

void AppLogo::hideEvent(QHideEvent *)
{
    m_loop.stop(now());
    m_frames.stop();
}

void AppLogo::paintEvent(QPaintEvent *)
{
    const AppPalette &c = colors();
    QPainter p(this);
    m_paintedT = t();
    const QColor color = argb(m_color.value_or(c.muted)), accent = argb(m_accent.value_or(c.accent));
    const double s = std::min(width(), height());
    if (!(s > 0))
        return;
    // Stroking the wide rounded lines is most of a frame and only the sun's size and the
    // waves' strength move: the still strokes and each wave are drawn once, at full
    // strength, and blended at the wave's strength on each frame.
    const double dpr = devicePixelRatioF();
    const QSize px = (QSizeF(s, s) * dpr).toSize();
    if (m_still.size() != px || m_stillDpr != dpr || m_stillColor != color || m_stillAccent != accent) {
        auto layer = [&](auto paint) {
            QImage img(px, QImage::Format_ARGB32_Premultiplied);
            img.setDevicePixelRatio(dpr);
            img.fill(Qt::transparent);
            QPainter q(&img);
            beginMark(q, QRectF(0, 0, s, s), s);
            paint(q);
            return img;
        };
        m_still = layer([&](QPainter &q) { paintStill(q, color); });
        for (int i = 0; i < 3; ++i)
            m_waves[static_cast<std::size_t>(i)] = layer([&](QPainter &q) {
                // The wave's strength replaces the accent's own alpha, as in paintLogo.
                QColor full = accent;
                full.setAlphaF(1);
                paintWave(q, i, full);
            });
        m_stillDpr = dpr;
        m_stillColor = color;
        m_stillAccent = accent;
    }
    p.drawImage(QPointF(0, 0), m_still);
    for (int i = 0; i < 3; ++i) {
        p.setOpacity(motion::logoWaveAlpha(i, m_paintedT));
        p.drawImage(QPointF(0, 0), m_waves[static_cast<std::size_t>(i)]);
    }
    p.setOpacity(1);
    p.save();
    beginMark(p, QRectF(0, 0, s, s), s);
    paintSun(p, color, m_paintedT);
    p.restore();
}

} // namespace mv
