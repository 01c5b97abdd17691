#pragma once

#include "app/data/models/transfer_target.h"
#include "app/state/common/stored_list_controller.h"

#include <QCoro/QCoroTask>
#include <QList>

#include <functional>

namespace mv {

class AppDatabase;
class TargetsRepository;

// Owns the destinations, in the user's order; their saves carry their secrets.
class TargetsController : public StoredListController<TransferTarget> {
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

    // Replaces the first destination with the same id, in place, or appends it.
    QCoro::Task<> upsert(TransferTarget target);
    // Publishes and saves the list without it, then deletes its secrets and its
    // sent-records. Rules pointing at it stay.
    QCoro::Task<> remove(QString id);
    // Forgets what was sent to a destination; the destination itself stays.
    QCoro::Task<> clearTransferred(QString id);

private:
    std::function<QCoro::Task<>(QString)> m_deleteSecrets;
    std::function<QCoro::Task<>(QString)> m_clearTransferred;
};

} // namespace mv
