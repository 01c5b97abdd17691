/*
 * Passes the state, the change signal and the operations of the container's declutter controller
 * through, keeping no state or logic of its own. Calls go straight to the watched controller, so
 * its rules and failures apply unchanged.
 */
#include "app/state/declutter/declutter_control.h"

namespace mv {

DeclutterControl::~DeclutterControl() = default;

ContainerDeclutterControl::ContainerDeclutterControl(ProviderContainer &container, QObject *parent)
    : DeclutterControl(parent), m_controller(container.watch(declutterProvider))
{
    // Signal to signal: a listener here hears a change whenever the controller reports one.
    connect(m_controller.get(), &ProviderBase::changed, this, &DeclutterControl::changed);
}

ContainerDeclutterControl::~ContainerDeclutterControl() = default;

const DeclutterState &ContainerDeclutterControl::state() const { return m_controller->state(); }

QCoro::Task<> ContainerDeclutterControl::scan() { return m_controller->scan(); }

void ContainerDeclutterControl::cancel() { m_controller->cancel(); }

QCoro::Task<QStringList> ContainerDeclutterControl::deleteAssets(QStringList ids)
{
    return m_controller->deleteAssets(std::move(ids));
}

QCoro::Task<> ContainerDeclutterControl::notClutter(QSet<QString> ids)
{
    return m_controller->notClutter(std::move(ids));
}

} // namespace mv
