#pragma once

// The Settings tab's appearance pickers: the three looks side by side, previewed in
// the current theme's brightness, and the theme's Auto / Light / Dark segments.

#include "app/ui/widgets/kit.h"

#include <QList>

#include <array>
#include <functional>

namespace mv {

class LookPicker : public QWidget {
    Q_OBJECT
public:
    static constexpr int kGap = 12;

    LookPicker(AppLook current, std::function<void(AppLook)> onChanged, QWidget *parent = nullptr);
    void setLook(AppLook look);
    AppLook look() const { return m_look; }
    // In the order darkroom, paper, graphite.
    const QList<LookSwatch *> &swatches() const { return m_swatches; }

protected:
    // A new theme (brightness or accent) reaches the swatches as a palette change.
    void changeEvent(QEvent *e) override;

private:
    void refresh();
    AppLook m_look;
    QList<LookSwatch *> m_swatches;
};

// The segments of the theme mode, bordered; the current one shows its icon and label,
// the others their icon only. One Tab stop: the arrows move a ring between the
// segments, Space or Enter chooses the ringed one.
class ThemeSegments : public PaintedView {
    Q_OBJECT
public:
    static constexpr std::array<AppThemeMode, 3> kModes{AppThemeMode::system, AppThemeMode::light,
                                                        AppThemeMode::dark};

    ThemeSegments(AppThemeMode current, std::function<void(AppThemeMode)> onChanged, QWidget *parent = nullptr);
    void setMode(AppThemeMode mode);
    AppThemeMode mode() const { return m_mode; }
    QRectF segmentRect(AppThemeMode mode) const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void keyPressEvent(QKeyEvent *) override;
    void focusInEvent(QFocusEvent *) override;
    void focusOutEvent(QFocusEvent *) override;

private:
    double segmentWidth(AppThemeMode mode) const;
    AppThemeMode m_mode;
    AppThemeMode m_focused = AppThemeMode::system;
    std::function<void(AppThemeMode)> m_onChanged;
};

} // namespace mv
