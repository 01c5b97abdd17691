#pragma once

#include "app/ui/home/shell_sidebar.h"

namespace mv {

class Badge;

// One destination of the bottom bar: its icon (solid when selected) over its label.
// The Activity destination carries a badge with the completed count while the job
// runs.
class BottomBarItem : public InkView {
    Q_OBJECT
public:
    BottomBarItem(ShellTab tab, std::function<void()> onTap, QWidget *parent = nullptr);
    void setSelected(bool on);
    bool selected() const { return m_selected; }
    AppIcon shownIcon() const { return m_selected ? m_icons.solid : m_icons.outlined; }
    // Empty hides the badge.
    void setBadge(const QString &text);
    Badge *badge() const { return m_badge; }
    ShellTab tab() const { return m_tab; }

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;

private:
    QRectF iconBox() const;
    ShellTab m_tab;
    AppIconPair m_icons;
    QString m_label;
    bool m_selected = false;
    Badge *m_badge;
};

// The compact shell's navigation bar: one destination per visible tab.
class ShellBottomBar : public PaintedView {
    Q_OBJECT
public:
    static constexpr int kHeight = 62;

    explicit ShellBottomBar(ShellActions actions, QWidget *parent = nullptr);
    void setSelected(int position);
    void setJob(const ShellJob &job);
    const QList<BottomBarItem *> &items() const { return m_items; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QList<BottomBarItem *> m_items;
};

} // namespace mv
