#pragma once

#include "host/registrations.h"

#include <QMainWindow>
#include <QStringList>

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

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void applyInitialSize();
    void saveFrame() const;

    QWidget *m_content = nullptr;
    QStringList m_steps;
    bool m_started = false;
};

} // namespace mv::host
