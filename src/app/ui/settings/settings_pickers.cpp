/*
 * Implements two pickers that report a choice through a callback and leave their own selection
 * alone: the mark moves only when the owner calls setLook() or setMode(). LookPicker lays out
 * ready-made swatches and recolours them whenever the look or the theme changes. ThemeSegments
 * paints itself, and its painting, hit testing and size all rest on segmentWidth(), so they agree
 * on where each segment lies.
 */
#include "app/ui/settings/settings_pickers.h"

#include "app/ui/widgets/app_theme.h"
#include "app/ui/widgets/focus_ring.h"

#include <QEvent>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace mv {
namespace {

constexpr char16_t kAuto = 0xe1ab, kSun = 0xe518, kMoon = 0xe51c;
constexpr double kSegmentHeight = 32, kPickerIcon = 16, kPickerPad = 10, kPickerIconGap = 6;

// System leaves the switch and shares the final return, so a value outside the three also gets the
// automatic icon.
IconGlyph modeIcon(AppThemeMode mode)
{
    switch (mode) {
    case AppThemeMode::light: return kSun;
    case AppThemeMode::dark: return kMoon;
    case AppThemeMode::system: break;
    }
    return kAuto;
}

// Used both to measure the label in segmentWidth() and to paint it, so the reserved width fits the
// text.
TextStyle segmentLabel()
{
    return AppText::labelStrong.withSize(9);
}

} // namespace

// ---- LookPicker ----

LookPicker::LookPicker(AppLook current, std::function<void(AppLook)> onChanged, QWidget *parent)
    : QWidget(parent), m_look(current)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(20, 4, 20, 8);
    row->setSpacing(kGap);
    for (AppLook look : kAllLooks) {
        // The dark palette and the empty colour are only starting values; refresh() at the end of
        // the constructor replaces them with those of the current theme.
        auto *swatch = new LookSwatch(look, AppPalette::of(look, Brightness::dark), look == current, QColor(),
                                      [onChanged, look] {
                                          if (onChanged)
                                              onChanged(look);
                                      });
        swatch->setObjectName(QStringLiteral("look:") + lookName(look));
        // Equal stretch over the width less the two gaps: (W - 24) / 3 each.
        swatch->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        row->addWidget(swatch, 1);
        m_swatches << swatch;
    }
    refresh();
}

// An unchanged look returns early and spares the swatches a recolouring.
void LookPicker::setLook(AppLook look)
{
    if (look == m_look)
        return;
    m_look = look;
    refresh();
}

void LookPicker::changeEvent(QEvent *e)
{
    QWidget::changeEvent(e);
    if (e->type() == QEvent::PaletteChange || e->type() == QEvent::StyleChange)
        refresh();
}

void LookPicker::refresh()
{
    // Falls back to dark when no brightness can be determined for this widget.
    const Brightness brightness = AppColors::brightnessOf(this).value_or(Brightness::dark);
    const QColor accent = argb(AppColors::of(this).accent);
    for (int i = 0; i < m_swatches.size(); ++i) {
        // Swatches were added in the order of kAllLooks, so the same index finds the look of each.
        // Every swatch takes its palette from its own look, while the selection accent comes from
        // the theme in use.
        const AppLook look = kAllLooks[static_cast<std::size_t>(i)];
        m_swatches[i]->setPalette(AppPalette::of(look, brightness));
        m_swatches[i]->setSelected(look == m_look, accent);
    }
}

// ---- ThemeSegments ----

ThemeSegments::ThemeSegments(AppThemeMode current, std::function<void(AppThemeMode)> onChanged, QWidget *parent)
    : PaintedView(parent), m_mode(current), m_onChanged(std::move(onChanged))
{
    // The fixed policy holds the widget to sizeHint(), whose width changes with the selected
    // label. Focus comes by Tab only, so a click does not move it here.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setProperty(FocusRing::kOwnRing, true);
}

void ThemeSegments::focusInEvent(QFocusEvent *e)
{
    // The ring starts on the current mode each time focus arrives, so a move left unconfirmed
    // earlier is forgotten.
    m_focused = m_mode;
    PaintedView::focusInEvent(e);
    update();
}

void ThemeSegments::focusOutEvent(QFocusEvent *e)
{
    PaintedView::focusOutEvent(e);
    update();
}

void ThemeSegments::keyPressEvent(QKeyEvent *e)
{
    // The arrows move m_focused only, and stop at the ends instead of wrapping: from index 0 a
    // step left stays at 0, from 2 a step right stays at 2.
    const auto at = static_cast<int>(std::find(kModes.begin(), kModes.end(), m_focused) - kModes.begin());
    const int last = static_cast<int>(kModes.size()) - 1;
    switch (e->key()) {
    case Qt::Key_Left:
    case Qt::Key_Up: m_focused = kModes[static_cast<std::size_t>(std::max(0, at - 1))]; break;
    case Qt::Key_Right:
    case Qt::Key_Down: m_focused = kModes[static_cast<std::size_t>(std::min(last, at + 1))]; break;
    default:
        // An activation key on the segment already chosen reports nothing and goes to the base
        // class, as other keys do.
        if (isActivationKey(e) && m_onChanged && m_focused != m_mode)
            m_onChanged(m_focused);
        else
            PaintedView::keyPressEvent(e);
        return;
    }
    update();
}

void ThemeSegments::setMode(AppThemeMode mode)
{
    if (mode == m_mode)
        return;
    m_mode = mode;
    // The selected segment alone carries a label, so a new mode changes the total width and the
    // layout has to ask for the size again.
    updateGeometry();
    update();
}

// An icon-only segment is 10 + 16 + 10 = 36 wide. The selected one adds a gap of 6 and the
// measured label, so a label 24 wide makes it 66.
double ThemeSegments::segmentWidth(AppThemeMode mode) const
{
    if (mode != m_mode)
        return kPickerPad * 2 + kPickerIcon;
    return kPickerPad * 2 + kPickerIcon + kPickerIconGap + measureText(themeModeLabel(mode), segmentLabel()).width();
}

QRectF ThemeSegments::segmentRect(AppThemeMode mode) const
{
    // Starts at 1 to leave room for the border. With the first segment selected and 66 wide, the
    // second begins at 67 and the third at 103.
    double x = 1;
    for (AppThemeMode m : kModes) {
        const double w = segmentWidth(m);
        if (m == mode)
            return {x, 1, w, kSegmentHeight};
        x += w;
    }
    return {};
}

QSize ThemeSegments::sizeHint() const
{
    // The 2 is one pixel of border on each side: widths of 66, 36 and 36 give 140. Rounding up
    // keeps a fractional label width from being cut off.
    double w = 2;
    for (AppThemeMode m : kModes)
        w += segmentWidth(m);
    return {static_cast<int>(std::ceil(w)), static_cast<int>(kSegmentHeight) + 2};
}

void ThemeSegments::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const AppPalette &c = colors();
    // The half-pixel inset centres the one-pixel border line on whole pixels, inside the widget.
    const QRectF outer = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath clip;
    clip.addRoundedRect(outer, 8, 8);
    // The clip keeps the square fill of an end segment inside the rounded corners. It is lifted
    // before the border is drawn, since it would cut away the outer half of that line.
    p.save();
    p.setClipPath(clip);
    for (AppThemeMode m : kModes) {
        const QRectF r = segmentRect(m);
        if (m == m_mode) {
            p.fillRect(r, argb(c.highest));
            const QRectF icon(r.left() + kPickerPad, r.top() + (r.height() - kPickerIcon) / 2, kPickerIcon, kPickerIcon);
            paintIcon(p, icon, modeIcon(m), kPickerIcon, argb(c.text));
            const TextStyle style = segmentLabel();
            const double th = lineHeight(style);
            drawText(p, QRectF(icon.right() + kPickerIconGap, r.top() + (r.height() - th) / 2, r.width(), th),
                     themeModeLabel(m), style, argb(c.text));
        } else {
            paintIcon(p, r, modeIcon(m), kPickerIcon, argb(c.faint));
        }
    }
    p.restore();
    p.setPen(QPen(argb(c.divider), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(outer, 8, 8);
    // Drawn last, above the border, and around the ringed segment, which may differ from the
    // selected one.
    if (FocusRing::keyboardFocus(this))
        paintFocusMark(p, segmentRect(m_focused), 8, c);
}

void ThemeSegments::mousePressEvent(QMouseEvent *e)
{
    // Accepting the press keeps it from passing to the parent and ensures that the release is
    // delivered here.
    e->accept();
}

void ThemeSegments::mouseReleaseEvent(QMouseEvent *e)
{
    // The release position decides, so pressing one segment and letting go over another picks the
    // latter, and letting go outside picks none. Unlike the keyboard, a click on the current mode
    // is reported too.
    for (AppThemeMode m : kModes)
        if (segmentRect(m).contains(e->position()) && m_onChanged) {
            m_onChanged(m);
            return;
        }
}

} // namespace mv
