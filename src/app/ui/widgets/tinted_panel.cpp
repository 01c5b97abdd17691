/*
 * Builds a column headed by a title label and paints a rounded tint behind it, reading the role's
 * colour from the palette at each paint.
 */
#include "app/ui/widgets/tinted_panel.h"

#include "app/ui/widgets/app_theme.h"

#include <QPainter>
#include <QVBoxLayout>

namespace mv {

TintedPanel::TintedPanel(const QString &label, ColorRole role, QWidget *parent)
    : PaintedView(parent), m_role(role), m_column(new QVBoxLayout(this))
{
    m_column->setContentsMargins(12, 10, 12, 10);
    m_column->setSpacing(4);
    auto *title = new MonoLabel(label);
    title->strong(true).role(role);
    m_column->addWidget(title);
}

void TintedPanel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const Argb tint = colors().*m_role;
    p.setPen(QPen(withAlpha(tint, 0.3), 1));
    p.setBrush(withAlpha(tint, 0.1));
    // Inset by half the pen's width, so the 1 px border lies wholly inside the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

} // namespace mv
