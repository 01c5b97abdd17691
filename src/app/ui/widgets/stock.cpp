/*
 * Paints the kit's small stock controls by hand: a switch, a segmented button, a badge, a chip, a
 * text field, tooltips and a message bar, along with a wrapping layout. Input changes a control's
 * state or calls its handler, and the state then drives a repaint; where it alters the wanted
 * size, updateGeometry() tells the layout too. Size hints and painting use the same text styles
 * and insets, so a change to one must be matched in the other. Tooltips and the message bar watch
 * another widget through an event filter and run on single-shot timers.
 */
#include "app/ui/widgets/stock.h"

#include "app/ui/widgets/focus_ring.h"
#include "app/ui/widgets/motion_views.h"

#include <QApplication>
#include <QBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace mv {

using std::chrono::milliseconds;

// ---- Switch ----

Switch::Switch(bool on, QWidget *parent)
    : PaintedView(parent), m_on(on), m_pos(on ? 1 : 0, milliseconds(140), motion::Curve::easeOutCubic),
      m_frames(this, [this](std::int64_t now) {
          // The last frame stops the requests but still repaints, so the thumb is drawn at its end
          // position.
          if (!m_pos.running(now))
              m_frames.stop();
          update();
      })
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setProperty(FocusRing::kRadius, 14);
}

// Sets the state without calling the handler. The colours follow m_on at once, while the thumb's
// position slides over the animation.
void Switch::setOn(bool on)
{
    if (on == m_on)
        return;
    m_on = on;
    m_pos.animateTo(on ? 1 : 0, now());
    // A hidden switch asks for no frames. The position is worked out from the clock when painted,
    // so it is right whenever the switch is shown again.
    if (isVisible())
        m_frames.start();
    update();
}

QColor Switch::trackColor() const
{
    return argb(m_on ? colors().accent : colors().raised);
}

QColor Switch::thumbColor() const
{
    return argb(m_on ? colors().onAccent : colors().faint);
}

void Switch::mousePressEvent(QMouseEvent *e)
{
    // An accepted press does not go on to the parent, so a tappable row holding the switch does
    // not take it as its own, and the release comes here.
    e->accept();
}

void Switch::mouseReleaseEvent(QMouseEvent *e)
{
    // Letting go outside the switch cancels the click.
    if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint()))
        return;
    flip();
}

void Switch::keyPressEvent(QKeyEvent *e)
{
    if (!isActivationKey(e)) {
        PaintedView::keyPressEvent(e);
        return;
    }
    flip();
}

// With a handler the switch only asks for the opposite value and waits for its owner to call
// setOn(); without one it flips itself.
void Switch::flip()
{
    if (m_onToggled) {
        // The copy keeps the callable alive if the handler replaces m_onToggled while it runs.
        auto fn = m_onToggled;
        fn(!m_on);
    } else {
        setOn(!m_on);
    }
}

void Switch::paintEvent(QPaintEvent *)
{
    const AppPalette &c = colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(1, 3, -1, -3);
    p.setPen(QPen(argb(m_on ? c.accent : c.outline), 1.5));
    p.setBrush(trackColor());
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const double t = m_pos.value(now());
    const double r = m_on ? track.height() / 2 - 4 : track.height() / 2 - 6;
    // The thumb's centre moves between the centres of the track's two round ends. In a widget of
    // 46 by 30 the track is 44 by 24, so x goes from 13 at t = 0 to 33 at t = 1, with a radius of
    // 6 when off and 8 when on.
    const double x = track.left() + track.height() / 2 + t * (track.width() - track.height());
    p.setPen(Qt::NoPen);
    p.setBrush(thumbColor());
    p.drawEllipse(QPointF(x, track.center().y()), r, r);
}

// ---- SegmentedButton ----

SegmentedButton::SegmentedButton(QStringList segments, int selected, std::function<void(int)> onChanged, QWidget *parent)
    : PaintedView(parent), m_segments(std::move(segments)), m_selected(selected), m_onChanged(std::move(onChanged))
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    // paintEvent() draws the focus mark on a single segment rather than round the whole control.
    setProperty(FocusRing::kOwnRing, true);
}

// For the owner: no handler is called and the index is not checked. One outside the list, such as
// -1, leaves no segment highlighted.
void SegmentedButton::setSelected(int index)
{
    m_selected = index;
    update();
}

// The way in for mouse and keyboard. Unlike the switch, the control changes its own selection
// first and then reports it; choosing the selected segment again reports nothing.
void SegmentedButton::choose(int index)
{
    if (index < 0 || index >= m_segments.size() || index == m_selected)
        return;
    m_selected = index;
    update();
    if (m_onChanged) {
        auto fn = m_onChanged;
        fn(index);
    }
}

void SegmentedButton::focusInEvent(QFocusEvent *e)
{
    // The mark starts on the selected segment, or on the first when the selection is -1. The inner
    // max keeps the upper bound from falling below 0 for an empty list, which std::clamp does not
    // allow.
    m_focused = std::clamp(m_selected, 0, std::max(0, static_cast<int>(m_segments.size()) - 1));
    PaintedView::focusInEvent(e);
    update();
}

void SegmentedButton::focusOutEvent(QFocusEvent *e)
{
    PaintedView::focusOutEvent(e);
    update();
}

void SegmentedButton::keyPressEvent(QKeyEvent *e)
{
    const int n = static_cast<int>(m_segments.size());
    switch (e->key()) {
    // Arrows move only the focus mark and stop at the ends; the selection changes when an
    // activation key is pressed.
    case Qt::Key_Left:
    case Qt::Key_Up: m_focused = std::max(0, m_focused - 1); break;
    case Qt::Key_Right:
    case Qt::Key_Down: m_focused = std::min(n - 1, m_focused + 1); break;
    default:
        if (isActivationKey(e))
            choose(m_focused);
        else
            PaintedView::keyPressEvent(e);
        return;
    }
    update();
}

QSize SegmentedButton::sizeHint() const
{
    double w = 0;
    for (const QString &s : m_segments)
        w = std::max(w, measureText(s, AppText::label).width());
    // Segments share one width, set by the widest label: with a widest label of 40 and three
    // segments, (40 + 32) * 3 = 216. An empty list is sized as one segment.
    return {static_cast<int>(std::ceil((w + 32) * std::max<qsizetype>(1, m_segments.size()))), 40};
}

QRectF SegmentedButton::segmentRect(int index) const
{
    // The width stays fractional so the segments fill the control exactly, without a leftover
    // strip at the right.
    const double w = m_segments.isEmpty() ? 0 : double(width()) / m_segments.size();
    return {index * w, 0, w, double(height())};
}

void SegmentedButton::mousePressEvent(QMouseEvent *e)
{
    e->accept();
}

void SegmentedButton::mouseReleaseEvent(QMouseEvent *e)
{
    for (int i = 0; i < m_segments.size(); ++i) {
        // QRectF::contains() counts the edges as inside, so a point on a shared border goes to the
        // left segment, which is tried first.
        if (!segmentRect(i).contains(e->position()))
            continue;
        choose(i);
        return;
    }
}

void SegmentedButton::paintEvent(QPaintEvent *)
{
    const AppPalette &c = colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath outline;
    outline.addRoundedRect(box, 12, 12);
    p.save();
    // The segment fills are square; the clip cuts the outer ones to the rounded corners. It is
    // lifted before the outline is drawn, or the outer half of that stroke would be cut away.
    p.setClipPath(outline);
    for (int i = 0; i < m_segments.size(); ++i) {
        const QRectF r = segmentRect(i);
        if (i == m_selected)
            p.fillRect(r, argb(c.highest));
        if (i > 0)
            p.fillRect(QRectF(r.left(), 0, 1, height()), argb(c.divider));
        const double lh = lineHeight(AppText::label);
        drawText(p, QRectF(r.left() + 8, (height() - lh) / 2, r.width() - 16, lh), m_segments[i], AppText::label,
                 argb(i == m_selected ? c.text : c.faint), 1, Qt::AlignHCenter);
    }
    p.restore();
    p.setPen(QPen(argb(c.divider), 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(outline);
    if (FocusRing::keyboardFocus(this))
        paintFocusMark(p, segmentRect(m_focused).adjusted(2, 2, -2, -2), 10, c);
}

// ---- Badge ----

namespace {
// Shared by sizeHint() and paintEvent(), so the text is measured as it is drawn.
TextStyle badgeStyle()
{
    return AppText::label.withSize(9).withLetterSpacing(0.4);
}
} // namespace

Badge::Badge(const QString &text, QWidget *parent) : PaintedView(parent), m_text(text)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Badge::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    updateGeometry();
    update();
}

QSize Badge::sizeHint() const
{
    const QSizeF s = measureText(m_text, badgeStyle());
    const int h = 16;
    // Never narrower than it is high, so short text gives a circle: 5 wide makes 15, raised to 16,
    // while 20 wide makes 30.
    return {std::max(h, static_cast<int>(std::ceil(s.width())) + 10), h};
}

void Badge::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(argb(colors().accent));
    p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    const double lh = lineHeight(badgeStyle());
    drawText(p, QRectF(0, (height() - lh) / 2, width(), lh), m_text, badgeStyle(), argb(colors().onAccent), 1,
             Qt::AlignHCenter);
}

// ---- Chip ----

Chip::Chip(const QString &label, bool selected, std::function<void()> onTap, const QString &secondary, QWidget *parent)
    : InkView(parent), m_label(label), m_secondary(secondary), m_selected(selected)
{
    setInkRadius(8);
    setOnTap(std::move(onTap));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Chip::setSelected(bool on)
{
    if (on == m_selected)
        return;
    m_selected = on;
    // A strong label is wider.
    if (m_strongSelection)
        updateGeometry();
    update();
}

// Asks for a new size because the strong label style has another width, which sizeHint() measures
// through labelStyle().
void Chip::setStrongSelection(bool on)
{
    m_strongSelection = on;
    updateGeometry();
    update();
}

const TextStyle &Chip::labelStyle() const
{
    return strong() ? AppText::labelStrong : AppText::label;
}

QColor Chip::labelColor() const
{
    return argb(strong() ? colors().accent : colors().muted);
}

QColor Chip::borderColor() const
{
    return strong() ? withAlpha(colors().accent, 0.5) : argb(colors().divider);
}

QSize Chip::sizeHint() const
{
    double w = measureText(m_label, labelStyle()).width();
    if (!m_secondary.isEmpty())
        w += 6 + measureText(m_secondary, AppText::label).width();
    // The height uses the plain label style in both states, so a change of style alters only the
    // width.
    return {static_cast<int>(std::ceil(w)) + 24, static_cast<int>(std::ceil(lineHeight(AppText::label))) + 16};
}

void Chip::paintEvent(QPaintEvent *)
{
    const AppPalette &c = colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(borderColor(), 1));
    p.setBrush(argb(m_selected ? c.accentTint : c.raised));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    const TextStyle &style = labelStyle();
    const double lh = lineHeight(style);
    const double w = measureText(m_label, style).width();
    // The positions mirror sizeHint(). A label 50 wide with a secondary text 20 wide makes a chip
    // of 100: the label starts at 12, the secondary at 12 + 50 + 6 = 68, and has 100 - 50 - 30 =
    // 20 to fill.
    drawText(p, QRectF(12, 8, w + 1, lh), m_label, style, labelColor());
    if (!m_secondary.isEmpty())
        drawText(p, QRectF(12 + w + 6, 8, width() - w - 30, lh), m_secondary, AppText::label, argb(c.accent));
    paintInk(p);
}

// ---- FlowLayout ----

FlowLayout::FlowLayout(QWidget *parent, int hSpacing, int vSpacing) : QLayout(parent), m_h(hSpacing), m_v(vSpacing)
{
    setContentsMargins(0, 0, 0, 0);
}

// The layout owns its items. takeAt() hands each one over before it is deleted; widgets inside the
// items belong to their parent widget, not to the items.
FlowLayout::~FlowLayout()
{
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem *item)
{
    m_items.append(item);
}

QLayoutItem *FlowLayout::itemAt(int index) const
{
    // Qt walks a layout by raising the index until it gets null, so an index past the end must be
    // answered with null rather than an assertion.
    return index >= 0 && index < m_items.size() ? m_items[index] : nullptr;
}

QLayoutItem *FlowLayout::takeAt(int index)
{
    return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
}

int FlowLayout::heightForWidth(int width) const
{
    // Runs the same placement as setGeometry() without moving anything, so the height promised
    // matches the lines later made.
    return doLayout(QRect(0, 0, width, 0), true);
}

// As narrow as the widest single item allows, since the others can wrap below it.
QSize FlowLayout::minimumSize() const
{
    QSize s;
    for (const QLayoutItem *item : m_items)
        s = s.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return s + QSize(m.left() + m.right(), m.top() + m.bottom());
}

// The preferred size puts all the items on one line; wrapping comes in only through
// heightForWidth().
QSize FlowLayout::sizeHint() const
{
    int w = 0, h = 0;
    for (const QLayoutItem *item : m_items) {
        w += item->sizeHint().width() + (w ? m_h : 0);
        h = std::max(h, item->sizeHint().height());
    }
    return {w, h};
}

void FlowLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    doLayout(rect, false);
}

int FlowLayout::doLayout(const QRect &rect, bool testOnly) const
{
    const QRect r = rect.marginsRemoved(contentsMargins());
    int x = r.x(), y = r.y(), lineHeight = 0;
    for (QLayoutItem *item : m_items) {
        const QSize s = item->sizeHint();
        // QRect::right() is the last column inside, hence the + 1. In a width of 100 with items of
        // 40 and a gap of 8, the second ends at 88 and stays, while the third would end at 136 and
        // wraps. The first test keeps an item wider than the line from leaving an empty line above
        // it.
        if (x > r.x() && x + s.width() > r.right() + 1) {
            x = r.x();
            y += lineHeight + m_v;
            lineHeight = 0;
        }
        if (!testOnly)
            item->setGeometry(QRect(QPoint(x, y), s));
        x += s.width() + m_h;
        lineHeight = std::max(lineHeight, s.height());
    }
    // y began below the top margin, so the difference already includes it; only the bottom margin
    // is added.
    return y + lineHeight - rect.y() + contentsMargins().bottom();
}

// ---- TextField ----

namespace {
// The box alone; a help or error line comes below it and adds to the widget's height.
constexpr double kFieldHeight = 56;
}

TextField::TextField(const QString &label, const QString &hint, const QString &help, QWidget *parent)
    : PaintedView(parent), m_label(label), m_hint(hint), m_help(help), m_edit(new QLineEdit(this))
{
    m_edit->setFrame(false);
    setTextStyle(AppText::body);
    // Focus goes to the inner editor, not to this widget, so its focus changes have to be watched
    // to repaint the border and label.
    m_edit->installEventFilter(this);
    // The label floats or rests depending on whether there is text, so each edit repaints the
    // whole field.
    connect(m_edit, &QLineEdit::textChanged, this, [this] { update(); });
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusProxy(m_edit);
}

void TextField::setTextStyle(const TextStyle &style)
{
    m_textStyle = style;
    // The theme's style sheet sets every widget's font: only a rule of the field's own
    // goes before it.
    m_edit->setStyleSheet(
        QStringLiteral("QLineEdit { background: transparent; border: none; padding: 0; %1 }").arg(fontCss(style)));
    m_edit->setFont(appFont(style));
    update();
}

void TextField::setText(const QString &text)
{
    m_edit->setText(text);
}

QString TextField::text() const
{
    return m_edit->text();
}

void TextField::setError(const QString &error)
{
    if (error == m_error)
        return;
    m_error = error;
    // The text under the field needs its line: the field grows or shrinks with it, and
    // every layout above it is made again, as far as the window: a layout already
    // waiting to be made again would not pass the change on by itself.
    updateGeometry();
    for (QWidget *w = parentWidget(); w && !w->isWindow(); w = w->parentWidget()) {
        if (QLayout *layout = w->layout())
            layout->invalidate();
        // Posted to parents without a layout as well: ContentWidth, for one, places its child by
        // hand and does so on this event.
        QCoreApplication::postEvent(w, new QEvent(QEvent::LayoutRequest));
    }
    update();
}

QString TextField::shownHelp() const
{
    // An error takes the place of the help text, so a field that already has help keeps its height
    // when an error appears.
    return m_error.isEmpty() ? m_help : m_error;
}

bool TextField::labelFloating() const
{
    // The label moves up as soon as it would be in the way: when the user is about to type or text
    // is already there.
    return m_edit->hasFocus() || !m_edit->text().isEmpty();
}

QColor TextField::borderColor() const
{
    const AppPalette &c = colors();
    // An error outranks focus in the colour; focus then shows only through the wider border.
    if (!m_error.isEmpty())
        return argb(c.danger);
    return argb(m_edit->hasFocus() ? c.accent : c.divider);
}

double TextField::borderWidth() const
{
    return m_edit->hasFocus() ? 1.5 : 1.0;
}

QSize TextField::sizeHint() const
{
    double h = kFieldHeight;
    if (!shownHelp().isEmpty())
        h += 6 + lineHeight(AppText::small);
    return {280, static_cast<int>(std::ceil(h))};
}

QRectF TextField::fieldRect() const
{
    return {0, 0, double(width()), kFieldHeight};
}

void TextField::resizeEvent(QResizeEvent *)
{
    const QRectF f = fieldRect();
    // The text sits below the floating label.
    m_edit->setGeometry(QRectF(16, 22, f.width() - 32, 26).toRect());
}

bool TextField::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_edit && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        updateGeometry();
        update();
    }
    // Only observes: the editor must still receive its focus events.
    return false;
}

void TextField::paintEvent(QPaintEvent *)
{
    const AppPalette &c = colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double bw = borderWidth();
    // The box is pulled in by half the border, so both the 1.0 and the 1.5 border stay wholly
    // inside the widget.
    const QRectF f = fieldRect().adjusted(bw / 2, bw / 2, -bw / 2, -bw / 2);
    p.setPen(QPen(borderColor(), bw));
    p.setBrush(argb(c.raised));
    p.drawRoundedRect(f, 12, 12);
    const bool focused = m_edit->hasFocus();
    const double llh = lineHeight(AppText::label);
    if (labelFloating()) {
        const Argb lc = !m_error.isEmpty() ? c.danger : (focused ? c.accent : c.muted);
        drawText(p, QRectF(16, 6, width() - 32, llh), m_label, AppText::label, argb(lc));
        // The hint shares the editor's place, so it is drawn only while that is empty, and only
        // with focus, when the label has moved up.
        if (focused && m_edit->text().isEmpty() && !m_hint.isEmpty())
            drawText(p, QRectF(16, 24, width() - 32, lineHeight(m_textStyle)), m_hint, m_textStyle, argb(c.faint));
    } else {
        drawText(p, QRectF(16, (kFieldHeight - llh) / 2, width() - 32, llh), m_label, AppText::label, argb(c.muted));
    }
    const QString help = shownHelp();
    if (!help.isEmpty())
        drawText(p, QRectF(16, kFieldHeight + 6, width() - 32, lineHeight(AppText::small)), help, AppText::small,
                 argb(m_error.isEmpty() ? c.faint : c.danger));
}

// ---- Tooltip ----

namespace {
// The tooltip's own top-level window. It has no parent, so it takes its palette from the target
// through m_theme, and Tooltip must delete it. Its size is fixed at construction from the text;
// paintEvent() takes the same margins off again.
class TooltipBubble : public PaintedView {
public:
    TooltipBubble(QWidget *theme, const QString &text) : PaintedView(nullptr), m_theme(theme), m_text(text)
    {
        setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint);
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // A text of several lines is a list (a lane's failures, one a line): each line
        // keeps a line of its own, cut at the width, and never wraps into the next.
        // Other text wraps over up to four lines.
        if (text.contains(QLatin1Char('\n')))
            m_lines = text.split(QLatin1Char('\n')).mid(0, kListedLines);
        QSizeF s;
        if (m_lines.isEmpty()) {
            s = measureText(text, AppText::label, kWrapWidth, 4);
        } else {
            // As wide as the longest line, up to kListWidth.
            for (const QString &line : std::as_const(m_lines))
                s.setWidth(std::max(s.width(), std::min<double>(measureText(line, AppText::label).width(), kListWidth)));
            s.setHeight(lineHeight(AppText::label) * m_lines.size());
        }
        // Room for the shadow: 12 blur, 4 down.
        resize(static_cast<int>(std::ceil(s.width())) + 16 + 2 * kPad,
               static_cast<int>(std::ceil(s.height())) + 12 + 2 * kPad + 4);
    }
    static constexpr int kPad = 12;
    static constexpr int kWrapWidth = 280;
    static constexpr int kListWidth = 420;
    // A list longer than this shows its first lines.
    static constexpr int kListedLines = 12;

protected:
    void paintEvent(QPaintEvent *) override
    {
        const AppPalette &c = AppColors::of(m_theme);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(kPad, kPad, -kPad, -kPad - 4);
        QColor sc = argb(c.scrim);
        const QImage sh = Sprites::shadow(sc, box.size(), 8, 12);
        p.setOpacity(0.35);
        // The shadow image is larger than the box, so half the difference is taken off to centre
        // it behind the box before the shift of 4 down.
        p.drawImage(box.topLeft() + QPointF(0, 4) - QPointF((sh.width() - box.width()) / 2, (sh.height() - box.height()) / 2), sh);
        p.setOpacity(1);
        p.setPen(QPen(argb(c.outline), 1));
        p.setBrush(argb(c.raised));
        p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        const QRectF text = box.adjusted(8, 6, -8, -6);
        if (m_lines.isEmpty()) {
            drawText(p, text, m_text, AppText::label, argb(c.muted), 4);
            return;
        }
        const double lh = lineHeight(AppText::label);
        for (qsizetype i = 0; i < m_lines.size(); ++i)
            drawText(p, QRectF(text.left(), text.top() + lh * double(i), text.width(), lh), m_lines.at(i),
                     AppText::label, argb(c.muted));
    }

private:
    QPointer<QWidget> m_theme;
    QString m_text;
    QStringList m_lines;
};
} // namespace

// A child of its target, so it lives as long as the target and the result of attach() need not be
// kept.
Tooltip::Tooltip(QWidget *target, const QString &text) : QObject(target), m_target(target), m_text(text)
{
    target->installEventFilter(this);
}

Tooltip *Tooltip::attach(QWidget *target, const QString &text)
{
    return new Tooltip(target, text);
}

void Tooltip::showNow()
{
    if (!m_target)
        return;
    if (!m_bubble)
        m_bubble = new TooltipBubble(m_target, m_text);
    // The bubble's window, shadow margin and all, starts below its target: a window
    // opening under the pointer takes it from the target, whose Leave hides the bubble.
    const QPoint at = m_target->mapToGlobal(QPoint(0, m_target->height()));
    // Moved left by the shadow margin so that the visible box, not the window, lines up with the
    // target's left edge.
    m_bubble->move(at + QPoint(-TooltipBubble::kPad, 0));
    m_bubble->show();
}

void Tooltip::hideNow()
{
    // Also drops a bubble that is still waiting, so leaving or pressing within the delay means
    // none appears.
    if (m_timer)
        m_timer->cancel();
    if (m_bubble)
        m_bubble->deleteLater();
    m_bubble = nullptr;
}

bool Tooltip::eventFilter(QObject *, QEvent *event)
{
    switch (event->type()) {
    case QEvent::Enter:
        if (m_timer)
            m_timer->cancel();
        // Entering restarts the full 600 ms. After a press hides the bubble, nothing brings it
        // back until the pointer enters again.
        m_timer = UiClock::current().singleShot(milliseconds(600), this, [this] { showNow(); });
        break;
    case QEvent::Leave:
    case QEvent::Hide:
    case QEvent::MouseButtonPress: hideNow(); break;
    case QEvent::ToolTip: return true; // ours replaces Qt's own
    default: break;
    }
    return false;
}

// ---- SnackBarHost ----

SnackBarHost::SnackBarHost(QWidget *window) : PaintedView(window)
{
    setObjectName(QStringLiteral("mvSnackBarHost"));
    // The window's resizes are watched because the bar is placed by hand, outside any layout.
    window->installEventFilter(this);
    hide();
}

// Gives one bar per window, found by its object name among the window's direct children and made
// on first use. The window is its parent and so owns it.
SnackBarHost *SnackBarHost::of(QWidget *w)
{
    QWidget *win = w->window();
    if (auto *h = win->findChild<SnackBarHost *>(QStringLiteral("mvSnackBarHost"), Qt::FindDirectChildrenOnly))
        return h;
    return new SnackBarHost(win);
}

void SnackBarHost::show(const QString &message, const QString &actionLabel, std::function<void()> action)
{
    // A new message replaces the one showing; left running, the old timer would take the new
    // message down early.
    if (m_timer)
        m_timer->cancel();
    m_message = message.isNull() ? QStringLiteral("") : message;
    m_actionLabel = actionLabel;
    m_action = std::move(action);
    m_timer = UiClock::current().singleShot(kDuration, this, [this] { dismiss(); });
    // Comes after the message and action label are stored, because place() measures both to find
    // the height.
    place();
    QWidget::show();
    // Widgets added to the window since the last message would otherwise lie over the bar.
    raise();
    update();
}

// Leaves the timer alone. If an action ended the message early, the timer either finds the bar
// already hidden or is cancelled by the next show().
void SnackBarHost::dismiss()
{
    m_message = QString();
    m_action = nullptr;
    hide();
}

void SnackBarHost::place()
{
    QWidget *win = parentWidget();
    if (!win)
        return;
    // Keeps 16 pixels free at each side, up to 560 wide: a window of 400 gives 368 at x 16, one of
    // 1000 gives 560 at x 220.
    const int w = std::min(win->width() - 32, 560);
    const double textW = w - 32 - (m_actionLabel.isEmpty() ? 0 : measureText(m_actionLabel, AppText::button).width() + 24);
    // Up to three lines of text plus 14 above and below, the same insets paintEvent() uses.
    const int h = static_cast<int>(std::ceil(measureText(m_message, AppText::small, textW, 3).height())) + 28;
    // A bar of buttons at the foot of the page showing (marked by kKeepClearProperty)
    // stays usable: the message stands above it.
    int bottom = win->height();
    for (const QWidget *bar : win->findChildren<QWidget *>()) {
        // Visibility is asked relative to the window, so a bar on a page that is not showing is
        // passed over, even before the window itself is shown.
        if (bar == this || !bar->property(kKeepClearProperty).toBool() || !bar->isVisibleTo(win))
            continue;
        const int top = bar->mapTo(win, QPoint(0, 0)).y();
        // Only bars starting in the lower half count, so a marked bar at the top does not push the
        // message up. The highest of those that count wins.
        if (top > win->height() / 2)
            bottom = std::min(bottom, top);
    }
    setGeometry((win->width() - w) / 2, bottom - h - 16, std::max(w, 0), h);
}

QRectF SnackBarHost::actionRect() const
{
    if (m_actionLabel.isEmpty())
        return {};
    const double aw = measureText(m_actionLabel, AppText::button).width() + 16;
    // Spans the full height, so the click target is larger than the label. Without a label the
    // rectangle is empty and contains no point.
    return {width() - aw - 8, 0, aw, double(height())};
}

bool SnackBarHost::eventFilter(QObject *, QEvent *event)
{
    // A hidden bar needs no placing, as show() places it anyway.
    if (event->type() == QEvent::Resize && isVisible())
        place();
    return false;
}

void SnackBarHost::mousePressEvent(QMouseEvent *e)
{
    e->accept();
}

void SnackBarHost::mouseReleaseEvent(QMouseEvent *e)
{
    if (actionRect().contains(e->position()) && m_action) {
        // dismiss() clears m_action, so the copy must be taken first. Dismissing comes before the
        // call so that an action which shows a new message does not have it hidden straight away.
        auto fn = m_action;
        dismiss();
        fn();
    }
}

void SnackBarHost::paintEvent(QPaintEvent *)
{
    const AppPalette &c = colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(argb(c.outline), 1));
    p.setBrush(argb(c.highest));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    const QRectF a = actionRect();
    // The text ends where the action begins, or 16 from the right edge without one. Beside an
    // action this is 16 wider than the width place() measured, so the text needs no more lines
    // than were allowed for.
    const double textW = (a.isNull() ? width() - 16 : a.left()) - 16;
    drawText(p, QRectF(16, 14, textW, height() - 28), m_message, AppText::small, argb(c.text), 3);
    if (!a.isNull()) {
        const double lh = lineHeight(AppText::button);
        drawText(p, QRectF(a.left(), (height() - lh) / 2, a.width(), lh), m_actionLabel, AppText::button,
                 argb(c.accent), 1, Qt::AlignHCenter);
    }
}

} // namespace mv
