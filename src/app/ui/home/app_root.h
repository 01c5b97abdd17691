#pragma once

#include "app/state/providers.h"
#include "app/state/startup.h"

#include <QString>
#include <QWidget>

#include <optional>

class QLabel;

namespace mv {

// The root of App's widgets inside the host's window. Until the shell exists it
// reads the start-up task once after its first frame, as the shell will, keeps the
// task's outcome, and passes the application's state on to App's lifecycle.
class AppRoot : public QWidget {
    Q_OBJECT
public:
    explicit AppRoot(ProviderContainer &container = ProviderContainer::root(), QWidget *parent = nullptr);

    // Whether the start-up task has settled, and its error when it failed.
    bool startupSettled() const { return m_settled; }
    const std::optional<QString> &startupError() const { return m_startupError; }

Q_SIGNALS:
    void startupFinished();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void readBootstrap();
    void takeOutcome();

    ProviderContainer &m_container;
    Watch<FutureProvider<StartupDone>> m_bootstrap;
    bool m_readScheduled = false;
    bool m_settled = false;
    std::optional<QString> m_startupError;
    QLabel *m_status = nullptr;
};

} // namespace mv
