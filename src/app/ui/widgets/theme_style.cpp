/*
 * Draws check marks, radio buttons, arrows, combo boxes and scroll bars in the theme's colours,
 * and leaves the rest to Qt's Fusion style underneath. The drawing overrides fetch the palette for
 * the widget at each paint and pass it to the small helpers at the top. Sizes come from
 * pixelMetric, sizeFromContents and subControlRect, and painting uses the same constants and
 * rectangles, so a change to one of them has to suit the others. Combo boxes need more than
 * painting: polish gives them a delegate for their rows and a filter that shapes the popup window.
 */
#include "app/ui/widgets/theme_style.h"

#include "app/ui/widgets/app_text.h"
#include "app/ui/widgets/app_theme.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QStyledItemDelegate>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QStyleFactory>
#include <QStyleOption>

#include <algorithm>
#include <cmath>

namespace mv {

namespace {

// A square of `side` centred in `r`.
QRectF centredSquare(const QRect &r, double side)
{
    // Shrinks to fit a tight rectangle: a side of 18 in a 30 by 12 area becomes 12, placed 9 in
    // from the left.
    side = std::min({side, double(r.width()), double(r.height())});
    return QRectF(r.x() + (r.width() - side) / 2.0, r.y() + (r.height() - side) / 2.0, side, side);
}

// Leaves the painter saved, so a caller must end with restore. The fade multiplies the opacity
// already set: 0.5 becomes 0.19.
void beginStyleMark(QPainter *p, const QStyleOption *option)
{
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    // Disabled marks fade, as the theme's other disabled controls do.
    if (!(option->state & QStyle::State_Enabled))
        p->setOpacity(p->opacity() * 0.38);
}

void drawCheckBox(QPainter *p, const QStyleOption *option, const AppPalette &c)
{
    beginStyleMark(p, option);
    const QRectF box = centredSquare(option->rect, ThemeStyle::kCheckBox);
    const double r = std::min(ThemeStyle::kCheckRadius, box.width() / 2);
    const bool on = option->state & QStyle::State_On;
    const bool partial = option->state & QStyle::State_NoChange;
    if (on || partial) {
        p->setPen(Qt::NoPen);
        p->setBrush(argb(c.accent));
        p->drawRoundedRect(box, r, r);
        QPen pen(argb(c.onAccent), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p->setPen(pen);
        p->setBrush(Qt::NoBrush);
        // Points are fractions of the box, so the dash and the tick scale with it when it has been
        // shrunk to fit.
        auto at = [&](double x, double y) { return QPointF(box.x() + x * box.width(), box.y() + y * box.height()); };
        // Tested before the tick, so an option carrying both states shows the dash.
        if (partial) {
            p->drawLine(at(0.28, 0.5), at(0.72, 0.5));
        } else {
            QPainterPath tick;
            tick.moveTo(at(0.27, 0.52));
            tick.lineTo(at(0.43, 0.68));
            tick.lineTo(at(0.74, 0.35));
            p->drawPath(tick);
        }
    } else {
        const double w = 1.5;
        p->setPen(QPen(argb(c.outline), w));
        p->setBrush(Qt::NoBrush);
        // A stroke is centred on its path, so the path goes in by half the pen to keep the outline
        // inside the box; the radius shrinks by the same 0.75 so the outer corner matches the
        // filled box.
        p->drawRoundedRect(box.adjusted(w / 2, w / 2, -w / 2, -w / 2), r - w / 2, r - w / 2);
    }
    p->restore();
}

void drawRadio(QPainter *p, const QStyleOption *option, const AppPalette &c)
{
    beginStyleMark(p, option);
    // A ring of 16 in an 18 box; selected, an inner dot.
    const QRectF box = centredSquare(option->rect, ThemeStyle::kRadio);
    const QPointF centre = box.center();
    // For an 18 box the path's radius is 7; the pen of 2 takes the outer edge to 8, and the dot's
    // radius is 3.5.
    const double ring = box.width() / 2 - 2;
    const bool on = option->state & QStyle::State_On;
    const QColor colour = argb(on ? c.accent : c.outline);
    p->setPen(QPen(colour, 2));
    p->setBrush(Qt::NoBrush);
    p->drawEllipse(centre, ring, ring);
    if (on) {
        p->setPen(Qt::NoPen);
        p->setBrush(colour);
        p->drawEllipse(centre, ring * 0.5, ring * 0.5);
    }
    p->restore();
}

void drawChevron(QPainter *p, const QStyleOption *option, QStyle::PrimitiveElement direction, const AppPalette &c)
{
    beginStyleMark(p, option);
    const QRectF box = centredSquare(option->rect, 10);
    const QPointF m = box.center();
    // In a full box of 10 the arms reach 4 across and 2 along the pointing direction, so the down
    // chevron runs (-4, -2), (0, 2), (4, -2) from the centre.
    const double a = box.width() * 0.4, b = box.width() * 0.2;
    QPolygonF v;
    switch (direction) {
    case QStyle::PE_IndicatorArrowUp: v << m + QPointF(-a, b) << m + QPointF(0, -b) << m + QPointF(a, b); break;
    case QStyle::PE_IndicatorArrowLeft: v << m + QPointF(b, -a) << m + QPointF(-b, 0) << m + QPointF(b, a); break;
    case QStyle::PE_IndicatorArrowRight: v << m + QPointF(-b, -a) << m + QPointF(b, 0) << m + QPointF(-b, a); break;
    default: v << m + QPointF(-a, -b) << m + QPointF(0, b) << m + QPointF(a, -b); break;
    }
    p->setPen(QPen(argb(c.muted), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p->setBrush(Qt::NoBrush);
    p->drawPolyline(v);
    p->restore();
}

// The combo box as the theme's filled field: `raised`, a `divider` border of radius
// 12 (`accent` 1.5 while focused), and a chevron at the end.
void drawComboFrame(QPainter *p, const QStyleOptionComboBox *option, const AppPalette &c)
{
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const bool focused = option->state & QStyle::State_HasFocus;
    const double w = focused ? 1.5 : 1;
    p->setPen(QPen(argb(focused ? c.accent : c.divider), w));
    p->setBrush(argb(c.raised));
    // Half the pen's width inside, so neither the 1 nor the 1.5 border is cut off at the widget's
    // edge.
    const QRectF r = QRectF(option->rect).adjusted(w / 2, w / 2, -w / 2, -w / 2);
    p->drawRoundedRect(r, 12, 12);
    p->restore();
}

void drawScrollThumb(QPainter *p, const QRect &r, const AppPalette &c)
{
    if (r.isEmpty())
        return;
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    // Capped at half the shorter side, so a thin thumb ends in half circles.
    const double radius = std::min({ThemeStyle::kScrollRadius, r.width() / 2.0, r.height() / 2.0});
    p->setPen(Qt::NoPen);
    p->setBrush(argb(c.outline));
    p->drawRoundedRect(QRectF(r), radius, radius);
    p->restore();
}

} // namespace

// The proxy takes ownership of the base style. Naming Fusion keeps the fallback drawing the same
// on every platform instead of following the native style.
ThemeStyle::ThemeStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

// Needs the application to exist already, since that becomes the owner. The guarded pointer turns
// null when the style is destroyed, so a later call makes a new one.
ThemeStyle *ThemeStyle::instance()
{
    // Owned by the application, so it goes before the widgets' platform does.
    static QPointer<ThemeStyle> style;
    if (!style) {
        style = new ThemeStyle;
        style->setParent(qApp);
    }
    return style;
}

// Layouts reserve room from these values, and the mark helpers draw with the same two size
// constants.
int ThemeStyle::pixelMetric(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const
{
    switch (metric) {
    case PM_IndicatorWidth:
    case PM_IndicatorHeight: return kCheckBox;
    case PM_ExclusiveIndicatorWidth:
    case PM_ExclusiveIndicatorHeight: return kRadio;
    case PM_CheckBoxLabelSpacing:
    case PM_RadioButtonLabelSpacing: return 8;
    case PM_ScrollBarExtent: return kScrollBar;
    case PM_ScrollBarSliderMin: return 24;
    default: return QProxyStyle::pixelMetric(metric, option, widget);
    }
}

void ThemeStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                               const QWidget *widget) const
{
    const AppPalette &c = AppColors::of(widget);
    switch (element) {
    case PE_IndicatorCheckBox:
    case PE_IndicatorItemViewItemCheck: drawCheckBox(painter, option, c); return;
    case PE_IndicatorRadioButton: drawRadio(painter, option, c); return;
    case PE_IndicatorArrowDown:
    case PE_IndicatorArrowUp:
    case PE_IndicatorArrowLeft:
    case PE_IndicatorArrowRight: drawChevron(painter, option, element, c); return;
    // The keyboard's focus is the theme's ring (FocusRing), drawn round the control
    // when the user went there; the base style's box inside it is no part of the look.
    case PE_FrameFocusRect: return;
    default: QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
}

namespace {

// A combo box's rows drawn as the theme's menu items: text in the body style, the
// current row on the highest surface with the item's rounded corners.
class MenuRowDelegate : public QStyledItemDelegate {
public:
    // The combo is also the parent, so the delegate goes with it and m_combo stays valid for as
    // long as the delegate is used.
    explicit MenuRowDelegate(QComboBox *combo) : QStyledItemDelegate(combo), m_combo(combo) {}

    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        // Looked up for the combo rather than the list, so the rows match the field they belong
        // to.
        const AppPalette &c = AppColors::of(m_combo);
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        const bool current = option.state & (QStyle::State_Selected | QStyle::State_MouseOver);
        // Both the view and the item must be enabled; a disabled row gets faint text and no
        // highlight, even under the pointer.
        const bool enabled = (option.state & QStyle::State_Enabled) && (index.flags() & Qt::ItemIsEnabled);
        if (current && enabled) {
            p->setPen(Qt::NoPen);
            p->setBrush(argb(c.highest));
            p->drawRoundedRect(QRectF(option.rect), ThemeStyle::kMenuItemRadius, ThemeStyle::kMenuItemRadius);
        }
        const QRectF text = QRectF(option.rect).adjusted(ThemeStyle::kMenuItemPadX, 0, -ThemeStyle::kMenuItemPadX, 0);
        // Only the display text is drawn, so an icon or check state set on an item does not
        // appear.
        drawText(*p, text, index.data(Qt::DisplayRole).toString(), AppText::body, argb(enabled ? c.text : c.faint), 1,
                 Qt::AlignLeft | Qt::AlignVCenter);
        p->restore();
    }
    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const override
    {
        const QSizeF s = measureText(index.data(Qt::DisplayRole).toString(), AppText::body);
        // Rounded up before the padding is added, so a text 60.3 wide gets 61 and is not cut
        // short.
        return {int(std::ceil(s.width())) + 2 * ThemeStyle::kMenuItemPadX,
                int(std::ceil(lineHeight(AppText::body))) + 2 * ThemeStyle::kMenuItemPadY};
    }

private:
    QComboBox *m_combo;
};

// Cuts the combo's popup window to the menus' rounded outline at every size: a window
// without a compositor has no see-through corners, so the outline is the window's own.
class RoundPopup : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The mask is fixed in size, so it is rebuilt on each resize; an old one would crop a
        // popup that has grown. Doing it on show as well covers a popup that opens without a
        // resize.
        if (event->type() == QEvent::Resize || event->type() == QEvent::Show) {
            // The cast holds because polish installs this filter on widgets alone.
            auto *popup = static_cast<QWidget *>(watched);
            // A window takes no palette from its parent: the theme's, as the combo has it.
            if (event->type() == QEvent::Show && popup->parentWidget())
                popup->setPalette(popup->parentWidget()->palette());
            QPainterPath outline;
            outline.addRoundedRect(QRectF(popup->rect()), ThemeStyle::kMenuRadius, ThemeStyle::kMenuRadius);
            popup->setMask(QRegion(outline.toFillPolygon().toPolygon()));
        }
        // The events are only watched, so the popup still handles them itself.
        return false;
    }
};

} // namespace

// Qt can polish a widget again, for instance after a style change. The property marks a combo
// already set up, so it does not collect a second delegate and filter.
void ThemeStyle::polish(QWidget *widget)
{
    QProxyStyle::polish(widget);
    auto *combo = qobject_cast<QComboBox *>(widget);
    if (!combo || combo->property("mvMenuPopup").toBool())
        return;
    combo->setProperty("mvMenuPopup", true);
    combo->setItemDelegate(new MenuRowDelegate(combo));
    // The view sits in the popup window Qt makes for it.
    if (QWidget *popup = combo->view()->parentWidget(); popup && popup != combo) {
        // Parented to the popup, so the filter is destroyed together with the window it watches.
        popup->installEventFilter(new RoundPopup(popup));
    }
}

void ThemeStyle::drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                             const QWidget *widget) const
{
    switch (element) {
    // Answers a direct request for the slider element; a whole scroll bar is painted in
    // drawComplexControl, which calls the thumb helper itself.
    case CE_ScrollBarSlider: drawScrollThumb(painter, option->rect, AppColors::of(widget)); return;
    // No arrows and no track: the thumb alone.
    case CE_ScrollBarAddLine:
    case CE_ScrollBarSubLine:
    case CE_ScrollBarAddPage:
    case CE_ScrollBarSubPage:
    case CE_ScrollBarFirst:
    case CE_ScrollBarLast: return;
    default: QProxyStyle::drawControl(element, option, painter, widget);
    }
}

void ThemeStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                                    const QWidget *widget) const
{
    if (control == CC_ComboBox) {
        if (const auto *combo = qstyleoption_cast<const QStyleOptionComboBox *>(option)) {
            const AppPalette &c = AppColors::of(widget);
            // The option says which parts to paint, so the frame and the arrow are tested
            // separately.
            if (combo->subControls & SC_ComboBoxFrame)
                drawComboFrame(painter, combo, c);
            if (combo->subControls & SC_ComboBoxArrow) {
                // Copying the base option keeps the combo's state, so the chevron fades with a
                // disabled combo; only the rectangle is replaced.
                QStyleOption arrow(*combo);
                arrow.rect = subControlRect(control, option, SC_ComboBoxArrow, widget);
                drawChevron(painter, &arrow, PE_IndicatorArrowDown, c);
            }
            return;
        }
    }
    if (control == CC_ScrollBar) {
        // A bar kept on with nothing to scroll shows nothing.
        if (const auto *sb = qstyleoption_cast<const QStyleOptionSlider *>(option); sb && sb->maximum <= sb->minimum)
            return;
        // Qt's hit testing asks subControlRect too, so the thumb is painted exactly where it can
        // be grabbed.
        drawScrollThumb(painter, subControlRect(control, option, SC_ScrollBarSlider, widget), AppColors::of(widget));
        return;
    }
    QProxyStyle::drawComplexControl(control, option, painter, widget);
}

// Mirrors the edit field in subControlRect. With an inset of 16, contents of 80 by 20 give a
// height of 52 and a width of 98 plus the arrow; taking inset and arrow off again leaves 82, which
// is the label's 80 and a pixel on each side.
QSize ThemeStyle::sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &contents,
                                   const QWidget *widget) const
{
    // The label is drawn a pixel in from each side of the edit field: room for that.
    if (type == CT_ComboBox)
        return {contents.width() + 2 + kFieldInset + kComboArrow, contents.height() + 2 * kFieldInset};
    return QProxyStyle::sizeFromContents(type, option, contents, widget);
}

QRect ThemeStyle::subControlRect(ComplexControl control, const QStyleOptionComplex *option, SubControl sub,
                                 const QWidget *widget) const
{
    if (control == CC_ComboBox) {
        const QRect r = option->rect;
        QRect out;
        switch (sub) {
        case SC_ComboBoxFrame:
        case SC_ComboBoxListBoxPopup: out = r; break;
        // QRect's right() is the last pixel inside, hence the + 1: in a field from 0 to 199 an
        // arrow 40 wide starts at 160.
        case SC_ComboBoxArrow: out = QRect(r.right() + 1 - kComboArrow, r.y(), kComboArrow, r.height()); break;
        // Text inset 16 from the start; centred down the field.
        case SC_ComboBoxEditField: out = r.adjusted(kFieldInset, 1, -kComboArrow, -1); break;
        default: return QProxyStyle::subControlRect(control, option, sub, widget);
        }
        // The cases above assume left to right; this flips the result within the field for
        // right-to-left layouts.
        return visualRect(option->direction, r, out);
    }
    const auto *sb = qstyleoption_cast<const QStyleOptionSlider *>(option);
    if (control != CC_ScrollBar || !sb)
        return QProxyStyle::subControlRect(control, option, sub, widget);
    // The whole bar is the track; the thumb's length follows the visible share.
    const QRect r = option->rect;
    const bool horizontal = sb->orientation == Qt::Horizontal;
    const int length = horizontal ? r.width() : r.height();
    // In 64 bits, because the difference of two ints, and the page step times the length below,
    // can overflow an int.
    const qint64 range = qint64(sb->maximum) - sb->minimum;
    // With a length of 200, a range of 300 and a page step of 100, the thumb is 100 * 200 / 400 =
    // 50. With no range it fills the bar.
    int thumb = range > 0 ? int(qint64(sb->pageStep) * length / (range + std::max(1, sb->pageStep))) : length;
    // The inner min keeps the lower bound from passing the upper one, which std::clamp requires: a
    // bar 10 long gets a thumb of 10, not 24.
    thumb = std::clamp(thumb, std::min(length, pixelMetric(PM_ScrollBarSliderMin, option, widget)), length);
    // The thumb travels over what it leaves free: 150 in the example above, so position 150 of 300
    // puts it at 75. Using sliderPosition rather than the value lets it follow a drag even when
    // tracking is off.
    const int pos = sliderPositionFromValue(sb->minimum, sb->maximum, sb->sliderPosition, length - thumb, sb->upsideDown);
    auto along = [&](int from, int len) {
        return horizontal ? QRect(r.x() + from, r.y(), len, r.height()) : QRect(r.x(), r.y() + from, r.width(), len);
    };
    QRect out;
    switch (sub) {
    case SC_ScrollBarGroove: out = r; break;
    case SC_ScrollBarSlider: out = along(pos, thumb); break;
    // The two page areas fill what the thumb leaves, here 0 to 75 and 125 to 200, so a click
    // beside the thumb lands in one of them.
    case SC_ScrollBarSubPage: out = along(0, pos); break;
    case SC_ScrollBarAddPage: out = along(pos + thumb, length - pos - thumb); break;
    // The line buttons have no area, so they take no room and no clicks.
    default: return {};
    }
    // Reading direction matters along a horizontal bar only; a vertical one keeps its rectangle.
    return horizontal ? visualRect(sb->direction, r, out) : out;
}

} // namespace mv
