/*
 * Paints a text that fades from its previous wording to the new one. setText keeps the old string,
 * runs the mix from 0 to 1 and starts the frames; onFrame repaints until the mix has stopped. With
 * the mix at 1 the text comes from the paint cache, keyed by its string.
 */
#include "app/ui/home/fade_text.h"

#include <QPainter>

#include <cmath>

namespace mv {

FadeText::FadeText(const QString &text, TextStyle style, ColorRole role, int maxLines, QWidget *parent)
    : PaintedView(parent), m_text(text), m_style(std::move(style)), m_role(role), m_maxLines(std::max(0, maxLines)),
      m_frames(this, [this](std::int64_t now) { onFrame(now); })
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void FadeText::setText(const QString &text)
{
    if (text == m_text)
        return;
    // Only one earlier text is kept: a change in the middle of a fade drops the oldest text and
    // starts again at 0.
    m_old = m_text;
    m_text = text;
    updateGeometry(); // a new text may take another number of lines
    if (!isVisible()) {
        m_mix.set(1);
        update();
        return;
    }
    m_mix.set(0);
    m_mix.animateTo(1, now());
    m_frames.start();
    update();
}

QSize FadeText::sizeHint() const
{
    const QSizeF s = measureText(m_text, m_style, 0, 1);
    return {static_cast<int>(std::ceil(s.width())), static_cast<int>(std::ceil(s.height()))};
}

QSize FadeText::minimumSizeHint() const
{
    return {0, static_cast<int>(std::ceil(lineHeight(m_style)))};
}

int FadeText::heightForWidth(int w) const
{
    if (w <= 0)
        return sizeHint().height();
    return static_cast<int>(std::ceil(measureText(m_text, m_style, w, m_maxLines).height()));
}

void FadeText::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QColor color = argb(colors().*m_role);
    const double mix = m_mix.value(now());
    if (mix >= 1) {
        m_cache.draw(p, this, m_text, [&](QPainter &q) { drawText(q, rect(), m_text, m_style, color, m_maxLines); });
        return;
    }
    if (!m_old.isEmpty()) {
        // Both texts share one rectangle and their opacities add up to 1: at a mix of 0.25 the old
        // one is painted at 0.75.
        p.setOpacity(1 - mix);
        drawText(p, rect(), m_old, m_style, color, m_maxLines);
    }
    p.setOpacity(mix);
    drawText(p, rect(), m_text, m_style, color, m_maxLines);
}

void FadeText::hideEvent(QHideEvent *)
{
    // Nothing to watch while hidden: land on the new text.
    m_mix.set(1);
    m_frames.stop();
}

void FadeText::onFrame(std::int64_t now)
{
    // The repaint below also follows the last frame, so that the finished text is drawn at full
    // opacity.
    if (!m_mix.running(now))
        m_frames.stop();
    update();
}

} // namespace mv
