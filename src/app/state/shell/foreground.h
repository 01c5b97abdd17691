#pragma once

#include <QCoro/QCoroTask>
#include <QObject>

#include <functional>

namespace mv {

class AppLifecycle;
class AutoTransferApi;

// Passes the application's state on to App's lifecycle and acts on each return to
// the foreground. The first activation is the start, not a return: the lifecycle is
// fed from then on. On every resume the network status is read again and every rule
// evaluated again, started one after the other and awaited by nobody.
class ForegroundFollower : public QObject {
    Q_OBJECT
public:
    struct Deps {
        // Reads the network status again (NetworkService::refresh).
        std::function<QCoro::Task<>()> refreshNetwork;
        // Where the automatic-transfer service is looked up at each resume; an empty
        // slot skips the evaluation.
        std::function<AutoTransferApi *()> autoTransfer;
        static Deps system();
    };

    ForegroundFollower(AppLifecycle &lifecycle, Deps deps, QObject *parent = nullptr);

    // The application became active (in the foreground, focused) or stopped being so.
    void setApplicationActive(bool active);
    bool activatedOnce() const { return m_activatedOnce; }

private:
    void resumed();

    AppLifecycle &m_lifecycle;
    Deps m_deps;
    bool m_activatedOnce = false;
};

} // namespace mv
