#pragma once

#include "app/ui/widgets/kit.h"

class QVBoxLayout;

namespace mv {

// A panel tinted with one colour of the palette (10 % fill, 30 % border, radius 8):
// a strong small label in that colour, then whatever is added to `column()`.
class TintedPanel : public PaintedView {
    Q_OBJECT
public:
    TintedPanel(const QString &label, ColorRole role, QWidget *parent = nullptr);
    QVBoxLayout *column() const { return m_column; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    ColorRole m_role;
    QVBoxLayout *m_column;
};

} // namespace mv
