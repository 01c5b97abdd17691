/*
 * Builds and paints the compact shell's bottom navigation. The bar makes one item per visible tab
 * and knows it by its position in that list: the number a tap hands to the select action and the
 * number setSelected compares against. A tap does not mark the item itself; the mark moves when
 * setSelected is called on the bar. A job snapshot touches the Activity item alone, through its
 * badge.
 */
#include "app/ui/home/shell_bottom_bar.h"

#include "app/ui/home/shell_tabs.h"
#include "app/ui/widgets/stock.h"

#include <QBoxLayout>
#include <QPainter>

namespace mv {

namespace {
constexpr double kBarIcon = 21;

TextStyle labelStyle(bool selected)
{
    return AppText::label.withSize(9.5).withLetterSpacing(1.0).withWeight(selected ? 700 : 500);
}
} // namespace

BottomBarItem::BottomBarItem(ShellTab tab, std::function<void()> onTap, QWidget *parent)
    : InkView(parent), m_tab(tab), m_icons(shellTabIcons(tab)), m_label(shellTabLabel(tab)),
      m_badge(new Badge(QString(), this))
{
    setObjectName(QStringLiteral("bottomBarItem"));
    setAccessibleName(m_label);
    setInkRadius(12);
    m_badge->hide();
    setOnTap(std::move(onTap));
}

void BottomBarItem::setSelected(bool on)
{
    if (on == m_selected)
        return;
    m_selected = on;
    update();
}

void BottomBarItem::setBadge(const QString &text)
{
    m_badge->setText(text);
    m_badge->setVisible(!text.isEmpty());
    if (!text.isEmpty()) {
        // The badge sits in no layout, so a new text needs its size and then its place set by
        // hand. The resize handler does not look at its event, which is why null will do.
        m_badge->resize(m_badge->sizeHint());
        resizeEvent(nullptr);
    }
}

QRectF BottomBarItem::iconBox() const
{
    return {(width() - kBarIcon) / 2, 11, kBarIcon, kBarIcon};
}

void BottomBarItem::resizeEvent(QResizeEvent *)
{
    // Over the icon's top right corner.
    const QRectF box = iconBox();
    // At an item width of 60 the icon spans 19.5 to 40.5, so the badge starts at x = 34 (34.5 cut
    // down) and y = 11 - 6 = 5.
    m_badge->move(static_cast<int>(box.right() - 6), static_cast<int>(box.top() - 6));
}

void BottomBarItem::paintEvent(QPaintEvent *)
{
    const AppPalette &c = colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintInk(p);
    const QRectF box = iconBox();
    paintAppIcon(p, box, shownIcon(), kBarIcon, argb(m_selected ? c.accent : c.faint));
    const TextStyle s = labelStyle(m_selected);
    drawText(p, QRectF(2, box.bottom() + 7, width() - 4, lineHeight(s)), m_label, s,
             argb(m_selected ? c.text : c.faint), 1, Qt::AlignHCenter);
}

ShellBottomBar::ShellBottomBar(ShellActions actions, QWidget *parent) : PaintedView(parent)
{
    setObjectName(QStringLiteral("shellBottomBar"));
    setProperty(SnackBarHost::kKeepClearProperty, true);
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(4, 0, 4, 0);
    row->setSpacing(0);
    const auto &tabs = visibleShellTabs();
    for (int i = 0; i < static_cast<int>(tabs.size()); ++i) {
        // The position is captured by value because the loop variable is gone by the time of a
        // tap.
        auto *item = new BottomBarItem(tabs[i], [select = actions.select, i] {
            if (select)
                select(i);
        });
        m_items << item;
        row->addWidget(item, 1);
    }
}

void ShellBottomBar::setSelected(int position)
{
    for (int i = 0; i < m_items.size(); ++i)
        m_items[i]->setSelected(i == position);
}

void ShellBottomBar::setJob(const ShellJob &job)
{
    // m_items follows the order of visibleShellTabs, so a tab's position doubles as its index
    // here. The empty string hides the badge as soon as the job no longer runs.
    m_items[shellTabPosition(ShellTab::activity)]->setBadge(job.running() ? QString::number(job.completed())
                                                                          : QString());
}

void ShellBottomBar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), argb(colors().sidebar));
}

} // namespace mv
