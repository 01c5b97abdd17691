#pragma once

#include "app/ui/widgets/painted.h"

namespace mv {

// An indeterminate progress ring: an accent arc turning once a second, drawn only
// while shown.
class Spinner : public PaintedView {
    Q_OBJECT
public:
    explicit Spinner(double size = 18, double stroke = 2, QWidget *parent = nullptr);
    // Drawn in this colour rather than the palette's accent.
    void setColor(std::optional<Argb> color);
    bool spinning() const { return m_loop.running(); }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    double m_size, m_stroke;
    std::optional<Argb> m_color;
    Loop m_loop{std::chrono::milliseconds(1000)};
    FrameRequest m_frames;
};

} // namespace mv
