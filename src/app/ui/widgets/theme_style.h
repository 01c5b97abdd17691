#pragma once

// The drawing of Qt's stock controls that a style sheet cannot give: the check box
// with its tick, the radio button's ring, the combo box as a filled field with a
// chevron (no button bevel), and the scroll bar as a bare thumb. Colours come from the nearest themed view at paint time, so one
// style serves every look; everything else is Fusion under the theme's style sheet.

#include <QProxyStyle>

namespace mv {

class ThemeStyle : public QProxyStyle {
    Q_OBJECT
public:
    // The one shared style, made on first use and owned by the application.
    static ThemeStyle *instance();

    int pixelMetric(PixelMetric metric, const QStyleOption *option = nullptr,
                    const QWidget *widget = nullptr) const override;
    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget = nullptr) const override;
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex *option, SubControl sub,
                         const QWidget *widget = nullptr) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &contents,
                           const QWidget *widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget = nullptr) const override;
    // A combo box's list opens as the theme's menus do: rows painted as menu items
    // (the highest surface under the current one, not the palette's highlight), in a
    // popup cut to the menu's rounded outline.
    void polish(QWidget *widget) override;
    using QProxyStyle::polish;

    // Sizes of the drawn marks, in logical pixels.
    static constexpr int kCheckBox = 18;
    static constexpr double kCheckRadius = 8;
    static constexpr int kRadio = 18;
    static constexpr int kFieldInset = 16;
    static constexpr int kComboArrow = 36;
    static constexpr int kScrollBar = 3;
    static constexpr double kScrollRadius = 2;
    // The menus' measures (the style sheet's QMenu rules): outline radius, item padding.
    static constexpr int kMenuRadius = 12;
    static constexpr int kMenuItemRadius = 8;
    static constexpr int kMenuItemPadX = 16;
    static constexpr int kMenuItemPadY = 8;

private:
    ThemeStyle();
};

} // namespace mv
