/*
 * Paints the shell's bottom line and cross-fades its status text. setJob keeps the outgoing text
 * and flag, restarts the fade and asks for frames; the frame callback repaints and stops itself
 * when the fade has ended.
 */
#include "app/ui/home/status_strip.h"

#include "app/ui/widgets/app_text.h"

#include <QPainter>

namespace mv {

StatusStrip::StatusStrip(QWidget *parent)
    : PaintedView(parent), m_frames(this, [this](std::int64_t now) {
          if (!m_fade.running(now))
              m_frames.stop();
          update();
      })
{
    setObjectName(QStringLiteral("statusStrip"));
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void StatusStrip::setJob(const ShellJob &job)
{
    const QString text = job.statusText();
    // Without this return every snapshot would restart the fade, even one that changes nothing on
    // screen.
    if (text == m_text && job.running() == m_running)
        return;
    m_oldText = m_text;
    m_oldRunning = m_running;
    m_text = text;
    m_running = job.running();
    // Set back to 0 first, so a change in mid-fade starts a full fade from the latest text.
    m_fade.set(0);
    m_fade.animateTo(1, now());
    if (isVisible())
        m_frames.start();
    update();
}

void StatusStrip::paintEvent(QPaintEvent *)
{
    const AppPalette &c = colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), argb(c.sidebar));
    const double mid = height() / 2.0, dot = 5;
    paintDot(p, QPointF(16 + dot / 2, mid), argb(m_running ? c.accent : c.faint), dot, /*glow=*/m_running);

    const TextStyle &s = AppText::label;
    const double lh = lineHeight(s);
    const QString name = QStringLiteral("Murnavelle");
    const double nameW = measureText(name, s).width();
    drawText(p, QRectF(width() - 16 - nameW, mid - lh / 2, nameW + 1, lh), name, s, argb(c.faint));
    // The text starts at 16 + 5 + 8 = 29 and ends 16 before the name: a width of 400 and a name 70
    // wide leave 269.
    const QRectF box(16 + dot + 8, mid - lh / 2, std::max(0.0, width() - 16 - nameW - 16 - (16 + dot + 8)), lh);
    const double k = m_fade.value(now());
    if (k < 1) {
        p.setOpacity(1 - k);
        drawText(p, box, m_oldText, s, argb(m_oldRunning ? c.accent : c.faint));
    }
    p.setOpacity(k);
    drawText(p, box, m_text, s, argb(m_running ? c.accent : c.faint));
}

} // namespace mv
