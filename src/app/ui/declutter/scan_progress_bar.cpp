/*
 * Draws a scan's progress as a filled part of a rounded track, or as a moving stretch while the
 * value is unknown. A new value and each show or hide decide whether frames run, and each frame
 * only asks for a repaint. The stretch's place comes from the clock, so there is no animation
 * state to keep.
 */
#include "app/ui/declutter/scan_progress_bar.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace mv {

ScanProgressBar::ScanProgressBar(QWidget *parent)
    : PaintedView(parent), m_frames(this, [this](std::int64_t) { update(); })
{
    setFixedHeight(6);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ScanProgressBar::setValue(std::optional<double> value)
{
    if (value)
        value = std::clamp(*value, 0.0, 1.0);
    // Compared after clamping, so going from 1.0 to 1.2 repaints nothing.
    if (value == m_value)
        return;
    m_value = value;
    follow();
    update();
}

void ScanProgressBar::follow()
{
    // Frames only while the stretch runs and someone can see it.
    if (!m_value && isVisible())
        m_frames.start();
    else
        m_frames.stop();
}

void ScanProgressBar::showEvent(QShowEvent *e)
{
    PaintedView::showEvent(e);
    follow();
}

void ScanProgressBar::hideEvent(QHideEvent *e)
{
    PaintedView::hideEvent(e);
    m_frames.stop();
}

void ScanProgressBar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QRectF r = rect();
    const double radius = r.height() / 2;
    p.setBrush(argb(colors().raised));
    p.drawRoundedRect(r, radius, radius);
    p.setBrush(argb(colors().accent));
    if (m_value) {
        // Never narrower than high, which keeps the ends round: 1% of 240 is 2.4 and is drawn as
        // 6. Zero draws the track alone.
        if (*m_value > 0)
            p.drawRoundedRect(QRectF(r.left(), r.top(), std::max(r.height(), r.width() * *m_value), r.height()),
                              radius, radius);
        return;
    }
    // A third of the width sweeping across and back every 1.6 s.
    const double phase = std::fmod(double(now()) / 1600.0, 1.0);
    // Goes from 0 to 1 and back in one phase, slowing at both ends. On 240 the stretch is 80 wide
    // and its left edge moves between 0 and 160.
    const double t = 0.5 - 0.5 * std::cos(phase * 2 * M_PI);
    const double w = r.width() / 3;
    p.drawRoundedRect(QRectF(r.left() + t * (r.width() - w), r.top(), w, r.height()), radius, radius);
}

} // namespace mv
