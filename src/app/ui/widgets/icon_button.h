#pragma once

#include "app/ui/widgets/kit.h"

namespace mv {

class Tooltip;

// A compact square button showing one icon, with a tooltip; ink on press, and the
// space or enter key while it has the focus (as every tappable view).
class IconButton : public InkView {
    Q_OBJECT
public:
    IconButton(KitIcon icon, const QString &tooltip, std::function<void()> onTap, double iconSize = 18,
               int side = 32, QWidget *parent = nullptr);
    void setIcon(KitIcon icon, const QString &tooltip);
    const KitIcon &icon() const { return m_icon; }
    QString tooltip() const;
    // Drawn in this colour rather than the palette's muted one.
    void setColor(std::optional<Argb> color);
    // Drawn in this colour of the palette where and when it is shown.
    void setColorRole(ColorRole role);
    // Presses as a tap would (what the tests and the keyboard use).
    void click();
    QSize sizeHint() const override { return {m_side, m_side}; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    KitIcon m_icon;
    double m_iconSize;
    int m_side;
    std::optional<Argb> m_color;
    ColorRole m_role = &AppPalette::muted;
    Tooltip *m_tooltip;
};

} // namespace mv
