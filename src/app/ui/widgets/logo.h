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
    // What a frame draws, in the steps that change its pixels: frames with the same
    // pose draw the same, so they are skipped.
    struct Pose {
        int sun = -1;                   // the sun's radius, in 16ths of a device pixel
        std::array<int, 3> waves{-1, -1, -1}; // each wave's strength, in 256ths
        bool operator==(const Pose &) const = default;
    };
    Pose poseAt(std::optional<double> t) const;
    // The boxes of the parts that differ between two poses.
    QRegion changedParts(const Pose &from, const Pose &to) const;
    double unitsToDevice() const; // device pixels per design unit
    Pose m_paintedPose;
    // The still strokes and the three waves, drawn once per size, scale and colours.
    QImage m_still;
    std::array<QImage, 3> m_waves;
    double m_stillDpr = 0;
    QColor m_stillColor, m_stillAccent;
};

} // namespace mv
