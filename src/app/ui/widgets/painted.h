#pragma once

// Shared pieces of the painted views: the base class that reads the palette at
// paint time, ink press feedback, and cached blurred sprites for glows and shadows.

#include "app/ui/widgets/app_theme.h"
#include "app/ui/widgets/ui_clock.h"

#include <QImage>
#include <QWidget>

#include <functional>

class QKeyEvent;

namespace mv {

class PaintedView : public QWidget {
    Q_OBJECT
public:
    explicit PaintedView(QWidget *parent = nullptr) : QWidget(parent) {}
    const AppPalette &colors() const { return AppColors::of(this); }
    static std::int64_t now() { return UiClock::current().nowMs(); }
};

// A plain container filled with the palette's background (or another role).
class Backdrop : public PaintedView {
    Q_OBJECT
public:
    explicit Backdrop(QWidget *parent = nullptr, Argb AppPalette::*role = &AppPalette::background)
        : PaintedView(parent), m_role(role)
    {
    }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    Argb AppPalette::*m_role;
};

// A view that answers taps with ink: a press highlight while pressed and a splash
// growing from the press point, clipped to `inkRadius`. With a tap action it takes
// the focus by Tab and Space, Enter or Return tap it too; without one it does not
// respond at all.
class InkView : public PaintedView {
    Q_OBJECT
public:
    explicit InkView(QWidget *parent = nullptr);
    void setOnTap(std::function<void()> onTap);
    bool tappable() const { return static_cast<bool>(m_onTap); }
    bool pressed() const { return m_pressed; }
    // Press highlight and splash colours; theme defaults `highest` and `accentTint`.
    // The focus ring follows the same corners.
    void setInkRadius(double r);

protected:
    void mousePressEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;
    void leaveEvent(QEvent *e) override;
    // Paints the ink layer over what the subclass drew.
    void paintInk(QPainter &p);
    void paintEvent(QPaintEvent *) override;
    void hideEvent(QHideEvent *) override;
    virtual void tapped();

private:
    std::function<void()> m_onTap;
    bool m_pressed = false;
    QPointF m_pressAt;
    Tween m_splash{0, std::chrono::milliseconds(200), motion::Curve::easeOut};
    Tween m_highlight{0, std::chrono::milliseconds(200), motion::Curve::easeOut};
    FrameRequest m_frames;
    double m_inkRadius = 0;
};

// Whether a key press is the keyboard's tap: Space, Enter or Return, not held down,
// without Ctrl, Alt or Meta.
bool isActivationKey(const QKeyEvent *e);

// A filled dot `size` across centred on `centre`; with `glow` it casts a soft halo of
// its colour at half strength (blur 6).
void paintDot(QPainter &p, QPointF centre, const QColor &color, double size, bool glow);

// Blurred discs and rounded-rect shadows, drawn once per colour and size and reused:
// a blur per paint costs far more than a blit.
namespace Sprites {
// A disc of `diameter` blurred by `blur` (the image is larger by 2·blur per side).
QImage glow(const QColor &color, double diameter, double blur);
// The shadow of a rounded rectangle w × h, radius r, blurred by `blur`.
QImage shadow(const QColor &color, QSizeF size, double radius, double blur);
} // namespace Sprites

} // namespace mv
