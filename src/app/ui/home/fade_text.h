#pragma once

#include "app/ui/home/paint_cache.h"
#include "app/ui/widgets/kit.h"

namespace mv {

// Plain text in one style that cross-fades to a new text over 240 ms. Wraps over up
// to `maxLines` lines (0: no limit), the last one cut with an ellipsis. At rest it is a
// picture kept from before.
class FadeText : public PaintedView {
    Q_OBJECT
public:
    FadeText(const QString &text, TextStyle style, ColorRole role, int maxLines = 1, QWidget *parent = nullptr);
    void setText(const QString &text);
    QString text() const { return m_text; }
    bool fading() const { return m_frames.active(); }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override;

protected:
    void paintEvent(QPaintEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    void onFrame(std::int64_t now);
    QString m_text, m_old;
    TextStyle m_style;
    ColorRole m_role;
    int m_maxLines;
    Tween m_mix{1, std::chrono::milliseconds(240), motion::Curve::linear};
    FrameRequest m_frames;
    PaintCache m_cache;
};

} // namespace mv
