#pragma once

#include "app/ui/widgets/painted.h"

#include <QImage>
#include <QRegion>

#include <array>
#include <optional>

namespace mv {

// The logo mark in a design square of 1024 units scaled to the shorter side of
// `box`, from its top-left corner. Without t the mark rests.
void paintLogo(QPainter &p, const QRectF &box, const QColor &color, const QColor &accent, std::optional<double> t);

// The turning mark's drawing, for a view that draws it (AppLogo) or a view that draws it
// among other things (the Home scene's hub): what a frame shows, in the steps that
// change its pixels, where two of them differ, and the drawing itself from layers kept
// per size, scale and colours.
// The program's icon, `side` units square from the painter's origin: the mark at rest
// on a rounded tile of the darkroom palette, so that it reads on light and dark
// panels alike. The desktop's icons (hicolor) and the window's are drawn with it.
void paintAppIcon(QPainter &p, double side);
// The icon as an image `side` pixels square.
QImage appIconImage(int side);

class LogoMark {
public:
    // What a frame draws: frames with the same pose draw the same.
    struct Pose {
        int sun = -1;                         // the sun's radius, in 16ths of a device pixel
        std::array<int, 3> waves{-1, -1, -1}; // each wave's strength, in 256ths
        bool operator==(const Pose &) const = default;
    };
    // The pose at controller value t (none: at rest) of a mark `side` wide at `dpr`.
    static Pose poseAt(std::optional<double> t, double side, double dpr);
    // The boxes of the parts that differ between two poses, from the mark's corner.
    static QRegion changedParts(const Pose &from, const Pose &to, double side);
    // The part the animation changes: the sun and the waves.
    static QRect movingRect(double side);
    // Draws `pose` from the painter's origin, where it reaches into `reach` (in the
    // same coordinates): only the layers that reach it are blended.
    void paint(QPainter &p, double side, double dpr, const QColor &color, const QColor &accent, const Pose &pose,
               const QRect &reach);

private:
    // The still strokes and the three waves, drawn once per size, scale and colours.
    QImage m_still;
    std::array<QImage, 3> m_waves;
    double m_stillDpr = 0;
    QColor m_stillColor, m_stillAccent;
};

class AppLogo : public PaintedView {
    Q_OBJECT
public:
    explicit AppLogo(double size, std::optional<Argb> color = {}, std::optional<Argb> accentColor = {},
                     bool animate = false, bool fast = false, QWidget *parent = nullptr);
    void setAnimate(bool on);
    void setFast(bool on);
    void setColors(std::optional<Argb> color, std::optional<Argb> accentColor);
    // Set where the logo lies straight over a background source (BackgroundSource):
    // it then paints that background itself and is opaque, so its frames repaint only
    // its own moving parts, nothing beneath it.
    void setOpaqueOverBackground(bool on);
    // Set where the logo lies straight over a view filled with one opaque colour of the
    // palette: it then fills its own box with it and is opaque, so its frames repaint
    // nothing beneath it. None turns it back into a see-through view.
    void setOpaqueGround(Argb AppPalette::*ground);
    // The part of the view the animation changes: the sun and the waves.
    QRect movingRect() const;
    bool animating() const { return m_animate; }
    // The controller's value while animating; none at rest.
    std::optional<double> t() const;
    bool running() const { return m_loop.running(); }
    std::chrono::milliseconds period() const { return m_loop.period(); }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    void sync();
    double m_size;
    std::optional<Argb> m_color, m_accent;
    bool m_animate, m_fast;
    bool m_overBackground = false;
    Argb AppPalette::*m_ground = nullptr;
    Loop m_loop;
    FrameRequest m_frames;
    // Frames with the same pose draw the same, so they are skipped.
    using Pose = LogoMark::Pose;
    Pose poseAt(std::optional<double> t) const;
    QRegion changedParts(const Pose &from, const Pose &to) const;
    Pose m_paintedPose;
    LogoMark m_mark;
};

} // namespace mv
