#pragma once

// The keyboard's mark: a ring in the accent colour around the control that has the
// focus, while the focus came from the keyboard (Tab, Shift+Tab, a shortcut, a key
// that moved it), never after a click. It stands 2 px outside the control, or just
// inside it where its parent leaves no room (rows as wide as their card). Fields
// and drop-downs mark the focus with their own border; a painted control that marks
// a part of itself (a segment, a tile) sets the property kOwnRing and asks
// keyboardFocus() when it paints.

#include "app/ui/widgets/painted.h"

#include <QPointer>

namespace mv {

// The ring itself, for a control that marks a part of itself: 2 px of accent just
// inside `box`.
void paintFocusMark(QPainter &p, const QRectF &box, double radius, const AppPalette &palette);
// The same over pictures: a line of the page's background on each side of the accent,
// so the mark stands out on warm and bright pictures as on dark ones.
void paintFocusMarkOverPicture(QPainter &p, const QRectF &box, double radius, const AppPalette &palette);

class FocusRing : public PaintedView {
    Q_OBJECT
public:
    static constexpr int kGap = 2, kWidth = 2;
    static constexpr const char *kOwnRing = "mvOwnFocusRing";
    // The ring's corner radius follows the control's (8 when it sets none).
    static constexpr const char *kRadius = "mvFocusRadius";

    // Starts following the focus in every themed window; once per process.
    static void install();
    // The ring showing now, if any (one per process).
    static FocusRing *shown();
    // Gives `w` the focus on the program's behalf (a control going away, an overlay
    // closing), as the keyboard's when `keyboard` (its ring shows) or else as a click's.
    static void handOn(QWidget *w, bool keyboard);
    // Whether `w` has the focus and got it from the keyboard.
    static bool keyboardFocus(const QWidget *w);
    QWidget *target() const { return m_target; }
    bool inside() const { return m_inside; }
    // Made by install()'s watcher, one at a time, around `target`.
    explicit FocusRing(QWidget *target);

protected:
    void paintEvent(QPaintEvent *) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void place();
    QPointer<QWidget> m_target;
    bool m_inside = false;
    double m_radius = 8;
};

} // namespace mv
