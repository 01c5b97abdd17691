#pragma once

#include "host/system_bridge.h"

#include <QByteArray>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>

#include <optional>

namespace mv::host {

class MainWindow;

// The launcher window's frame on a screen's available area: width the smaller of
// 0.7 × its width (rounded) and 960, height nine sixteenths of that (rounded),
// centred. Without a screen, 1440 × 900 at (0, 0) stands in.
QRect launcherRect(std::optional<QRect> available);

// The main window's compact launcher mode: frameless, 16:9, centred, dragged by its
// background. Off gives back the frame, flags and state it had before (at once, or
// maximized again). Repeated calls in one direction change nothing.
class LauncherMode : public QObject, public LauncherWindow {
    Q_OBJECT
public:
    explicit LauncherMode(MainWindow *window, QObject *parent = nullptr);
    ~LauncherMode() override;

    void setLauncher(bool on) override;
    bool on() const { return m_saved.has_value(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Saved {
        QRect geometry;
        Qt::WindowFlags flags;
        Qt::WindowStates states;
        QByteArray frame; // as saveGeometry() gave it: what the autosave keeps meanwhile
        QSize minimumSize;
    };
    // Whether a press at this global point lands on the window's background.
    bool isBackground(QPoint global) const;
    // Tells the widgets their window is the active one where Qt's focus window is it.
    void syncActiveWindow();

    QPointer<MainWindow> m_window;
    std::optional<Saved> m_saved;
    // A press on the background that may become a drag.
    std::optional<QPoint> m_pressGlobal;
    QPoint m_pressWindowPos;
    bool m_dragging = false;
    // The window manager is moving the window: the release that ends it goes nowhere.
    bool m_systemMove = false;
};

} // namespace mv::host
