// The preview card of one look (declared with the kit).
#include "app/ui/widgets/kit.h"

#include "app/ui/widgets/focus_ring.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace mv {

// ---- LookSwatch ----

LookSwatch::LookSwatch(AppLook look, const AppPalette &palette, bool selected, QColor selectedColor,
                       std::function<void()> onTap, QWidget *parent)
    : PaintedView(parent), m_look(look), m_palette(&palette), m_selected(selected), m_selectedColor(selectedColor),
      m_onTap(std::move(onTap)), m_frames(this, [this](std::int64_t now) {
          // Stops the frames once both animations have ended, yet still repaints this last time so
          // that the end values get drawn.
          if (!m_lift.running(now) && !m_hover.running(now))
              m_frames.stop();
          update();
      })
{
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Tab reaches the card but a click does not give it focus.
    setFocusPolicy(Qt::TabFocus);
    // Matches the 16 corner radius that paintEvent() gives the card; change both together.
    setProperty(FocusRing::kRadius, 16);
}

void LookSwatch::keyPressEvent(QKeyEvent *e)
{
    if (!isActivationKey(e) || !m_onTap) {
        // Without a tap handler even an activation key goes to the base class, as unhandled keys
        // do.
        PaintedView::keyPressEvent(e);
        return;
    }
    // Runs a copy, since the handler may delete this card or replace m_onTap while it is still
    // executing.
    auto fn = m_onTap;
    fn();
}

void LookSwatch::setPalette(const AppPalette &palette)
{
    // Only the address is kept, so the palette must outlive this card or be replaced here first.
    m_palette = &palette;
    update();
}

void LookSwatch::setSelected(bool on, QColor selectedColor)
{
    m_selected = on;
    m_selectedColor = selectedColor;
    update();
}

QSize LookSwatch::sizeHint() const
{
    // Inset 12, screen 54, gap 12, label, gap 2, two lines of description.
    const double h = 12 + 54 + 12 + lineHeight(AppText::rowTitle.withSize(13.5)) + 2 +
                     2 * lineHeight(AppText::small.withSize(11)) + 12;
    // The fixed parts add up to 92, the text lines come on top; the sum is rounded up so the last
    // line is not cut. The strip for the lift is extra.
    return {200, static_cast<int>(std::ceil(h)) + kLiftMargin};
}

QRectF LookSwatch::cardRect() const
{
    // The margin above the card leaves room for the lift.
    return QRectF(0, kLiftMargin - lift(), width(), height() - kLiftMargin);
}

void LookSwatch::setHovered(bool on)
{
    if (on == m_hovered)
        return;
    m_hovered = on;
    m_lift.animateTo(on ? 2 : 0, now());
    m_hover.animateTo(on ? 1 : 0, now());
    m_frames.start();
    update();
}

void LookSwatch::enterEvent(QEnterEvent *)
{
    setHovered(true);
}

void LookSwatch::leaveEvent(QEvent *)
{
    setHovered(false);
}

void LookSwatch::mousePressEvent(QMouseEvent *e)
{
    // Accepting stops the press from passing on to the parent widget.
    e->accept();
}

void LookSwatch::mouseReleaseEvent(QMouseEvent *e)
{
    // Letting go outside the widget cancels the tap. The test uses the whole widget, including the
    // strip above the card.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && m_onTap) {
        auto fn = m_onTap;
        fn();
    }
}

void LookSwatch::paintEvent(QPaintEvent *)
{
    const AppPalette &pal = *m_palette;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF card = cardRect();
    const double hv = m_hover.value(now());
    double bw = 1;
    QColor border;
    if (m_selected) {
        bw = 2;
        border = m_selectedColor;
    } else {
        // Hover changes the border only while unselected; a selected card answers with the lift
        // alone.
        border = blend(argb(pal.divider), argb(pal.outline), hv);
    }
    p.setPen(QPen(border, bw));
    p.setBrush(argb(pal.background));
    // A pen straddles its path, so insetting by half the width, 1 for a border of 2, keeps the
    // stroke within the card.
    p.drawRoundedRect(card.adjusted(bw / 2, bw / 2, -bw / 2, -bw / 2), 16, 16);

    const QRectF inner = card.adjusted(12, 12, -12, -12);
    // Miniature screen.
    const QRectF screen(inner.left(), inner.top(), inner.width(), 54);
    p.setPen(QPen(argb(pal.divider), 1));
    p.setBrush(argb(pal.surface));
    p.drawRoundedRect(screen.adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    const QPointF o = screen.topLeft() + QPointF(8, 8);
    p.setPen(Qt::NoPen);
    p.setBrush(argb(pal.accent));
    p.drawEllipse(QRectF(o, QSizeF(10, 10)));
    auto bar = [&](double x, double y, double w, double h, Argb c) {
        p.setBrush(argb(c));
        p.drawRoundedRect(QRectF(x, y, w, h), 3, 3);
    };
    bar(o.x() + 16, o.y() + 2, 46, 6, pal.text);
    bar(o.x(), o.y() + 10 + 7, 70, 5, pal.faint);
    bar(o.x(), o.y() + 10 + 7 + 5 + 5, 36, 5, pal.highest);

    // From here the steps repeat the sums in sizeHint(); a changed gap or text style must change
    // there too.
    double y = screen.bottom() + 12;
    const TextStyle ls = AppText::rowTitle.withSize(13.5).withWeight(600);
    drawText(p, QRectF(inner.left(), y, inner.width(), lineHeight(ls)), lookLabel(m_look), ls, argb(pal.text));
    y += lineHeight(ls) + 2;
    const TextStyle ds = AppText::small.withSize(11);
    drawText(p, QRectF(inner.left(), y, inner.width(), 2 * lineHeight(ds)), lookDescription(m_look), ds,
             argb(pal.muted), 2);
}

} // namespace mv
