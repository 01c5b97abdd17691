#pragma once

#include "app/state/common/app_providers.h"
#include "app/state/shell/shell_job.h"
#include "app/ui/home/mini_progress_bar.h"
#include "app/ui/widgets/app_icon.h"
#include "app/ui/widgets/painted.h"

#include <QList>

#include <functional>

namespace mv {

class AppLogo;
class TextLabel;

// What the shell's navigation asks of the shell.
struct ShellActions {
    // Selects the tab at this position among the visible ones.
    std::function<void(int)> select;
    MiniProgressBar::Controls jobControls;
};

// One entry of the sidebar: selected (its tab is shown), hovered or plain. Expanded
// it is a row of icon, label and (Activity, while running) the count; collapsed an
// icon over its label, with the label as tooltip.
class SidebarItem : public InkView {
    Q_OBJECT
public:
    SidebarItem(ShellTab tab, bool expanded, std::function<void()> onTap, QWidget *parent = nullptr);
    void setSelected(bool on);
    bool selected() const { return m_selected; }
    bool hovered() const { return m_hovered; }
    // Shown at the right end when expanded; empty for none.
    void setCounter(const QString &counter);
    QString counter() const { return m_counter; }
    // The counter as drawn: shortened, or left out, where the label needs the room.
    QString shownCounter() const;
    ShellTab tab() const { return m_tab; }
    // The icon the item settles on: solid when selected, else outlined.
    AppIcon shownIcon() const { return m_selected ? m_icons.solid : m_icons.outlined; }
    // The background the item settles on (transparent when plain).
    QColor settledBackground() const;
    double iconScale() const;
    double barHeight() const;
    bool animating() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;

private:
    void setHovered(bool on);
    void animate();
    ShellTab m_tab;
    AppIconPair m_icons;
    QString m_label, m_counter;
    bool m_expanded;
    bool m_selected = false, m_hovered = false;
    Tween m_select{0, std::chrono::milliseconds(140), motion::Curve::easeOutCubic};
    Tween m_hover{0, std::chrono::milliseconds(140), motion::Curve::easeOutCubic};
    Tween m_bar{0, std::chrono::milliseconds(240), motion::Curve::easeOutQuart};
    FrameRequest m_frames;
};

// The wide shell's navigation: the turning logo (with the name when expanded), the
// tab items, and the mini progress bar while a job is active.
class ShellSidebar : public PaintedView {
    Q_OBJECT
public:
    static constexpr int kCollapsedWidth = 68, kExpandedWidth = 164;

    ShellSidebar(bool expanded, ShellActions actions, QWidget *parent = nullptr);
    bool expanded() const { return m_expanded; }
    void setSelected(int position);
    void setJob(const ShellJob &job);
    const QList<SidebarItem *> &items() const { return m_items; }
    MiniProgressBar *miniBar() const { return m_mini; }
    AppLogo *logo() const { return m_logo; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    bool m_expanded;
    QList<SidebarItem *> m_items;
    AppLogo *m_logo;
    MiniProgressBar *m_mini;
};

} // namespace mv
