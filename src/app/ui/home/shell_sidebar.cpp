/*
 * Builds the wide shell's navigation column and animates its entries. A click runs the select
 * action with the entry's position, and setSelected coming back starts the tweens that paintEvent
 * reads against the clock. Each item asks for frames only while one of its tweens runs. A job
 * snapshot enters through ShellSidebar::setJob, which passes it on to the logo, the Activity
 * counter and the mini progress bar. Expanded or collapsed is fixed at construction, so changing
 * it means making a new sidebar.
 */
#include "app/ui/home/shell_sidebar.h"

#include "app/ui/home/shell_tabs.h"
#include "app/ui/widgets/kit.h"
#include "app/ui/widgets/logo.h"
#include "app/ui/widgets/stock.h"

#include <QBoxLayout>
#include <QPainter>

#include <cmath>

namespace mv {

namespace {
constexpr double kSidebarIcon = 21;
constexpr int kExpandedHeight = 42, kCollapsedHeight = 58;

const TextStyle &rowLabelStyle()
{
    // Made on the first call, so it does not depend on the order in which static objects of
    // different source files are initialised.
    static const TextStyle s = AppText::rowTitle.withSize(14);
    return s;
}
const TextStyle &counterStyle()
{
    static const TextStyle s = AppText::mono.withSize(11);
    return s;
}
const TextStyle &underLabelStyle()
{
    static const TextStyle s = AppText::label.withSize(10.5);
    return s;
}

// The program's name beside the logo. It shows whole at every text scale: where the
// column is too narrow for it, it is drawn smaller rather than cut.
class BrandName : public PaintedView {
public:
    BrandName()
    {
        setObjectName(QStringLiteral("brand"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override
    {
        const QSizeF s = measureText(text(), AppText::title);
        // Rounded up plus one pixel, so a name given its full hint is never wider than the widget
        // and paintEvent leaves its size alone.
        return {static_cast<int>(std::ceil(s.width())) + 1, static_cast<int>(std::ceil(s.height()))};
    }
    // The small minimum lets the layout squeeze the name below its natural width; paintEvent then
    // scales the text down.
    QSize minimumSizeHint() const override { return {24, sizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const TextStyle &style = AppText::title;
        const double natural = measureText(text(), style).width();
        // A little short of the width: glyph advances do not shrink quite in proportion.
        const double fit = natural > width() ? 0.97 * width() / natural : 1.0;
        QPainter p(this);
        p.setRenderHint(QPainter::TextAntialiasing);
        // A name 120 wide in a width of 100 gets 0.97 * 100 / 120, about 0.81 of the title size.
        // The floor of 0.5 stops the shrinking, so a still narrower column no longer makes the
        // text smaller.
        drawText(p, QRectF(rect()), text(), style.withSize(style.size * std::max(0.5, fit)), argb(colors().text), 1,
                 Qt::AlignLeft | Qt::AlignVCenter);
    }

private:
    static QString text() { return QStringLiteral("Murnavelle"); }
};
} // namespace

// ---- SidebarItem ----

SidebarItem::SidebarItem(ShellTab tab, bool expanded, std::function<void()> onTap, QWidget *parent)
    : InkView(parent), m_tab(tab), m_icons(shellTabIcons(tab)), m_label(shellTabLabel(tab)), m_expanded(expanded),
      m_frames(this, [this](std::int64_t) {
          // The request ends itself once no tween runs, but the update still follows, so the last
          // frame paints the settled values.
          if (!animating())
              m_frames.stop();
          update();
      })
{
    setObjectName(QStringLiteral("sidebarItem"));
    setAttribute(Qt::WA_Hover);
    setInkRadius(12);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(m_label);
    if (!expanded)
        Tooltip::attach(this, m_label);
    setOnTap(std::move(onTap));
}

QSize SidebarItem::sizeHint() const
{
    return {m_expanded ? 148 : 56, m_expanded ? kExpandedHeight : kCollapsedHeight};
}

void SidebarItem::setSelected(bool on)
{
    if (on == m_selected)
        return;
    // The early return above matters: retargeting the tweens on a repeated call would start frames
    // for nothing. Started together, fill and icon settle after 140 ms and the accent bar after
    // 240 ms.
    m_selected = on;
    m_select.animateTo(on ? 1 : 0, now());
    m_bar.animateTo(on ? 1 : 0, now());
    animate();
}

void SidebarItem::setHovered(bool on)
{
    if (on == m_hovered)
        return;
    m_hovered = on;
    m_hover.animateTo(on ? 1 : 0, now());
    animate();
}

// The room is worked out from the same numbers paintEvent uses for the expanded row: 10 at the
// right edge, the icon at 12 and 21 wide, 10 before the label and 6 between label and counter.
// Change them in both places, or the counter will overlap the label or vanish too early.
QString SidebarItem::shownCounter() const
{
    if (m_counter.isEmpty() || !m_expanded)
        return {};
    // The label keeps its whole width; the counter gives way: whole, then the
    // completed count alone, then nothing.
    const double room = width() - 10 - (12 + kSidebarIcon + 10) - measureText(m_label, rowLabelStyle()).width() - 6;
    // The part before the slash, so "12/340" gives "12". With a width of 148 and a label 60 wide
    // the room is 148 - 10 - 43 - 60 - 6 = 29: a counter 36 wide is passed over and its 13 wide
    // short form is taken.
    const QString completed = m_counter.section(QLatin1Char('/'), 0, 0);
    for (const QString &form : {m_counter, completed})
        if (measureText(form, counterStyle()).width() <= room)
            return form;
    return {};
}

void SidebarItem::setCounter(const QString &counter)
{
    if (counter == m_counter)
        return;
    m_counter = counter;
    update();
}

// A hidden item asks for no frames. Its tweens are read by time rather than advanced per frame, so
// the next paint still finds the right values.
void SidebarItem::animate()
{
    if (isVisible())
        m_frames.start();
    update();
}

bool SidebarItem::animating() const
{
    const std::int64_t t = now();
    return m_select.running(t) || m_hover.running(t) || m_bar.running(t);
}

// Reads the flags and not the tweens, so it gives the end state even while the fade is under way.
// Selection wins over hover.
QColor SidebarItem::settledBackground() const
{
    const AppPalette &c = colors();
    if (m_selected)
        return argb(c.highest);
    return m_hovered ? argb(c.raised) : QColor(Qt::transparent);
}

double SidebarItem::iconScale() const
{
    return 1 + 0.08 * m_select.value(now());
}

double SidebarItem::barHeight() const
{
    return 18 * m_bar.value(now());
}

void SidebarItem::enterEvent(QEnterEvent *)
{
    setHovered(true);
}

void SidebarItem::leaveEvent(QEvent *e)
{
    setHovered(false);
    InkView::leaveEvent(e);
}

void SidebarItem::paintEvent(QPaintEvent *)
{
    const AppPalette &c = colors();
    const std::int64_t t = now();
    const double s = m_select.value(t), h = m_hover.value(t);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);

    QColor raisedC = argb(c.raised);
    // The hover fill gives way as selection grows. With h = 1 and s = 0.25 the raised fill keeps
    // 0.75 of its alpha while the highest fill gets 0.25, so the two cross over without a jump.
    raisedC.setAlphaF(raisedC.alphaF() * h * (1 - s));
    QColor highestC = argb(c.highest);
    highestC.setAlphaF(highestC.alphaF() * s);
    p.setPen(Qt::NoPen);
    for (const QColor &fill : {raisedC, highestC}) {
        if (fill.alphaF() <= 0)
            continue;
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(rect()), 12, 12);
    }
    paintInk(p);

    const double bar = barHeight();
    if (bar > 0.1) {
        p.setBrush(argb(c.accent));
        // The bar grows from the middle outwards: in a row 42 high it runs from 16.5 to 25.5 at
        // half height and from 12 to 30 when full.
        p.drawRoundedRect(QRectF(0, (height() - bar) / 2, 3, bar), 2, 2);
    }

    const QRectF iconBox = m_expanded ? QRectF(12, (height() - kSidebarIcon) / 2, kSidebarIcon, kSidebarIcon)
                                      : QRectF((width() - kSidebarIcon) / 2, 9, kSidebarIcon, kSidebarIcon);
    // Saved because the scale and opacity set below must not carry over to the label and counter.
    // Moving the icon's centre to the origin and back makes it grow about its centre instead of
    // drifting.
    p.save();
    const double k = iconScale();
    p.translate(iconBox.center());
    p.scale(k, k);
    p.translate(-iconBox.center());
    // The outlined glyph gives way to the solid one; plain is faint, hovered muted.
    const QColor outline = blend(argb(c.faint), argb(c.muted), h);
    // At s = 0 or s = 1 just one glyph is painted; in between the two opacities add up to 1.
    if (s < 1) {
        p.setOpacity(1 - s);
        paintAppIcon(p, iconBox, m_icons.outlined, kSidebarIcon, outline);
    }
    if (s > 0) {
        p.setOpacity(s);
        paintAppIcon(p, iconBox, m_icons.solid, kSidebarIcon, argb(c.accent));
    }
    p.restore();

    if (m_expanded) {
        const TextStyle &ls = rowLabelStyle();
        const double lh = lineHeight(ls);
        double right = width() - 10;
        const double x = iconBox.right() + 10;
        if (const QString counter = shownCounter(); !counter.isEmpty()) {
            const TextStyle &ms = counterStyle();
            const double cw = measureText(counter, ms).width();
            drawText(p, QRectF(right - cw, (height() - lineHeight(ms)) / 2, cw + 1, lineHeight(ms)), counter, ms,
                     argb(c.accent));
            // Moves the label's right limit in front of the counter. The max below keeps the
            // label's box from getting a negative width in a very narrow row.
            right -= cw + 6;
        }
        drawText(p, QRectF(x, (height() - lh) / 2, std::max(0.0, right - x), lh), m_label, ls,
                 m_selected ? argb(c.text) : argb(c.muted));
    } else {
        const TextStyle &ls = underLabelStyle();
        drawText(p, QRectF(2, iconBox.bottom() + 6, width() - 4, lineHeight(ls)), m_label, ls,
                 m_selected ? argb(c.muted) : argb(c.faint), 1, Qt::AlignHCenter);
    }
}

// ---- ShellSidebar ----

ShellSidebar::ShellSidebar(bool expanded, ShellActions actions, QWidget *parent)
    : PaintedView(parent), m_expanded(expanded)
{
    setObjectName(QStringLiteral("shellSidebar"));
    // Filled edge to edge: a repaint of the turning logo stops here.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFixedWidth(expanded ? kExpandedWidth : kCollapsedWidth);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto *nav = new QVBoxLayout;
    const int side = expanded ? 8 : 6;
    nav->setContentsMargins(side, 18, side, 12);
    nav->setSpacing(4);
    auto *header = new QHBoxLayout;
    header->setContentsMargins(expanded ? 8 : 0, 0, 0, 0);
    header->setSpacing(10);
    m_logo = new AppLogo(24, std::nullopt, std::nullopt, /*animate=*/true, /*fast=*/false);
    // It lies straight on this view's fill: its frames then repaint only itself.
    m_logo->setOpaqueGround(&AppPalette::sidebar);
    if (expanded) {
        header->addWidget(m_logo);
        header->addWidget(new BrandName, 1);
    } else {
        header->addStretch(1);
        header->addWidget(m_logo);
        header->addStretch(1);
    }
    nav->addLayout(header);
    nav->addSpacing(expanded ? 22 : 18);
    if (expanded) {
        auto *navigate = new MonoLabel(QStringLiteral("Navigate"));
        navigate->setContentsMargins(0, 0, 0, 0);
        auto *row = new QHBoxLayout;
        row->setContentsMargins(10, 0, 0, 6);
        row->addWidget(navigate);
        nav->addLayout(row);
    }
    const auto &tabs = visibleShellTabs();
    for (int i = 0; i < static_cast<int>(tabs.size()); ++i) {
        auto *item = new SidebarItem(tabs[i], expanded, [select = actions.select, i] {
            if (select)
                select(i);
        });
        m_items << item;
        nav->addWidget(item);
    }
    nav->addStretch(1);
    outer->addLayout(nav, 1);

    const int activity = shellTabPosition(ShellTab::activity);
    // Worked out once, as the tabs and their positions do not change during this sidebar's life.
    // The mini bar's callback selects the Activity tab.
    m_mini = new MiniProgressBar(nullptr, [select = actions.select, activity] {
        if (select)
            select(activity);
    }, actions.jobControls);
    // Stays hidden until setJob reports an active job.
    m_mini->hide();
    outer->addWidget(m_mini);
}

void ShellSidebar::setSelected(int position)
{
    for (int i = 0; i < m_items.size(); ++i)
        m_items[i]->setSelected(i == position);
}

// Two separate tests are at work: active() drives the logo's speed and the mini bar, running() the
// counter.
void ShellSidebar::setJob(const ShellJob &job)
{
    m_logo->setFast(job.active());
    const int activity = shellTabPosition(ShellTab::activity);
    // The count shows only while the job runs, and only where there is room for it.
    m_items[activity]->setCounter(job.running() && m_expanded ? job.counter() : QString());
    if (job.active()) {
        // Filled before it is shown, so the bar does not appear with the figures of an earlier
        // job.
        m_mini->setJob(job.job);
        m_mini->show();
    } else {
        m_mini->hide();
    }
}

void ShellSidebar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // WA_OpaquePaintEvent tells Qt not to clear the background first, so this fill has to cover
    // the whole rectangle; any part left out would keep old pixels.
    p.fillRect(rect(), argb(colors().sidebar));
}

} // namespace mv
