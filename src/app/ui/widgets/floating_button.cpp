/*
 * Draws a pill-shaped button that floats in the lower right corner of a host widget, outside the
 * host's layout. It filters the host's events to place itself again when the host changes, taking
 * its width from the measured label. scrollingList is the counterpart for the content below: it
 * leaves room after the last row, so that the list can be scrolled clear of the button.
 */
#include "app/ui/widgets/floating_button.h"

#include "app/ui/widgets/app_text.h"

#include "app/ui/widgets/kit.h"

#include <QBoxLayout>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>

namespace mv {
namespace {

constexpr double kIconSize = 22, kGap = 10, kPadStart = 18, kPadEnd = 22;

} // namespace

FloatingButton::FloatingButton(IconGlyph icon, const QString &label, std::function<void()> onTap, QWidget *over)
    : InkView(over), m_icon(icon), m_label(label)
{
    setOnTap(std::move(onTap));
    setInkRadius(kHeight / 2.0);
    setAccessibleName(label);
    setFocusPolicy(Qt::TabFocus);
    // The host is also the parent and is used unchecked, so it must not be null.
    over->installEventFilter(this);
    place();
    raise();
    // A child added to a host that is already visible stays hidden until it is shown.
    show();
}

QScrollArea *FloatingButton::scrollingList(QWidget *column)
{
    // Call this once the rows are in: the clearance is appended, so later rows would land below
    // it. The stretch keeps a short list at the top. Columns with another kind of layout get
    // neither.
    if (auto *rows = qobject_cast<QBoxLayout *>(column->layout())) {
        rows->addSpacing(kClearance);
        rows->addStretch(1);
    }
    // Returned without a parent, so the caller has to place it in a layout or own it.
    auto *scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *holder = new QWidget;
    auto *centre = new QVBoxLayout(holder);
    centre->setContentsMargins(0, 0, 0, 0);
    centre->addWidget(new ContentWidth(column, ContentWidths::list));
    scroll->setWidget(holder);
    return scroll;
}

QSize FloatingButton::sizeHint() const
{
    const double text = measureText(m_label, AppText::button).width();
    // Rounded up so the label is not cut: a text of 60.2 gives 18 + 22 + 10 + 60.2 + 22 = 132.2,
    // hence 133.
    return {static_cast<int>(std::ceil(kPadStart + kIconSize + kGap + text + kPadEnd)), kHeight};
}

void FloatingButton::place()
{
    QWidget *host = parentWidget();
    if (!host)
        return;
    const QSize size = sizeHint();
    setGeometry(host->width() - kMargin - size.width(), host->height() - kMargin - size.height(), size.width(),
                size.height());
    // Siblings added since the last placement would otherwise lie over the button.
    raise();
}

bool FloatingButton::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
        place();
    // The host still has to handle its own events.
    return false;
}

void FloatingButton::paintEvent(QPaintEvent *)
{
    const AppPalette &c = colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF pill = QRectF(rect());
    QPainterPath shape;
    shape.addRoundedRect(pill, pill.height() / 2, pill.height() / 2);
    p.fillPath(shape, argb(c.accent));
    const QColor on = argb(c.onAccent);
    const QRectF icon(kPadStart, (height() - kIconSize) / 2, kIconSize, kIconSize);
    paintIcon(p, icon, m_icon, kIconSize, on);
    const double lineH = lineHeight(AppText::button);
    // One unit of slack for the label: at a width of 133 it gets 133 - 40 - 10 - 22 + 1 = 62.
    drawText(p, QRectF(icon.right() + kGap, (height() - lineH) / 2, width() - icon.right() - kGap - kPadEnd + 1, lineH),
             m_label, AppText::button, on);
    // Keeps the ink inside the rounded ends.
    p.setClipPath(shape);
    paintInk(p);
}

} // namespace mv
