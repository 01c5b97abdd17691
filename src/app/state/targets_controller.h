#pragma once

#include "app/data/models/transfer_target.h"
#include "app/data/repos/save_queue.h"
#include "app/state/first_load.h"
#include "app/state/providers.h"

#include <QCoro/QCoroTask>
#include <QList>

#include <functional>

namespace mv {

class AppDatabase;
class TargetsRepository;

// Owns the destinations, in the user's order: publishes every change at once, then
// saves the list with its secrets.
class TargetsController : public StateHolder<QList<TransferTarget>> {
    Q_OBJECT
public:
    struct Deps {
        std::function<QCoro::Task<QList<TransferTarget>>()> load;
        std::function<QCoro::Task<>(QList<TransferTarget>)> save;
        std::function<QCoro::Task<>(QString)> deleteSecrets;
        std::function<QCoro::Task<>(QString)> clearTransferred; // the destination's sent-records

        static Deps system();
        static Deps of(const TargetsRepository &repository, AppDatabase *database);
    };

    explicit TargetsController(Deps deps, QObject *parent = nullptr);

    // Reads the store once per process and answers the published list.
    QCoro::Task<QList<TransferTarget>> load();
    // Replaces the first destination with the same id, in place, or appends it.
    QCoro::Task<> upsert(TransferTarget target);
    // Publishes and saves the list without it, then deletes its secrets and its
    // sent-records. Rules pointing at it stay.
    QCoro::Task<> remove(QString id);

private:
    QCoro::Task<> read();
    QCoro::Task<> ensureLoaded();
    QCoro::Task<> publishAndSave(QList<TransferTarget> targets);

    Deps m_deps;
    FirstLoad m_firstLoad;
    SaveQueue m_saves;
};

} // namespace mv
