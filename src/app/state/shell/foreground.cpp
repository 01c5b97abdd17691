/*
 * Filters activation changes before they reach the lifecycle, and answers the lifecycle's resumed
 * signal with a network refresh and a rule evaluation. The lifecycle is held by reference and must
 * outlive this object's use of it.
 */
#include "app/state/shell/foreground.h"

#include "app/core/launch.h"
#include "app/services/platform/network_service.h"
#include "app/services/service_interfaces.h"
#include "app/state/common/app_providers.h"

namespace mv {

namespace {
QCoro::Task<> refreshSystemNetwork()
{
    // Drops the status, because the dependency is a task without a result.
    QCoro::Task<NetStatus> reading = NetworkService::instance().refresh();
    co_await std::move(reading);
}
} // namespace

ForegroundFollower::Deps ForegroundFollower::Deps::system()
{
    return {refreshSystemNetwork, [] { return autoTransferSlot(); }};
}

ForegroundFollower::ForegroundFollower(AppLifecycle &lifecycle, Deps deps, QObject *parent)
    : QObject(parent), m_lifecycle(lifecycle), m_deps(std::move(deps))
{
    connect(&m_lifecycle, &AppLifecycle::resumed, this, &ForegroundFollower::resumed);
}

void ForegroundFollower::setApplicationActive(bool active)
{
    // For the calls false, true, false, true, the lifecycle receives true, false, true.
    if (!m_activatedOnce) {
        // Until the window is first active the application is starting, not away.
        if (!active)
            return;
        m_activatedOnce = true;
    }
    m_lifecycle.setActive(active);
}

void ForegroundFollower::resumed()
{
    if (m_deps.refreshNetwork)
        launch(m_deps.refreshNetwork(), QStringLiteral("network"));
    // The evaluation does not wait for the network refresh launched above to finish.
    if (AutoTransferApi *autoTransfer = m_deps.autoTransfer ? m_deps.autoTransfer() : nullptr)
        autoTransfer->evaluateAllOnResume();
}

} // namespace mv
