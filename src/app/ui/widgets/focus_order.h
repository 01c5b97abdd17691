#pragma once

// Keyboard focus that follows what the eye reads. Qt's own Tab order is the order
// widgets were made in, so a card made again, a row list rebuilt or a sidebar added
// after the tabs would be reached last; here Tab follows the layouts instead: rows
// left to right, columns top to bottom, then children placed by hand.

#include <QList>
#include <QPointer>
#include <QWidget>

class QScrollArea;

namespace mv {

// Whether Tab stops at `w`: shown, enabled, taking the focus by Tab, and not handing
// it to a proxy (the proxy is the stop) nor a plain scroll area around other stops.
bool isTabStop(const QWidget *w);

// The Tab stops under `root` (not `root` itself), in reading order.
QList<QWidget *> readingOrder(const QWidget *root);

// Moves the focus from the focused widget to the next (or previous) stop under
// `scope`, wrapping round, and brings it into view. False when `scope` has no stop.
bool moveFocusInReadingOrder(QWidget *scope, bool next);

// Gives `w` the focus as the keyboard does (its focus ring shows) and scrolls every
// scroll area above it just enough to show it.
void focusByKeyboard(QWidget *w, Qt::FocusReason reason = Qt::TabFocusReason);
void scrollIntoView(QWidget *w);
// scrollIntoView() for a widget just shown or grown: the layouts above it settle first
// (a page's column, then the scroll area's content), so it is brought to where it will
// stand, not to where it stood.
void scrollIntoViewLaidOut(QWidget *w);

// Enables or disables `w` without the focus jumping to another control: a focused
// control disabled for a while (a button busy with what it started) leaves the focus
// with the nearest ancestor that takes it, and gets it back, as it had it, when it is
// enabled again while the focus is still there.
void setEnabledKeepingFocus(QWidget *w, bool enabled);

// Keeps the keyboard's place while a part of a page is made again: made before the
// part changes, it notes which of `container`'s stops has the focus and how far the
// page is scrolled. Once the new part stands (shown) in the old one's place, and
// before the old one goes, restore() focuses the stop that now stands where the
// focused one stood (the last one when there are fewer) and scrolls the page back,
// so that it does not jump.
class KeepPlace {
public:
    explicit KeepPlace(QWidget *container);
    void restore(const QWidget *leaving);

private:
    QPointer<QWidget> m_container;
    int m_index = -1;
    bool m_keyboard = false;
    QPointer<QScrollArea> m_scroll;
    int m_scrolled = 0;
};

} // namespace mv
