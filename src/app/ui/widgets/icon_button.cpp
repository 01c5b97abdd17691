/*
 * Paints one icon over the press ink in a fixed square and passes taps to the callback given at
 * construction. The tooltip's text is also the accessible name, so the two change together.
 */
#include "app/ui/widgets/icon_button.h"

#include "app/ui/widgets/stock.h"

#include <QPainter>

namespace mv {

IconButton::IconButton(KitIcon icon, const QString &tooltip, std::function<void()> onTap, double iconSize, int side,
                       QWidget *parent)
    : InkView(parent), m_icon(std::move(icon)), m_iconSize(iconSize), m_side(side),
      m_tooltip(Tooltip::attach(this, tooltip))
{
    setFixedSize(side, side);
    setInkRadius(8);
    setAccessibleName(tooltip);
    setOnTap(std::move(onTap));
}

void IconButton::setIcon(KitIcon icon, const QString &tooltip)
{
    m_icon = std::move(icon);
    // A swap of the icon alone keeps the tooltip already attached.
    if (tooltip != m_tooltip->text()) {
        delete m_tooltip;
        m_tooltip = Tooltip::attach(this, tooltip);
        setAccessibleName(tooltip);
    }
    update();
}

QString IconButton::tooltip() const
{
    return m_tooltip->text();
}

void IconButton::setColor(std::optional<Argb> color)
{
    m_color = color;
    update();
}

void IconButton::setColorRole(ColorRole role)
{
    // paintEvent prefers a fixed colour to the role, so an earlier setColor would hide the role if
    // it stayed.
    m_color.reset();
    m_role = role;
    update();
}

void IconButton::click()
{
    tapped();
}

void IconButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paintInk(p);
    paintKitIcon(p, QRectF(rect()), m_icon, m_iconSize, argb(m_color.value_or(colors().*m_role)));
}

} // namespace mv
