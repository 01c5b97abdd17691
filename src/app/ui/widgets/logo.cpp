#include "app/ui/widgets/logo.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace mv {

using std::chrono::milliseconds;

void paintLogo(QPainter &p, const QRectF &box, const QColor &color, const QColor &accent, std::optional<double> t)
{
    const double s = std::min(box.width(), box.height());
    if (!(s > 0))
        return;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(box.topLeft());
    p.scale(s / 1024.0, s / 1024.0);

    QPen frame(color, 62, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(frame);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(QPointF(170, 460), QPointF(550, 840)), 102, 102);

    p.setPen(Qt::NoPen);
    p.setBrush(color);
    const double r = motion::logoSunRadius(t);
    p.drawEllipse(QPointF(292, 577), r, r);

    p.setPen(QPen(color, 52, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    const QPointF hill[] = {{228, 762}, {352, 638}, {470, 756}};
    p.drawPolyline(hill, 3);

    const double radii[] = {120, 232, 344};
    for (int i = 0; i < 3; ++i) {
        QColor c = accent;
        c.setAlphaF(motion::logoWaveAlpha(i, t));
        p.setPen(QPen(c, 56, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const double rr = radii[i];
        QPainterPath arc;
        const QRectF circle(550 - rr, 460 - rr, 2 * rr, 2 * rr);
        // From straight up, a quarter turn clockwise (Qt counts angles anticlockwise).
        arc.arcMoveTo(circle, 90);
        arc.arcTo(circle, 90, -90);
        p.drawPath(arc);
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
    paintLogo(p, QRectF(rect()), argb(m_color.value_or(c.muted)), argb(m_accent.value_or(c.accent)), m_paintedT);
}

} // namespace mv
