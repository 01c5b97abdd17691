#include "host/launcher_mode.h"

#include "host/main_window.h"

#include <QApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace mv::host {

QRect launcherRect(std::optional<QRect> available) {
    const QRect area = available.value_or(QRect(0, 0, 1440, 900));
    const int width = std::min(static_cast<int>(std::lround(0.7 * area.width())), 960);
    const int height = static_cast<int>(std::lround(width * 9.0 / 16.0));
    const int left = area.x() + static_cast<int>(std::lround((area.width() - width) / 2.0));
    const int top = area.y() + static_cast<int>(std::lround((area.height() - height) / 2.0));
    return {left, top, width, height};
}

LauncherMode::LauncherMode(MainWindow *window, QObject *parent) : QObject(parent), m_window(window) {}

LauncherMode::~LauncherMode() {
    if (m_window)
        m_window->setFrameOverride(std::nullopt);
}

void LauncherMode::setLauncher(bool on) {
    MainWindow *w = m_window;
    if (!w || on == this->on())
        return;
    if (on) {
        m_saved = Saved{w->geometry(), w->windowFlags(), w->windowState(), w->saveGeometry(), w->minimumSize()};
        // Until it is off again the autosave keeps the earlier frame, also on quit.
        w->setFrameOverride(m_saved->frame);
        QScreen *screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
        std::optional<QRect> available;
        if (screen)
            available = screen->availableGeometry();
        w->setWindowState(Qt::WindowNoState);
        // On a small screen the launcher is smaller than the window may normally be.
        w->setMinimumSize(0, 0);
        w->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
        w->setGeometry(launcherRect(available));
        w->show();
        qApp->installEventFilter(this);
    } else {
        const Saved saved = *m_saved;
        m_saved.reset();
        qApp->removeEventFilter(this);
        m_pressGlobal.reset();
        m_dragging = false;
        m_systemMove = false;
        // New flags make the native window again. It is given its own frame before it is
        // shown, so its content paints its first frame at that size: a window shown at
        // the launcher's size and grown after (by steps of an animation or at once) shows
        // the desktop's white where it grew, until the content catches up.
        w->setWindowFlags(saved.flags);
        w->setMinimumSize(saved.minimumSize);
        if (saved.states & (Qt::WindowMaximized | Qt::WindowFullScreen)) {
            w->setWindowState(saved.states);
        } else {
            w->setGeometry(saved.geometry);
        }
        w->show();
        w->setFrameOverride(std::nullopt);
    }
    w->raise();
    w->activateWindow();
    if (!on) {
        syncActiveWindow();
        // The window made again is shown once it is exposed: look again then.
        if (QWindow *handle = w->windowHandle())
            handle->installEventFilter(this);
    }
}

void LauncherMode::syncActiveWindow() {
    MainWindow *w = m_window;
    if (!w || !w->windowHandle() || QGuiApplication::focusWindow() != w->windowHandle() ||
        QApplication::activeWindow() == w)
        return;
    // The window was made again with new flags while it had the focus: Qt's focus
    // window stays this window throughout, so no change of focus is ever reported
    // and the widgets never learn that their window is active again. Keys then reach
    // the focused field, which draws neither caret nor ring.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    QApplication::setActiveWindow(w);
    QT_WARNING_POP
}

bool LauncherMode::isBackground(QPoint global) const {
    if (!m_window || !m_window->frameGeometry().contains(global))
        return false;
    // The innermost widget there, whichever one the press is being offered to now:
    // controls that take the keyboard (buttons, fields) keep their presses.
    QWidget *hit = m_window->childAt(m_window->mapFromGlobal(global));
    return !hit || hit->focusPolicy() == Qt::NoFocus;
}

bool LauncherMode::eventFilter(QObject *watched, QEvent *event) {
    const QEvent::Type type = event->type();
    if (m_window && watched == m_window->windowHandle()) {
        if (type == QEvent::Expose || type == QEvent::FocusIn)
            QMetaObject::invokeMethod(this, &LauncherMode::syncActiveWindow, Qt::QueuedConnection);
        return false;
    }
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease)
        return false;
    if (!m_window || !watched->isWidgetType() || static_cast<QWidget *>(watched)->window() != m_window)
        return false;
    auto *me = static_cast<QMouseEvent *>(event);
    switch (type) {
    case QEvent::MouseButtonPress:
        m_dragging = false;
        m_systemMove = false;
        m_pressGlobal.reset();
        if (me->button() == Qt::LeftButton && isBackground(me->globalPosition().toPoint())) {
            m_pressGlobal = me->globalPosition().toPoint();
            m_pressWindowPos = m_window->pos();
        }
        return false;
    case QEvent::MouseMove: {
        if (m_systemMove)
            return true;
        if (!m_pressGlobal || !(me->buttons() & Qt::LeftButton))
            return false;
        const QPoint delta = me->globalPosition().toPoint() - *m_pressGlobal;
        if (!m_dragging) {
            if (delta.manhattanLength() < QApplication::startDragDistance())
                return false;
            m_dragging = true;
            // The window manager moves it where it can; it then owns the pointer until
            // the button is released. Qt may still hand that release (or one it makes
            // up once the move is over) to the widget that had the press: it is the
            // end of the drag, never a click.
            if (QWindow *handle = m_window->windowHandle(); handle && handle->startSystemMove()) {
                m_pressGlobal.reset();
                m_dragging = false;
                m_systemMove = true;
                return true;
            }
        }
        m_window->move(m_pressWindowPos + delta);
        return true;
    }
    case QEvent::MouseButtonRelease: {
        const bool dragged = m_dragging || m_systemMove;
        m_pressGlobal.reset();
        m_dragging = false;
        m_systemMove = false;
        // A drag is not a click on what lies under the pointer.
        return dragged;
    }
    default: return false;
    }
}

} // namespace mv::host
