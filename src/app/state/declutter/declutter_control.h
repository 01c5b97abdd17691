#pragma once

// What the clean-up screens need of the declutter controller, and no more: its state,
// a signal when it changes, and its four operations. Screens take this rather than
// the controller so that tests can drive them with a scripted stand-in.

#include "app/state/declutter/declutter_controller.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QSet>
#include <QStringList>

#include <memory>

namespace mv {

class DeclutterControl : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~DeclutterControl() override;

    virtual const DeclutterState &state() const = 0;
    virtual QCoro::Task<> scan() = 0;
    virtual void cancel() = 0;
    // Answers the ids that went.
    virtual QCoro::Task<QStringList> deleteAssets(QStringList ids) = 0;
    virtual QCoro::Task<> notClutter(QSet<QString> ids) = 0;

Q_SIGNALS:
    void changed();
};

// The container's controller behind the narrow face; keeps it alive while it lives.
class ContainerDeclutterControl : public DeclutterControl {
    Q_OBJECT
public:
    explicit ContainerDeclutterControl(ProviderContainer &container, QObject *parent = nullptr);
    ~ContainerDeclutterControl() override;

    const DeclutterState &state() const override;
    QCoro::Task<> scan() override;
    void cancel() override;
    QCoro::Task<QStringList> deleteAssets(QStringList ids) override;
    QCoro::Task<> notClutter(QSet<QString> ids) override;

private:
    Watch<DeclutterController> m_controller;
};

} // namespace mv
