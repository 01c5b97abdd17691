/*
 * Draws a turning arc over a faint full ring. Showing the widget starts the loop and the frame
 * requests, hiding it stops both, and each frame only asks for a repaint. The angle comes from the
 * loop's value at paint time, so a late frame does not slow the turn.
 */
#include "app/ui/widgets/spinner.h"

#include <QPainter>

#include <cmath>

namespace mv {

Spinner::Spinner(double size, double stroke, QWidget *parent)
    : PaintedView(parent), m_size(size), m_stroke(stroke), m_frames(this, [this](std::int64_t) { update(); })
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(sizeHint());
}

void Spinner::setColor(std::optional<Argb> color)
{
    m_color = color;
    update();
}

QSize Spinner::sizeHint() const
{
    const int s = static_cast<int>(std::ceil(m_size));
    return {s, s};
}

void Spinner::showEvent(QShowEvent *)
{
    m_loop.start(now());
    m_frames.start();
}

void Spinner::hideEvent(QHideEvent *)
{
    m_loop.stop(now());
    m_frames.stop();
}

void Spinner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A pen is centred on its path, so half the stroke is taken off each side to keep it inside:
    // size 18 with stroke 2 draws a ring 16 across.
    const double inset = m_stroke / 2;
    const QRectF ring = QRectF(0, 0, m_size, m_size).adjusted(inset, inset, -inset, -inset);
    const QColor color = argb(m_color.value_or(colors().accent));
    QPen track(color, m_stroke);
    track.setColor(withAlpha(m_color.value_or(colors().accent), 0.18));
    p.setPen(track);
    p.drawEllipse(ring);
    QPen arc(color, m_stroke, Qt::SolidLine, Qt::RoundCap);
    p.setPen(arc);
    // QPainter counts sixteenths of a degree, anticlockwise from three o'clock. The minus sign
    // turns the arc clockwise and 90 * 16 starts it at the top: a loop value of 0.25 gives -1440 +
    // 1440 = 0, three o'clock.
    const int start = static_cast<int>(std::lround(-m_loop.value(now()) * 360.0 * 16));
    p.drawArc(ring, start + 90 * 16, -100 * 16);
}

} // namespace mv
