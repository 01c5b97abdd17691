#pragma once

#include "app/ui/widgets/painted.h"

#include <optional>

namespace mv {

// A scan's progress: 6 high with rounded ends, accent on the raised colour. Without a
// value a short stretch runs back and forth.
class ScanProgressBar : public PaintedView {
    Q_OBJECT
public:
    explicit ScanProgressBar(QWidget *parent = nullptr);
    void setValue(std::optional<double> value);
    std::optional<double> value() const { return m_value; }
    QSize sizeHint() const override { return {240, 6}; }

protected:
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    void follow();
    std::optional<double> m_value;
    FrameRequest m_frames;
};

} // namespace mv
