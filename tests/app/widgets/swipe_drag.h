#pragma once

// A pointer drag across a swipe-away row, as a mouse would make it.

#include "app/ui/widgets/swipe_to_dismiss.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTest>

namespace mv::test {

// Presses on the row's content, moves by `dx` in steps and lets go unless `hold`.
inline void dragRow(SwipeToDismissRow *row, int dx, bool hold = false)
{
    QWidget *content = row->child();
    const QPoint from(content->width() * 3 / 4, content->height() / 2);
    // Global positions stay put while the content slides under the pointer.
    const QPointF origin = content->mapToGlobal(QPointF(from));
    QTest::mousePress(content, Qt::LeftButton, {}, from);
    for (int step = 1; step <= 10; ++step) {
        const QPointF at(from + QPoint(dx * step / 10, 0));
        QMouseEvent move(QEvent::MouseMove, at, origin + (at - QPointF(from)), Qt::NoButton, Qt::LeftButton, {});
        QApplication::sendEvent(content, &move);
    }
    if (hold)
        return;
    const QPointF end(from + QPoint(dx, 0));
    QMouseEvent up(QEvent::MouseButtonRelease, end, origin + (end - QPointF(from)), Qt::LeftButton, Qt::NoButton, {});
    QApplication::sendEvent(content, &up);
}

} // namespace mv::test
