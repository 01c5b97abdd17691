/*
 * Builds one option of a list from a card holding an optional leading widget, the texts and a
 * round mark that fades between its two looks. The row keeps no selected flag: setSelected passes
 * the state to card, title and mark, and selected() reads it back from the mark. A tap only goes
 * to the caller's function by way of the card; nothing here changes the selection in answer, so
 * the caller does that with setSelected.
 */
#include "app/ui/widgets/choice_row.h"

#include "app/ui/widgets/app_theme.h"
#include "app/ui/widgets/kit.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace mv {

ChoiceMark::ChoiceMark(bool selected, QWidget *parent)
    : PaintedView(parent), m_selected(selected), m_frames(this, [this](std::int64_t now) {
          if (!m_blend.running(now))
              m_frames.stop();
          // Also runs on the frame that stops the animation, so the last paint shows the settled
          // look.
          update();
      })
{
    setFixedSize(kSize, kSize);
}

void ChoiceMark::setSelected(bool on)
{
    // Setting the same state again must not restart the blend.
    if (on == m_selected)
        return;
    m_selected = on;
    // The blend runs from the other state's look, continuing one still under way.
    const double shown = m_blend.value(now());
    // Flipping the state swaps the meaning of the value, so it is mirrored to avoid a jump.
    // Unselected when the chosen look stands at 0.3, the blend restarts at 0.7, and 1 - 0.7 paints
    // the same 0.3. From a settled mark it starts at 0.
    m_blend.set(1 - shown);
    m_blend.animateTo(1, now());
    m_frames.start();
    update();
}

void ChoiceMark::paintEvent(QPaintEvent *)
{
    const AppPalette &c = colors();
    const double t = m_blend.value(now());
    // How far the chosen look shows: 1 when selected and settled, 0 when not.
    const double chosen = m_selected ? t : 1 - t;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half the pen's width of 1.5 is taken off each side, so the ring's outer edge is not cut off:
    // 18 leaves a box of 16.5.
    const QRectF box = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    p.setPen(QPen(blend(argb(c.outline), argb(c.accent), chosen), 1.5));
    QColor fill = argb(c.accent);
    fill.setAlphaF(chosen);
    p.setBrush(fill);
    p.drawEllipse(box);
    if (chosen <= 0)
        return;
    QColor tickColor = argb(c.onAccent);
    tickColor.setAlphaF(chosen);
    p.setPen(QPen(tickColor, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    // Maps fractions of the box to widget coordinates, so the check scales with it: (0.27, 0.52)
    // becomes about (5.2, 9.3).
    auto at = [&](double x, double y) { return QPointF(box.x() + x * box.width(), box.y() + y * box.height()); };
    QPainterPath tick;
    tick.moveTo(at(0.27, 0.52));
    tick.lineTo(at(0.43, 0.68));
    tick.lineTo(at(0.74, 0.35));
    p.drawPath(tick);
}

ChoiceRow::ChoiceRow(bool selected, const QString &title, const QString &subtitle, QWidget *leading,
                     std::function<void()> onTap, QWidget *parent)
    : QWidget(parent)
{
    auto *content = new QWidget;
    auto *line = new QHBoxLayout(content);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(14);
    // The layout gives the widget a new parent inside the card, so the row takes it over from the
    // caller.
    if (leading)
        line->addWidget(leading);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_title = new TextLabel(title, AppText::rowTitle.withSize(15).withWeight(600),
                            selected ? &AppPalette::text : &AppPalette::muted);
    texts->addWidget(m_title);
    if (!subtitle.isEmpty()) {
        auto *sub = new TextLabel(subtitle, AppText::body.withSize(12.5), &AppPalette::faint);
        sub->setMaxLines(2);
        texts->addWidget(sub);
    }
    // The stretch gives the texts all the spare width, which pushes the mark to the end of the
    // row.
    line->addLayout(texts, 1);
    m_mark = new ChoiceMark(selected);
    line->addWidget(m_mark, 0, Qt::AlignVCenter);

    m_card = new AppCard(content, QMargins(16, 14, 16, 14), std::move(onTap), selected, selected);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_card);
}

void ChoiceRow::setSelected(bool on)
{
    m_card->setRaised(on);
    m_card->setSelected(on);
    m_title->setRole(on ? &AppPalette::text : &AppPalette::muted);
    m_mark->setSelected(on);
}

bool ChoiceRow::selected() const { return m_mark->selected(); }

} // namespace mv
