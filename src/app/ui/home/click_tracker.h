#pragma once

#include <QMouseEvent>
#include <QWidget>

namespace mv {

// A click as a user means it: the left button pressed on a view and released over it.
class ClickTracker {
public:
    void press(const QMouseEvent *e) { m_pressed = e->button() == Qt::LeftButton; }
    // Whether this release ends a click on `view`.
    bool release(const QMouseEvent *e, const QWidget *view)
    {
        const bool click = m_pressed && e->button() == Qt::LeftButton && view->rect().contains(e->position().toPoint());
        m_pressed = false;
        return click;
    }
    void cancel() { m_pressed = false; }

private:
    bool m_pressed = false;
};

} // namespace mv
