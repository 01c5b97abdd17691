#pragma once

#include "host/registrations.h"

#include <QMainWindow>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <optional>

namespace mv {
class Engine;
}

namespace mv::host {

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);

    // Runs the window's start-up once, in the fixed order; every step is recorded.
    void startUp(Engine &engine, const HostRegistrations &registrations);

    // The names of the steps run, in order ("plugin:<kind>" per plug-in).
    const QStringList &startupSteps() const { return m_steps; }
    // Where App mounts its root.
    QWidget *contentArea() const { return m_content; }
    // Shows the window the first time, once App mounted in it. What App asked of the
    // window while it was made (the launcher mode for its intro) comes as queued
    // calls: they are answered first, so the window is shown as App wants it and its
    // first frame is drawn at that size, never at its own frame and then again.
    void showMounted();

    // The frame is saved this long after the last move or resize.
    static constexpr std::chrono::milliseconds kFrameSaveDelay{500};
    void setFrameSaveDelay(std::chrono::milliseconds delay);
    bool frameSavePending() const { return m_frameSave.isActive(); }
    // While set, the autosave keeps this frame (saveGeometry() bytes) instead of the
    // window's own: the launcher mode's frame is never the one to come back to.
    void setFrameOverride(std::optional<QByteArray> frame);

protected:
    void closeEvent(QCloseEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void applyInitialSize();
    void frameChanged();
    void saveFrame();

    QWidget *m_content = nullptr;
    QStringList m_steps;
    bool m_started = false;
    // Moves and resizes come in bursts while the user drags: one write per pause.
    QTimer m_frameSave;
    std::optional<QByteArray> m_frameOverride;
};

} // namespace mv::host
